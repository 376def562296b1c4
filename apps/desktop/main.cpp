// The desktop program: the start-up of startup.cpp in the WebKitGTK window. It takes no
// arguments.
#include "platform/process.h"
#include "platform/window/webkit_host.h"
#include "startup.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

int main() {
  using namespace solvaren;
  if (auto st = util::openMissingStandardStreams(); !st) {
    util::logf("Error: open /dev/null: {}", util::errnoText(st.error()));
    return 1;
  }
  if (auto st = platform::keepMemoryFromOtherProcesses(); !st) {
    util::logf("Error: {}", st.error().message);
    return 1;
  }
  platform::WebKitHost host;
  return app::runDesktop(host);
}
