// A skill's zip archive from the catalogue, unpacked as an install unpacks it. Checks: no crash,
// bounded time and memory (the unpack limits), and nothing written outside the folder it unpacks
// into: no entry beside it, no link in it, no setuid, setgid or world-writable mode. Input: the
// archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scratch.h"
#include "skills/repo_client.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive =
      fuzz::writeScratchFile("in.zip", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string dest = fuzz::freshScratchFolder("skill");
  (void)skills::extractZip(archive, dest, {.maxBytes = 1 << 20, .maxEntries = 64});
  fuzz::checkContained(dest, {"in.zip"}, /*linksAllowed=*/false);
  return 0;
}
