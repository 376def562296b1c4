/*
 * Answers small questions about one tool call from its name, action and parameters. For the host
 * lookup, the tool specs say which parameters to read; a url goes straight to hostOf, while a
 * shell command is first searched for an address. Both paths end in the same normalised host, or
 * in "" when nothing usable is found.
 */
#include "rationalizer/runner/tool_execution.h"

#include <vector>

#include "firewall/classify.h"
#include "tools/tool_spec.h"
#include "types/message.h"
#include "util/http.h"
#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::rationalizer {

namespace {

std::string hostOf(std::string text) {
  if (text.empty()) return "";
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = util::parseUrl(text);
  if (!u || u->host.empty()) return "";
  std::string host = u->host;
  if (!u->port.empty()) host += ":" + u->port;
  return util::toLower(host);
}


}  // namespace

bool approvalNeeded(int autonomy, std::string_view action) {
  // Anything but the two named levels asks: an unknown level never turns approvals off.
  if (autonomy == static_cast<int>(types::AutonomyLevel::High)) return false;
  // At medium, actions outside these three run without asking, so a new action that must ask has
  // to be added here.
  if (autonomy == static_cast<int>(types::AutonomyLevel::Medium))
    return action == firewall::kActionWrite || action == firewall::kActionDelete || action == firewall::kActionExecute;
  return true;
}

int resultCap(std::string_view name) { return tools::toolSpecs().resultCap(name); }

bool isTaskCallName(std::string_view name) {
  const tools::CallRow* row = tools::toolSpecs().callRow(name);
  return row != nullptr && row->step == tools::CallStep::Subagent;
}

std::string extractDomainFromToolCall(const std::string& /*id*/, const std::string& name, const util::Json& params) {
  const std::vector<std::string_view>* keys = nullptr;
  switch (tools::toolSpecs().domainSource(name, &keys)) {
    case tools::DomainSource::Command: {
      // Order matters: the quoted -Uri form comes before the bare one, whose \S+ would capture the
      // quotes too.
      static const util::Regex patterns[] = {
          util::Regex::must(R"re((?i)-Uri\s+["']([^"']+)["'])re"),
          util::Regex::must(R"re((?i)-Uri\s+(\S+))re"),
          util::Regex::must(R"re((?i)curl\s+.*["']?(https?://\S+)["']?)re"),
          util::Regex::must(R"re((?i)wget\s+.*["']?(https?://\S+)["']?)re"),
      };
      std::string command = util::firstNonEmptyString(params, *keys);
      for (const auto& re : patterns)
        if (auto m = re.findSubmatch(command)) return hostOf((*m)[1]);
      return "";
    }
    case tools::DomainSource::Url:
      return hostOf(util::firstNonEmptyString(params, *keys));
    case tools::DomainSource::None:
      break;
  }
  return "";
}

}  // namespace solvaren::rationalizer
