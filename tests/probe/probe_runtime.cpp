// probe runtime status | install | uninstall: the office runtime under $XDG_DATA_HOME (or
// ~/.local/share), fetched from the configured download site. Each status prints as one JSON
// line; the manager's own "[runtime] ..." lines appear between them.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "probe/probe.h"
#include "runtime/manager.h"
#include "util/json.h"

namespace {

void printStatus(const solvaren::runtime::RuntimeStatus& s) {
  printf("%s\n", solvaren::util::dumpJson(solvaren::runtime::toJson(s)).c_str());
  fflush(stdout);
}

}  // namespace

PROBE_COMMAND(runtime, "runtime status | install | uninstall") {
  using namespace solvaren;
  const char* usageText = "runtime status | install | uninstall";
  if (args.size() != 1) return probe::usage(usageText);
  config::EnsureDefaultsOrWarn();
  auto cfg = config::Load("");
  if (!cfg) {
    fprintf(stderr, "%s\n", cfg.error().message.c_str());
    return 2;
  }
  std::string site;
  if (auto s = config::DownloadSite(*cfg)) site = *s;
  auto rm = runtime::NewRuntimeManager(site);
  if (args[0] == "status") {
    printStatus(rm->Status());
    return 0;
  }
  if (args[0] == "install") {
    auto st = rm->Install(util::Context::background(), printStatus);
    if (!st) {
      fprintf(stderr, "%s\n", st.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (args[0] == "uninstall") {
    auto st = rm->Uninstall();
    if (!st) {
      fprintf(stderr, "%s\n", st.error().message.c_str());
      return 1;
    }
    printStatus(rm->Status());
    return 0;
  }
  return probe::usage(usageText);
}
