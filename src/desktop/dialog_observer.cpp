/*
 * Forwards engine events to the page as JSON and holds the engine's calling thread while the user
 * decides on an approval. Each waiting approval is a channel stored under a fresh id; an answer
 * from the page, a close or a denying period takes the channel out of the map and sends the
 * decision through it. One lock guards the window context, another the approvals together with the
 * closed and denying state. Neither is held while an event is emitted or an approval is waited
 * for.
 */
#include "desktop/dialog_observer.h"

#include <fmt/format.h>

#include "desktop/events.h"
#include "desktop/uuid.h"
#include "util/utf8.h"

namespace solvaren::desktop {

namespace {

// Fractions are dropped: 1.9 ms is reported as 1, and anything under a millisecond as 0.
int64_t wholeMillis(util::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::shared_ptr<DialogObserver> NewDialogObserver() { return std::make_shared<DialogObserver>(); }

// Text of exactly the limit passes unchanged. The marker is added after the cut, so a shortened
// text can exceed the limit by the marker's length.
std::string cutDiffText(const std::string& s) {
  if (s.size() <= kDiffTextLimit) return s;
  return std::string(util::cutBytes(s, kDiffTextLimit)) + kDiffTruncatedMarker;
}

// Affects later events only: an approval already waiting keeps watching the window it started
// with.
void DialogObserver::SetContext(platform::WindowContextPtr c) {
  std::lock_guard lk(ctxMu);
  ctx = std::move(c);
}

platform::WindowContextPtr DialogObserver::windowContext() {
  std::lock_guard lk(ctxMu);
  return ctx;
}

// Works on its own copy of the context, so the lock is free again during the call. Without a
// window the event is dropped.
void DialogObserver::emit(const char* name, const util::Json& payload) {
  if (auto c = windowContext()) c->emit(name, payload);
}

size_t DialogObserver::pendingCount() {
  std::lock_guard lk(mu);
  return pendingApprovals.size();
}

void DialogObserver::Heartbeat() { emit(kEventHeartbeat, nullptr); }

void DialogObserver::OnAction(const agent::ActionEvent& e) {
  emit(kEventAction, util::Json{{"type", e.Type},
                                {"path", e.Path},
                                {"success", e.Success},
                                {"summary", e.Summary},
                                {"duration_ms", wholeMillis(e.Duration)}});
}

void DialogObserver::OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status,
                                const std::string& message, const std::string& detail) {
  emit(kEventActivity, util::Json{{"type", type}, {"status", status}, {"message", message}, {"detail", detail}});
}

void DialogObserver::OnDiff(const agent::DiffEvent& e) {
  // Avoids cutting and copying both texts when there is no window to show them.
  if (!windowContext()) return;
  emit(kEventDiff, util::Json{{"path", e.Path},
                              {"action", e.Action},
                              {"before", cutDiffText(e.Before)},
                              {"after", cutDiffText(e.After)}});
}

void DialogObserver::OnProgress(const agent::ProgressEvent& e) {
  emit(kEventProgress, util::Json{{"operation_id", e.OperationID},
                                  {"step", e.Step},
                                  {"total_steps", e.TotalSteps},
                                  {"label", e.Label},
                                  {"detail", e.Detail}});
}

void DialogObserver::OnTaskEvent(const std::string& action, const std::string& id, const std::string& subject,
                                 const std::string& description, const std::string& activeForm,
                                 const std::string& status) {
  emit(kEventTask, util::Json{{"action", action},
                              {"id", id},
                              {"subject", subject},
                              {"description", description},
                              {"active_form", activeForm},
                              {"status", status}});
}

void DialogObserver::OnToolResult(const std::string& toolName, bool success, const std::string& output,
                                  const std::string& error, util::Duration duration) {
  emit(kEventToolResult, util::Json{{"name", toolName},
                                    {"success", success},
                                    {"output", output},
                                    {"error", error},
                                    {"duration_ms", wholeMillis(duration)}});
}

bool DialogObserver::RequestApproval(const std::string& tool, const std::string& description,
                                     const std::string& risk) {
  auto window = windowContext();
  if (!window) return false;
  // Without an id nobody could answer: deny rather than end the program.
  auto id = newUUID();
  if (!id) return false;

  // One slot lets the answering side leave its decision without waiting for the receiver.
  auto answer = util::Channel<bool>::make(1);
  {
    std::lock_guard lk(mu);
    // Checked under the same lock as the insertion, so a request is either refused here or already
    // in the map when Close or beginDenying empties it.
    if (closed || denying > 0) return false;
    pendingApprovals.emplace(*id, answer);
  }
  // Sent only after the entry is stored, so even an immediate answer finds its id.
  window->emit(kEventApprovalRequest, util::Json{{"id", *id}, {"tool", tool}, {"description", description}, {"risk", risk}});

  // Only an answer, the limit or the window's end release the caller: cancelling the chat does
  // not, so the engine never acts on a call the user did not see answered.
  auto got = answer->recvFor(window->done(), approvalTimeout.load());
  // Whoever sent the answer has already taken the entry out of the map, so nothing is left to
  // remove.
  if (got) return *got;
  std::lock_guard lk(mu);
  // After a timeout or the window's end, removing the id makes a later ResolveApproval fail
  // instead of reporting success.
  pendingApprovals.erase(*id);
  // An answer may have landed between the wait's end and the removal.
  if (auto late = answer->tryRecv()) return *late;
  return false;
}

// The first answer wins, because it takes the entry out under the lock; a second one for the same
// id gets the error.
util::Status DialogObserver::ResolveApproval(const std::string& id, bool approved) {
  util::ChannelPtr<bool> ch;
  {
    std::lock_guard lk(mu);
    auto it = pendingApprovals.find(id);
    if (it == pendingApprovals.end()) return util::failf("no pending approval with id {}", id);
    ch = std::move(it->second);
    pendingApprovals.erase(it);
  }
  ch->trySend(approved);
  return util::ok();
}

void DialogObserver::Close() {
  std::map<std::string, util::ChannelPtr<bool>> pending;
  {
    std::lock_guard lk(mu);
    // Nothing here resets this flag, so every later request is denied at once.
    closed = true;
    pending.swap(pendingApprovals);
  }
  for (auto& [id, ch] : pending) ch->trySend(false);
}

void DialogObserver::beginDenying() {
  std::map<std::string, util::ChannelPtr<bool>> pending;
  {
    std::lock_guard lk(mu);
    // A count rather than a flag, so periods may overlap: after two begins and one end it is still
    // 1 and requests stay refused.
    ++denying;
    pending.swap(pendingApprovals);
  }
  for (auto& [id, ch] : pending) ch->trySend(false);
}

void DialogObserver::endDenying() {
  std::lock_guard lk(mu);
  // An unmatched end must not go below zero; from -1 the next begin would only reach 0 and refuse
  // nothing.
  if (denying > 0) --denying;
}

}  // namespace solvaren::desktop
