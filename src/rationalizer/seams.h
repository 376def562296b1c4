// Collaborators only the terminal console attaches: the window never sets them, so every step
// that uses them is skipped there. The console adapts its governor, audit trail, drawing layer,
// hook manager and firewall to these seams (Services holds them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::workspace {
class Workspace;
}

namespace solvaren::rationalizer {

class TokenGovernor {
 public:
  virtual ~TokenGovernor() = default;
  struct Usage {
    int64_t used = 0;
    int64_t limit = 0;
    util::Duration resetIn{0};
  };
  virtual Usage GetTokenUsage() = 0;
  // "token budget exceeded: %d/%d" or "execution killed: %s" when refused.
  virtual util::Status RequestTokens(int64_t tokens) = 0;
  // Adds (or, negative, gives back) tokens to the used count.
  virtual void AddUsedTokens(int64_t delta) = 0;
  // "tokens_used" and "cost_cents".
  virtual std::map<std::string, int64_t> Stats() = 0;
};

class AuditTrail {
 public:
  virtual ~AuditTrail() = default;
  virtual util::Status Close() = 0;
  virtual void LogError(const std::string& actor, const std::string& action, const std::string& error) = 0;
  virtual void LogToolCall(const std::string& tool, const util::Json& input, const std::string& output,
                           util::Duration duration, bool success, const std::string& error) = 0;
};

class TerminalUI {
 public:
  virtual ~TerminalUI() = default;
  // The autonomy text of the drawing layer's state ("low", "medium", "high").
  virtual std::string Autonomy() = 0;
  virtual void SetAutonomy(const std::string& level) = 0;
};

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Whether the call may go on.
  virtual bool RunPreToolUse(const std::string& tool, const util::Json& params) = 0;
  virtual void RunPostToolUse(const std::string& tool, const util::Json& params, const std::string& result,
                              util::Duration duration) = 0;
  virtual void RunPostToolFailure(const std::string& tool, const util::Json& params, const std::string& result,
                                  util::Duration duration) = 0;
  virtual void RunStop(const std::string& status, util::Duration elapsed) = 0;
};

// The path and command rules a call is checked against before its approval.
class CallFirewall {
 public:
  virtual ~CallFirewall() = default;
  struct Request {
    std::string tool;
    std::string action;  // the classification's action and target
    std::string target;
    util::Json params;   // a copy of the call's parameters
    std::string sessionID;
    bool autonomous = false;
  };
  struct Decision {
    std::string permission;  // "allow", "confirm" or "deny"
    std::string reason;
  };
  virtual Decision Check(const Request& request) = 0;
  // The workspace's path and the firewall lists of its RULES.yaml (after a wiring or a switch).
  virtual void ApplyWorkspace(const workspace::Workspace& ws) = 0;
  // Autonomy level high switches the firewall's autonomous mode on.
  virtual void SetAutonomousMode(bool on) = 0;
};

// The terminal console's process-wide verbosity setter; the console installs it. Without one,
// verbosity is only stored.
void setTerminalVerbosityHook(std::function<void(int)> hook);
void applyTerminalVerbosity(int level);

}  // namespace solvaren::rationalizer
