// The records the engine reports through its observer: activities, tool results, approval
// requests, task (checklist) events, file diffs, actions and progress, plus the checklist item.
// DiffEvent, ActionEvent and ProgressEvent have JSON forms; the others travel only in memory.
#pragma once

#include <cstdint>
#include <string>

#include "util/channel.h"
#include "util/context.h"
#include "util/gofmt.h"
#include "util/json.h"

namespace solvaren::agent {

using ActivityType = std::string;
using ActivityStatus = std::string;

// Activity types in use.
inline constexpr const char* kActivityThinking = "thinking";
inline constexpr const char* kActivityToolCall = "tool_call";
inline constexpr const char* kActivityApproval = "approval";
inline constexpr const char* kActivityDone = "done";
inline constexpr const char* kActivityError = "error";
inline constexpr const char* kActivityUsage = "usage";
inline constexpr const char* kActivityExecuting = "executing";
inline constexpr const char* kActivityReading = "reading";
inline constexpr const char* kActivityWriting = "writing";
inline constexpr const char* kActivitySearching = "searching";
// The model's answer is asked for again after a failure: the message says when and why.
inline constexpr const char* kActivityRetry = "retry";

// Activity statuses in use.
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusDenied = "denied";
inline constexpr const char* kStatusSkipped = "skipped";

// True for an activity that ends something the page shows running: a run ("done", "error") or
// a step or tool call (a status of success, failed, denied or skipped). "usage" is a count, not
// an end. Such an activity is never dropped on the way (see ChannelObserver).
bool activityEndsSomething(const ActivityType& type, const ActivityStatus& status);

struct ActivityEvent {
  std::string ID;  // left empty by the channel observer
  ActivityType Type;
  ActivityStatus Status;
  std::string Message;
  std::string Detail;
  util::WallTime Timestamp{};
};

struct ToolResultEvent {
  std::string ToolName;
  bool Success = false;
  std::string Output;
  std::string Error;
  util::Duration Duration{0};
};

struct ApprovalRequest {
  std::string ID;  // left empty
  std::string Tool;
  std::string Description;
  std::string Risk;
  // Capacity 1: the consumer answers true (approve) or false (deny) here.
  util::ChannelPtr<bool> ResponseCh;
};

// Actions: "create", "update", "delete", "clear", "list".
struct TaskEvent {
  std::string Action;
  std::string ID;
  std::string Subject;
  std::string Description;
  std::string ActiveForm;
  std::string Status;
};

struct DiffEvent {
  std::string Path;    // path
  std::string Action;  // action: "edit", "create" or "delete"
  std::string Before;  // before
  std::string After;   // after
  util::WallTime Timestamp{};  // timestamp
};

struct ActionEvent {
  std::string Type;  // type: "search", "exec", "file_read" or "file_write"
  std::string Path;  // path
  bool Success = false;  // success
  std::string Summary;   // summary
  util::Duration Duration{0};  // duration, in nanoseconds
};

struct ProgressEvent {
  std::string OperationID;  // operation_id
  int Step = 0;             // step
  int TotalSteps = 0;       // total_steps
  std::string Label;        // label
  std::string Detail;       // detail
  util::WallTime Timestamp{};  // timestamp
};

// One entry of the engine's checklist.
struct ChecklistItem {
  std::string ID;       // the item's number in decimal
  std::string Subject;
  std::string Status;   // "pending", "in_progress", "completed", or what the model sent
};

// JSON forms with the keys above; time stamps as RFC 3339 with nanoseconds.
util::OrderedJson toJson(const DiffEvent& e);
util::OrderedJson toJson(const ActionEvent& e);
util::OrderedJson toJson(const ProgressEvent& e);

}  // namespace solvaren::agent
