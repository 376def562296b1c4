/*
 * Edits or prints a list of text lines, one action per call. Positions count from 0 and shift
 * after a remove, so an index holds only for the latest listing. A missing parameter is an error
 * value, an index out of range a failed Result.
 */
#include "tools/todo/todo_tool.h"

#include <mutex>

#include <fmt/format.h>

#include "util/strings.h"

namespace solvaren::tools::todo {

namespace {

std::mutex mu;  // guards the list below
// Lines from "add" start with "[ ] "; lines from "set" are stored as given, with or without a box.
std::vector<std::string> todoList;

}  // namespace

void resetTodoList() {
  std::lock_guard lock(mu);
  todoList.clear();
}

TodoWriteTool::TodoWriteTool() : BasicTool("TodoWrite") {}

util::Result<Result> TodoWriteTool::Execute(const util::Context&, const Params& params) {
  // A missing or unknown action matches no branch and ends in the listing.
  std::string action = paramString(params, "action").value_or("");
  // Held until return, since the answers read the list too; calling resetTodoList from here would
  // lock the same mutex twice.
  std::lock_guard lock(mu);
  if (action == "add") {
    auto task = paramString(params, "task");
    if (!task || task->empty()) return util::fail("task is required for add action");
    todoList.push_back("[ ] " + *task);
    return Result::ok(fmt::format("Added: {}\nTotal: {} tasks", *task, todoList.size()));
  }
  if (action == "set") {
    auto text = paramString(params, "todos");
    // Checked before the clear, so a refused call keeps the old list.
    if (!text) return util::fail("todos string is required for set action");
    todoList.clear();
    for (const auto& piece : util::split(*text, "\n")) {
      auto t = util::trimSpace(piece);
      if (!t.empty()) todoList.emplace_back(t);
    }
    return Result::ok(fmt::format("Todo list set with {} items", todoList.size()));
  }
  if (action == "clear") {
    todoList.clear();
    return Result::ok("Todo list cleared");
  }
  if (action == "remove" || action == "complete") {
    auto index = paramInt(params, "index");
    if (!index) return util::fail(fmt::format("index is required for {} action", action));
    if (*index < 0 || *index >= static_cast<int64_t>(todoList.size())) return Result::failure("Invalid index");
    auto at = todoList.begin() + *index;
    if (action == "remove") {
      // Copied first, because erase invalidates the iterator.
      std::string removed = *at;
      todoList.erase(at);
      return Result::ok("Removed: " + removed);
    }
    // "[ ] buy milk" becomes "[x] buy milk"; a line without an open box stays as it is and is
    // still answered as completed.
    if (size_t box = at->find("[ ]"); box != std::string::npos) at->replace(box, 3, "[x]");
    return Result::ok("Completed: " + *at);
  }
  if (todoList.empty()) return Result::ok("No tasks");
  std::string out;
  for (size_t i = 0; i < todoList.size(); ++i) out += fmt::format("{}. {}\n", i, todoList[i]);
  return Result::ok(std::move(out));
}

}  // namespace solvaren::tools::todo
