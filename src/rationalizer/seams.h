// Collaborators only the terminal console attaches and that live above the engine: the window
// never sets them, so every step that uses them is skipped there. The console adapts its drawing
// layer and hook manager to these seams (Services holds them, beside the console's firewall,
// governor and audit trail, which it attaches as they are).
#pragma once

#include <functional>
#include <string>

#include "util/clock.h"
#include "util/json.h"

namespace solvaren::rationalizer {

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

// The terminal console's process-wide verbosity setter; the console installs it. Without one,
// verbosity is only stored.
void setTerminalVerbosityHook(std::function<void(int)> hook);
void applyTerminalVerbosity(int level);

}  // namespace solvaren::rationalizer
