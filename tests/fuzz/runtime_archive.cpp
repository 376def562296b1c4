// The office runtime's archive (tar compressed with Zstandard), unpacked as the installer
// unpacks it. Checks: no crash, bounded time and memory (the extract limits), and nothing written
// outside the folder it unpacks into: no entry beside it, every link in it leads inside it, no
// setuid, setgid or world-writable mode. Input: the archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/install.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive =
      fuzz::writeScratchFile("in.tar.zst", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string dest = fuzz::freshScratchFolder("runtime");
  (void)runtime::extractTarZst(util::Context::background(), archive, dest, {.maxBytes = 1 << 20, .maxEntries = 64});
  fuzz::checkContained(dest, {"in.tar.zst"}, /*linksAllowed=*/true);
  (void)runtime::findSoffice(dest);
  return 0;
}
