// DialogObserver: the engine's observer in the window. Every engine report becomes one page
// event; RequestApproval shows an "approval_request" and blocks the asking tool call until the
// page answers through ResolveApproval (ApproveAction), the approval limit passes (a denial) or
// the window closes (a denial). Several approvals may wait at once, each under its own id; `mu`
// guards only the map of pending approvals and is never held while waiting or emitting.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/events.h"
#include "agent/observer.h"
#include "platform/window/window_host.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

// An approval that gets no answer within this long is denied.
inline constexpr util::Duration kApprovalTimeout = std::chrono::seconds(300);
// Texts of a diff event are cut to this many bytes, followed by kDiffTruncatedMarker.
inline constexpr size_t kDiffTextLimit = 10000;
inline constexpr const char* kDiffTruncatedMarker = "\n... [truncated]";

class DialogObserver : public agent::Observer {
 public:
  DialogObserver() = default;

  // The window context through which events reach the page; nothing is emitted before it.
  void SetContext(platform::WindowContextPtr ctx);
  // The page's answer to one approval; "no pending approval with id <id>" for an id that is
  // unknown, already answered or timed out.
  util::Status ResolveApproval(const std::string& id, bool approved);
  // Denies every pending approval and every later one (the window is closing), so no engine
  // task stays blocked on a dialog nobody can answer.
  void Close();
  // While at least one hold is open, every pending approval and every new one is denied at
  // once: the run that asks is being stopped because its project is being left, and nothing
  // the user did not answer may run. Holds nest; each beginDenying needs one endDenying.
  void beginDenying();
  void endDenying();

  void Heartbeat() override;
  void OnAction(const agent::ActionEvent& event) override;
  void OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status, const std::string& message,
                  const std::string& detail) override;
  void OnDiff(const agent::DiffEvent& event) override;
  void OnProgress(const agent::ProgressEvent& event) override;
  void OnTaskEvent(const std::string& action, const std::string& id, const std::string& subject,
                   const std::string& description, const std::string& activeForm, const std::string& status) override;
  void OnToolResult(const std::string& toolName, bool success, const std::string& output, const std::string& error,
                    util::Duration duration) override;
  bool RequestApproval(const std::string& tool, const std::string& description, const std::string& risk) override;

  // Tests: a shorter approval limit, and how many approvals wait right now.
  void setApprovalTimeout(util::Duration d) { approvalTimeout.store(d); }
  size_t pendingCount();

 private:
  platform::WindowContextPtr windowContext();
  void emit(const char* name, const util::Json& payload);

  std::mutex ctxMu;  // guards ctx only
  platform::WindowContextPtr ctx;

  std::mutex mu;  // guards pendingApprovals, closed and denying
  std::map<std::string, util::ChannelPtr<bool>> pendingApprovals;
  bool closed = false;
  int denying = 0;

  std::atomic<util::Duration> approvalTimeout{kApprovalTimeout};
};

std::shared_ptr<DialogObserver> NewDialogObserver();

// The diff event's text: unchanged up to kDiffTextLimit bytes, else its first kDiffTextLimit
// bytes (never splitting a character) and the marker.
std::string cutDiffText(const std::string& s);

}  // namespace solvaren::desktop
