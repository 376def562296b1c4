// probe config: the configuration as the program loads it, as indented JSON with the YAML keys.
#include <cstdio>

#include "config/config.h"
#include "probe/probe.h"
#include "util/json.h"

PROBE_COMMAND(config, "config  print the loaded configuration as JSON") {
  using namespace solvaren;
  if (!args.empty()) return probe::usage("config");
  config::EnsureDefaultsOrWarn();
  auto cfg = config::Load("");
  if (!cfg) {
    fprintf(stderr, "%s\n", cfg.error().message.c_str());
    return 1;
  }
  printf("%s\n", util::dumpJsonIndented(config::toJson(*cfg)).c_str());
  return 0;
}
