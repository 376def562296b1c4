// The desktop program's entry: sets the version values, prepares and loads the configuration,
// and notes when no API key is configured yet.
#include "config/config.h"
#include "config/version.h"
#include "util/log.h"

int main() {
  using namespace solvaren;
  config::SetVersions(config::kDesktopVersion, config::kClientVersion, config::kCodename);

  config::EnsureDefaults();
  auto cfg = config::Load("");
  if (!cfg) {
    util::logf("Failed to load config: {}", cfg.error().message);
    return 1;
  }

  if (cfg->Cloud.APIKey.empty()) {
    util::logf("[desktop] No API key configured — will prompt user");
  }
  return 0;
}
