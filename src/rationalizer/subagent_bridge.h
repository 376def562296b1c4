// The engine's side of the link to child agents: the reporter that turns their reports into the
// engine's activity events, named by the first eight bytes of the subagent's id. The manager
// itself is built by the engine on first use (Rationalizer::getSubagentManager).
#pragma once

#include <memory>
#include <string>

#include "agent/event_bus.h"
#include "subagents/subagent.h"

namespace solvaren::rationalizer {

// Reports arrive on the tasks that run the children, possibly several at once; each becomes one
// activity on the bus, emitted synchronously:
//   progress → ("thinking", "running", "[<short id>] <percent>%", text)
//   action   → ("tool_call", "success", short id, text)
//   complete → ("done", "success", short id, output cut to 50 bytes)
//   error    → ("error", "failed", short id, the error's text)
class rationalizerEventReporter final : public subagents::EventReporter {
 public:
  explicit rationalizerEventReporter(std::shared_ptr<agent::EventBus> bus) : bus(std::move(bus)) {}
  void ReportAction(const std::string& id, const std::string& text) override;
  void ReportComplete(const std::string& id, const std::string& output) override;
  void ReportError(const std::string& id, const util::Error& error) override;
  void ReportProgress(const std::string& id, int percent, const std::string& text) override;

 private:
  std::shared_ptr<agent::EventBus> bus;
};

// The id shown: its first eight bytes (the whole id when shorter).
std::string shortSubagentID(const std::string& id);

}  // namespace solvaren::rationalizer
