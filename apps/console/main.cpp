// The terminal console program. It takes no arguments: it loads the configuration, builds a
// bare engine and runs the console in the working folder until the end of input.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "config/config.h"
#include "config/version.h"
#include "console/console.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "rationalizer/rationalizer.h"
#include "skills/core/core_skills.h"
#include "util/files.h"
#include "util/process.h"

int main() {
  using namespace solvaren;
  if (auto st = util::openMissingStandardStreams(); !st) {
    std::fprintf(stderr, "Error: open /dev/null: %s\n", util::errnoText(st.error()).c_str());
    return 1;
  }
  if (auto st = platform::keepMemoryFromOtherProcesses(); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
    return 1;
  }
  config::SetVersions(config::kDesktopVersion, config::kClientVersion, config::kCodename);
  skills::core::RegisterCoreSkills();
  i18n::loadSavedLanguage();
  config::EnsureDefaultsOrWarn();
  auto cfg = config::Load("");
  if (!cfg) {
    std::fprintf(stderr, "Failed to load config: %s\n", cfg.error().message.c_str());
    return 1;
  }
  auto engine = rationalizer::Rationalizer::New(std::make_shared<config::Config>(*cfg));
  int code = 0, endSignal = 0;
  {
    console::Console c(engine, console::Options{});
    if (auto st = c.Run(); !st) {
      std::cerr << "Error: " << st.error().message << "\n";
      code = 1;
    }
    // What could not be saved at the end was said there; the status tells it too.
    if (c.endedUnsaved()) code = 1;
    endSignal = c.endSignal();
  }
  std::cout << std::flush;
  std::fflush(nullptr);
  if (endSignal != 0) {
    // Saved and the terminal back: the program ends by the signal that ended the session.
    std::signal(endSignal, SIG_DFL);
    std::raise(endSignal);
  }
  // The session is saved and the console's own work stopped; the program ends at once, as /exit
  // does: neither the engine's destructor nor any static one runs while a task (the governor's
  // window, a stream reader, the library preload) may still be alive.
  std::_Exit(code);
}
