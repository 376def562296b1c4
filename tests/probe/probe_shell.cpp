// probe bashcheck: the shell-command safety analysis from the command line. Each security event
// the analysis reports is written to standard error, so a refusal shows exactly one.
#include <cstdio>
#include <memory>

#include "probe/probe.h"
#include "tools/bash/bash_security.h"
#include "tools/security_events.h"

namespace solvaren {
namespace {

class StderrSecurityLogger : public tools::EventLogger {
 public:
  void LogSecurityEvent(const tools::SecurityEvent& e) override {
    fprintf(stderr, "security event %d %s blocked=%s\n", e.CheckID, e.ValidatorID.c_str(), e.Blocked ? "true" : "false");
  }
};

}  // namespace
}  // namespace solvaren

using namespace solvaren;

PROBE_COMMAND(bashcheck,
              "bashcheck [--readonly] 'COMMAND'  print ok or blocked <id>: <reason> (--readonly: true or false)") {
  bool readOnly = !args.empty() && args[0] == "--readonly";
  if (args.size() != (readOnly ? 2u : 1u)) return probe::usage("bashcheck [--readonly] 'COMMAND'");
  tools::setSecurityLogger(std::make_shared<StderrSecurityLogger>());
  const std::string& command = args.back();
  if (readOnly) {
    printf("%s\n", tools::bash::IsCommandReadOnly(command) ? "true" : "false");
    return 0;
  }
  auto v = tools::bash::ValidateBashCommand(command);
  if (v.ok) {
    printf("ok\n");
  } else if (!v.analysed) {
    printf("not analysed: %s\n", v.reason.c_str());
  } else {
    printf("blocked %s: %s\n", v.id.c_str(), v.reason.c_str());
  }
  return 0;
}
