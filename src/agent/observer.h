// The engine's observer interface: how a front end hears about each step of the engine and
// answers approval requests. The engine calls these synchronously from several tasks at once,
// so an implementation must be safe for concurrent calls and return quickly; RequestApproval
// blocks the asking tool call until it answers (true approves, false denies).
#pragma once

#include <string>

#include "agent/events.h"

namespace solvaren::agent {

class Observer {
 public:
  virtual ~Observer() = default;

  // A liveness tick.
  virtual void Heartbeat() = 0;
  virtual void OnAction(const ActionEvent& event) = 0;
  virtual void OnActivity(const ActivityType& type, const ActivityStatus& status, const std::string& message,
                          const std::string& detail) = 0;
  virtual void OnDiff(const DiffEvent& event) = 0;
  virtual void OnProgress(const ProgressEvent& event) = 0;
  virtual void OnTaskEvent(const std::string& action, const std::string& id, const std::string& subject,
                           const std::string& description, const std::string& activeForm,
                           const std::string& status) = 0;
  virtual void OnToolResult(const std::string& toolName, bool success, const std::string& output,
                            const std::string& error, util::Duration duration) = 0;
  virtual bool RequestApproval(const std::string& tool, const std::string& description, const std::string& risk) = 0;
};

}  // namespace solvaren::agent
