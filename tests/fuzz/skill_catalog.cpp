// The skill catalogue's index (registry.json) as the download site sends it. Checks: no crash,
// bounded time and memory. Input: the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/repo_client.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto registry = skills::parseRegistry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (registry) (void)util::dumpJson(skills::toJson(*registry));
  return 0;
}
