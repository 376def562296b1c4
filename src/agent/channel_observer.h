// The engine's own event sink: one bounded channel per kind of event. Every send is a try, so a
// full channel never blocks the engine; activity, progress and diff drops are logged, the others
// are silent. An activity that ends something (activityEndsSomething: a run's "done" or "error",
// a tool call's outcome) is never dropped: the oldest progress activity makes room for it, and
// when the channel holds nothing else it is kept beyond the capacity until the channel is read
// or drained. Nothing in the program reads these channels: they fill up and are emptied by Drain.
// Approval requests wait a bounded time for room in their channel, then are denied.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agent/observer.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/context.h"

namespace solvaren::agent {

struct HeartbeatToken {};

class ChannelObserver : public Observer {
 public:
  static constexpr size_t kActivityCapacity = 100;
  static constexpr size_t kToolCapacity = 50;
  static constexpr size_t kApprovalCapacity = 10;
  static constexpr size_t kTasksCapacity = 50;
  static constexpr size_t kProgressCapacity = 50;
  static constexpr size_t kDiffsCapacity = 50;
  static constexpr size_t kActionsCapacity = 50;
  static constexpr size_t kHeartbeatCapacity = 50;
  // How long RequestApproval waits for room in the Approval channel before denying.
  static constexpr util::Duration kApprovalPlaceTimeout = std::chrono::seconds(10);

  // clock stamps activities and zero-time progress/diff events; placeTimeout is the wait for
  // room in the Approval channel (tests pass a short one).
  explicit ChannelObserver(std::shared_ptr<util::Clock> clock = util::Clock::real(),
                           util::Duration placeTimeout = kApprovalPlaceTimeout);
  ~ChannelObserver() override;
  ChannelObserver(const ChannelObserver&) = delete;
  ChannelObserver& operator=(const ChannelObserver&) = delete;

  void Heartbeat() override;
  void OnAction(const ActionEvent& event) override;
  void OnActivity(const ActivityType& type, const ActivityStatus& status, const std::string& message,
                  const std::string& detail) override;
  void OnDiff(const DiffEvent& event) override;
  void OnProgress(const ProgressEvent& event) override;
  void OnTaskEvent(const std::string& action, const std::string& id, const std::string& subject,
                   const std::string& description, const std::string& activeForm, const std::string& status) override;
  void OnToolResult(const std::string& toolName, bool success, const std::string& output, const std::string& error,
                    util::Duration duration) override;
  // Places a request in Approval (waiting at most the place time-out) and waits for its answer.
  // False when closed, when there is no room in time, or when the answer channel closes empty.
  bool RequestApproval(const std::string& tool, const std::string& description, const std::string& risk) override;

  // Empties every channel but Approval.
  void Drain();
  // Closes the eight channels once; afterwards every operation but Drain does nothing and
  // RequestApproval answers false (a request waiting for its answer gives up with false too).
  void Close();
  bool closed() const { return closed_.load(); }

  const util::ChannelPtr<ActivityEvent> Activity;
  const util::ChannelPtr<ToolResultEvent> Tool;
  const util::ChannelPtr<ApprovalRequest> Approval;
  const util::ChannelPtr<TaskEvent> Tasks;
  const util::ChannelPtr<ProgressEvent> Progress;
  const util::ChannelPtr<DiffEvent> Diffs;
  const util::ChannelPtr<ActionEvent> Actions;
  const util::ChannelPtr<HeartbeatToken> HeartbeatCh;

 private:
  std::shared_ptr<util::Clock> clock_;
  util::Duration placeTimeout_;
  std::atomic<bool> closed_{false};
  // Ends when Close runs, releasing approvals that wait on this observer.
  util::Context closeCtx_;
  std::function<void()> cancelClose_;
};

inline std::shared_ptr<ChannelObserver> NewChannelObserver() { return std::make_shared<ChannelObserver>(); }

}  // namespace solvaren::agent
