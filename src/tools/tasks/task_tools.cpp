/*
 * Translates tool calls into task store operations and the outcome into text. A missing or empty
 * required parameter is refused before the store is touched, and an unknown id gives a failed
 * result, not an error of the call itself. Stopping a task is an ordinary status update.
 */
#include "tools/tasks/task_tools.h"

#include <fmt/format.h>

namespace solvaren::tools::tasks {

namespace {

constexpr const char* kTaskIdRequired = "taskId is required";

// A non-empty text under the key, else nothing.
std::optional<std::string> nonEmpty(const Params& params, std::string_view key) {
  auto v = paramString(params, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// "✓" done, "◐" in progress, "○" anything else.
const char* statusMark(const std::string& status) {
  if (status == "completed") return "\u2713";
  if (status == "in_progress") return "\u25d0";
  return "\u25cb";
}

// Shared by TaskGetTool and TaskOutputTool, so both answer with the same record. Get reports an
// unknown id as nullopt, so the message is worded here to match the store's. A deleted task is
// still shown.
Result itemJson(const TaskStore& store, const Params& params) {
  auto id = nonEmpty(params, "taskId");
  if (!id) return Result::failure(kTaskIdRequired);
  auto item = store.Get(*id);
  if (!item) return Result::failure(fmt::format("task {} not found", *id));
  return Result::ok(util::dumpJsonIndentedHtmlSafe(toJson(*item)));
}

}  // namespace

util::Result<Result> TaskCreateTool::Execute(const util::Context&, const Params& params) {
  auto subject = nonEmpty(params, "subject");
  if (!subject) return Result::failure("subject is required");
  const util::Json* metadata = paramObject(params, "metadata");
  // Only the subject is required; toJson later leaves out what stayed empty. A first task "Fix
  // login" answers "Task #1 created: Fix login".
  const std::string id = store.Create(*subject, paramString(params, "description").value_or(""),
                                      paramString(params, "activeForm").value_or(""),
                                      metadata ? *metadata : util::Json());
  return Result::ok(fmt::format("Task #{} created: {}", id, *subject));
}

util::Result<Result> TaskUpdateTool::Execute(const util::Context&, const Params& params) {
  auto id = nonEmpty(params, "taskId");
  if (!id) return Result::failure(kTaskIdRequired);
  // Delete takes only the id, so a subject or owner sent along with this status is not applied. A
  // call without a status goes on to Update.
  if (paramString(params, "status") == "deleted") {
    if (auto st = store.Delete(*id); !st) return Result::failure(st.error().message);
    return Result::ok(fmt::format("Task #{} deleted", *id));
  }
  // The parameters are passed whole; the store reads just the keys it applies and ignores taskId.
  if (auto st = store.Update(*id, params); !st) return Result::failure(st.error().message);
  return Result::ok(fmt::format("Task #{} updated", *id));
}

util::Result<Result> TaskGetTool::Execute(const util::Context&, const Params& params) {
  return itemJson(store, params);
}

util::Result<Result> TaskListTool::Execute(const util::Context&, const Params&) {
  // Deleted items are already filtered out, so a store holding nothing else also answers "No
  // tasks."
  const std::vector<TaskItem> items = store.List();
  if (items.empty()) return Result::ok("No tasks.");
  std::string out;
  for (const auto& item : items)
    out += fmt::format("{} #{} [{}] {}\n", statusMark(item.Status), item.ID, item.Status, item.Subject);
  return Result::ok(std::move(out));
}

util::Result<Result> TaskStopTool::Execute(const util::Context&, const Params& params) {
  auto id = nonEmpty(params, "taskId");
  if (!id) return Result::failure(kTaskIdRequired);
  // Only the stored status changes here, and TaskListTool then gives the task the same mark as one
  // that was completed.
  if (auto st = store.Update(*id, util::Json{{"status", "completed"}}); !st) return Result::failure(st.error().message);
  return Result::ok(fmt::format("Task #{} stopped", *id));
}

util::Result<Result> TaskOutputTool::Execute(const util::Context&, const Params& params) {
  return itemJson(store, params);
}

}  // namespace solvaren::tools::tasks
