/*
 * Queues the engine's events in bounded channels and carries approval questions to whoever reads
 * them. The event methods share one path: turn back if closed_ is set, fill in a missing time
 * where the event has one, then try to place the event without waiting. RequestApproval is the one
 * method that blocks, and both of its waits hang on closeCtx_. Close sets closed_, closes the
 * channels and cancels that context, which is what frees a blocked approval.
 */
#include "agent/channel_observer.h"

#include "util/log.h"

namespace solvaren::agent {

// A null clock is replaced by the real one, so the methods below use clock_ without testing it.
ChannelObserver::ChannelObserver(std::shared_ptr<util::Clock> clock, util::Duration placeTimeout)
    : Activity(util::Channel<ActivityEvent>::make(kActivityCapacity)),
      Tool(util::Channel<ToolResultEvent>::make(kToolCapacity)),
      Approval(util::Channel<ApprovalRequest>::make(kApprovalCapacity)),
      Tasks(util::Channel<TaskEvent>::make(kTasksCapacity)),
      Progress(util::Channel<ProgressEvent>::make(kProgressCapacity)),
      Diffs(util::Channel<DiffEvent>::make(kDiffsCapacity)),
      Actions(util::Channel<ActionEvent>::make(kActionsCapacity)),
      HeartbeatCh(util::Channel<HeartbeatToken>::make(kHeartbeatCapacity)),
      clock_(clock ? std::move(clock) : util::Clock::real()),
      placeTimeout_(placeTimeout) {
  // The context has no deadline of its own; it ends only through cancelClose_, called by Close and
  // by the destructor.
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  closeCtx_ = ctx;
  cancelClose_ = cancel;
}

ChannelObserver::~ChannelObserver() { cancelClose_(); }

void ChannelObserver::Heartbeat() {
  if (closed_) return;
  HeartbeatCh->trySend(HeartbeatToken{});
}

void ChannelObserver::OnActivity(const ActivityType& type, const ActivityStatus& status, const std::string& message,
                                 const std::string& detail) {
  if (closed_) return;
  ActivityEvent e{"", type, status, message, detail, clock_->now()};
  if (activityEndsSomething(type, status)) {
    // Kept whatever the pressure: the oldest progress activity makes room.
    std::optional<ActivityEvent> gone;
    // Picks the queued entries that may be given up. With 100 entries waiting and one of them mere
    // progress, a "done" pushes that one out, and gone then holds it for the log.
    auto progress = [](const ActivityEvent& q) { return !activityEndsSomething(q.Type, q.Status); };
    Activity->sendMakingRoom(std::move(e), progress, &gone);
    if (gone) util::logf("[observer] Activity channel full, dropping: type={} msg={}", gone->Type, gone->Message);
  } else if (!Activity->trySend(std::move(e))) {
    // The log reads the parameters, not e, which has been moved from by now.
    util::logf("[observer] Activity channel full, dropping: type={} msg={}", type, message);
  }
  // Sent even when the activity itself was dropped, so a full Activity channel does not silence
  // the heartbeat.
  HeartbeatCh->trySend(HeartbeatToken{});
}

void ChannelObserver::OnToolResult(const std::string& toolName, bool success, const std::string& output,
                                   const std::string& error, util::Duration duration) {
  if (closed_) return;
  Tool->trySend(ToolResultEvent{toolName, success, output, error, duration});
}

void ChannelObserver::OnTaskEvent(const std::string& action, const std::string& id, const std::string& subject,
                                  const std::string& description, const std::string& activeForm,
                                  const std::string& status) {
  if (closed_) return;
  Tasks->trySend(TaskEvent{action, id, subject, description, activeForm, status});
}

void ChannelObserver::OnAction(const ActionEvent& event) {
  if (closed_) return;
  Actions->trySend(event);
}

void ChannelObserver::OnProgress(const ProgressEvent& event) {
  if (closed_) return;
  ProgressEvent e = event;
  // Only a zero time is replaced, and on the copy: a time set by the caller is kept, and the
  // caller's event stays unchanged.
  if (e.Timestamp == util::WallTime{}) e.Timestamp = clock_->now();
  if (!Progress->trySend(e)) {
    util::logf("[observer] Progress channel full, dropping: step={}/{} label={}", event.Step, event.TotalSteps,
               event.Label);
  }
}

void ChannelObserver::OnDiff(const DiffEvent& event) {
  if (closed_) return;
  DiffEvent e = event;
  if (e.Timestamp == util::WallTime{}) e.Timestamp = clock_->now();
  if (!Diffs->trySend(std::move(e))) {
    util::logf("[observer] Diffs channel full, dropping: path={} action={}", event.Path, event.Action);
  }
}

// Two waits with different limits: at most placeTimeout_ to get into the Approval channel, then no
// time limit for the answer itself. Every way out without an answer denies.
bool ChannelObserver::RequestApproval(const std::string& tool, const std::string& description,
                                      const std::string& risk) {
  if (closed_) return false;
  // Room for one value lets the consumer leave its answer without a receiver waiting at that
  // moment. The request and this method share the channel.
  auto response = util::Channel<bool>::make(1);
  ApprovalRequest req{"", tool, description, risk, response};
  {
    // Derived from closeCtx_, so the wait for room ends at the time-out or at Close, whichever
    // comes first.
    auto [placeCtx, cancel] = util::Context::withTimeout(closeCtx_, placeTimeout_);
    bool placed = Approval->send(placeCtx, std::move(req));
    cancel();
    if (!placed) return false;
  }
  // A consumer that took the request answers on its response channel; Close releases the wait.
  auto answer = response->recv(closeCtx_);
  return answer.value_or(false);
}

// Has no closed_ test, so it also works after Close. Approval is left out because a discarded
// request would leave its caller waiting for an answer nobody can give.
void ChannelObserver::Drain() {
  Activity->drain();
  Tool->drain();
  Tasks->drain();
  Progress->drain();
  Diffs->drain();
  Actions->drain();
  HeartbeatCh->drain();
}

void ChannelObserver::Close() {
  // The exchange lets exactly one caller through, even when several close at once. Setting the
  // flag before closing the channels turns new events away early.
  if (closed_.exchange(true)) return;
  Activity->close();
  Tool->close();
  Approval->close();
  Tasks->close();
  Progress->close();
  Diffs->close();
  Actions->close();
  HeartbeatCh->close();
  cancelClose_();
}

}  // namespace solvaren::agent
