// Security events: each refusal of the shell-command safety analysis is reported with its numeric
// check id to the package's one logger slot (which drops events unless a logger is installed).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace solvaren::tools {

using SecurityCheckID = int;

struct SecurityEvent {
  SecurityCheckID CheckID = 0;
  std::string ValidatorID;
  bool Blocked = false;
};

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  virtual void LogSecurityEvent(const SecurityEvent& event) = 0;
};

// The id of a check name; 0 for a name outside the table.
SecurityCheckID securityCheckID(std::string_view name);
// Installs the logger (null restores the dropping one); returns the previous one.
std::shared_ptr<EventLogger> setSecurityLogger(std::shared_ptr<EventLogger> logger);
void emitSecurityEvent(std::string_view checkName, bool blocked);

}  // namespace solvaren::tools
