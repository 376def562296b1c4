// The state files kept across runs: the engine's session_state.json, and the window's files in
// its own folder (projects, UI state, user profile, disabled skills and plugins, favourite
// templates). Checks: no crash, bounded time and memory. Input: the file's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/store.h"
#include "rationalizer/session_state.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rationalizer::sessionStateFromJson(text);
  static const std::string dir = fuzz::freshScratchFolder("desktop");
  for (const char* name : {desktop::kProjectsFile, desktop::kUIStateFile, desktop::kUserInfoFile,
                           desktop::kDisabledSkillsFile, desktop::kDisabledPluginsFile,
                           desktop::kFavoriteTemplatesFile})
    fuzz::writeScratchFile(std::string("desktop/") + name, text);
  desktop::Store store(dir);
  (void)store.Load();
  (void)store.LoadUIState();
  (void)store.LoadUserInfo();
  (void)store.LoadDisabledSkills();
  (void)store.LoadDisabledPlugins();
  (void)store.LoadFavoriteTemplates();
  (void)store.IsPluginEnabled("office");
  return 0;
}
