// The presentation template catalogue as the gateway sends it. Checks: no crash, bounded time and
// memory. Input: the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/templates_service.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)desktop::categorizePptTemplate(body.substr(0, 64));
  if (auto list = desktop::parsePptCatalog(body))
    for (const auto& t : *list) (void)util::dumpJson(desktop::toJson(t));
  return 0;
}
