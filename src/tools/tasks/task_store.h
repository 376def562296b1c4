// The model's own list of work items: one store for the whole process (defaultTaskStore), in
// memory only, shared by every registry, engine and subagent. Items are never removed: a
// deletion marks them "deleted"; ids count up from "1" and are never reused. `mu` guards the
// items and the counter for the whole of each operation; reads hand out copies, so callers format
// them after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::tools::tasks {

struct TaskItem {
  std::string ID;
  std::string Subject;
  std::string Description;  // "description", left out when empty
  std::string ActiveForm;   // "activeForm", left out when empty
  std::string Status;
  std::string Owner;                   // "owner", left out when empty
  std::vector<std::string> Blocks;     // "blocks", left out when empty; nothing fills it
  std::vector<std::string> BlockedBy;  // "blockedBy", left out when empty; nothing fills it
  util::Json Metadata;                 // "metadata", left out when null or empty
  util::WallTime CreatedAt;
  util::WallTime UpdatedAt;
};

// The item's JSON record, keys in the order above, time stamps as RFC 3339 with nanoseconds.
util::OrderedJson toJson(const TaskItem& item);

class TaskStore {
 public:
  explicit TaskStore(std::shared_ptr<util::Clock> clock = util::Clock::real());

  // A new "pending" item; its id.
  std::string Create(const std::string& subject, const std::string& description, const std::string& activeForm,
                     const util::Json& metadata);
  // Deleted items are found like any other.
  std::optional<TaskItem> Get(const std::string& id) const;
  // Applies "status", "subject", "description" and "owner" from fields, each only when it is a
  // text, and stamps the update. "task <id> not found" for an unknown id.
  util::Status Update(const std::string& id, const util::Json& fields);
  // Every item not "deleted", by id compared as text ("10" before "2").
  std::vector<TaskItem> List() const;
  // Marks the item "deleted". "task <id> not found" for an unknown id.
  util::Status Delete(const std::string& id);

 private:
  const std::shared_ptr<util::Clock> clock;
  mutable std::mutex mu;  // items, counter
  std::map<std::string, TaskItem> items;
  int64_t counter = 0;
};

TaskStore& defaultTaskStore();

}  // namespace solvaren::tools::tasks
