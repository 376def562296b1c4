// A project's .solvaren/hooks.yaml as the hooks loader reads it, and the checks of what it
// declares. Checks: no crash, bounded time and memory (an alias bomb is an error, not a walk).
// Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hooks/hooks.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string project = [] {
    std::string p = fuzz::freshScratchFolder("project");
    fuzz::freshScratchFolder("project/.solvaren");
    return p;
  }();
  fuzz::writeScratchFile("project/.solvaren/hooks.yaml", std::string_view(reinterpret_cast<const char*>(data), size));
  hooks::Loader loader(project, "");
  auto config = loader.Load();
  (void)loader.ValidateHooks();
  for (const auto& type : hooks::AllHookTypes()) (void)loader.GetHooks(type);
  (void)config;
  return 0;
}
