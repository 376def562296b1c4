// A child agent's SUBAGENT.yaml as a project folder can carry it: the definition's decoding, and
// the folder read as the loader reads it (type from the folder, validation, defaults). Checks: no
// crash, bounded time and memory (an alias bomb is an error, not a walk). Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scratch.h"
#include "subagents/loader.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)subagents::parseSubagentYaml(text);
  static const std::string folder = fuzz::freshScratchFolder("reviewer");
  fuzz::writeScratchFile("reviewer/SUBAGENT.yaml", text);
  (void)subagents::loadSubagentFolder(folder);
  return 0;
}
