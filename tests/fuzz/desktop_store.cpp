// The window's own files in its folder (projects, UI state, user profile, disabled skills and
// plugins, favourite templates), as the store reads them. Checks: no crash, bounded time and
// memory. Input: the text of every one of those files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/store.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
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
