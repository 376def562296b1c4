/*
 * Keeps task items in a map under one mutex and turns an item into its JSON record. Items enter
 * through Create, are changed in place by Update and Delete, and leave as copies through Get and
 * List. Deletion is only a status value, which List filters out and Get does not.
 */
#include "tools/tasks/task_store.h"

#include <fmt/format.h>

#include "util/gofmt.h"

namespace solvaren::tools::tasks {

namespace {

util::Error notFound(const std::string& id) { return util::Error(fmt::format("task {} not found", id)); }

}  // namespace

util::OrderedJson toJson(const TaskItem& item) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = item.ID;
  j["subject"] = item.Subject;
  if (!item.Description.empty()) j["description"] = item.Description;
  if (!item.ActiveForm.empty()) j["activeForm"] = item.ActiveForm;
  j["status"] = item.Status;
  if (!item.Owner.empty()) j["owner"] = item.Owner;
  if (!item.Blocks.empty()) j["blocks"] = item.Blocks;
  if (!item.BlockedBy.empty()) j["blockedBy"] = item.BlockedBy;
  if (!item.Metadata.is_null() && !item.Metadata.empty()) j["metadata"] = util::OrderedJson(item.Metadata);
  j["created_at"] = util::rfc3339Nano(item.CreatedAt);
  j["updated_at"] = util::rfc3339Nano(item.UpdatedAt);
  return j;
}

TaskStore::TaskStore(std::shared_ptr<util::Clock> clk) : clock(clk ? std::move(clk) : util::Clock::real()) {}

std::string TaskStore::Create(const std::string& subject, const std::string& description,
                              const std::string& activeForm, const util::Json& metadata) {
  std::lock_guard lk(mu);
  // Counted up under the lock, so two callers at once cannot draw the same id.
  const std::string id = std::to_string(++counter);
  TaskItem item;
  item.ID = id;
  item.Subject = subject;
  item.Description = description;
  item.ActiveForm = activeForm;
  item.Status = "pending";
  item.Metadata = metadata;
  // The clock is read twice, so the two stamps of a new item may differ slightly.
  item.CreatedAt = clock->now();
  item.UpdatedAt = clock->now();
  items[id] = std::move(item);
  return id;
}

std::optional<TaskItem> TaskStore::Get(const std::string& id) const {
  std::lock_guard lk(mu);
  auto it = items.find(id);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

util::Status TaskStore::Update(const std::string& id, const util::Json& fields) {
  std::lock_guard lk(mu);
  auto it = items.find(id);
  if (it == items.end()) return util::fail(notFound(id));
  TaskItem& item = it->second;
  // A key that is missing or holds no text leaves its field as it was. The status is stored as
  // given: "deleted" set this way hides the item from List just as Delete does.
  auto apply = [&](const char* key, std::string& field) {
    if (auto v = util::jsonString(fields, key)) field = *v;
  };
  apply("status", item.Status);
  apply("subject", item.Subject);
  apply("description", item.Description);
  apply("owner", item.Owner);
  // Stamped even when no key in fields applied.
  item.UpdatedAt = clock->now();
  return util::ok();
}

std::vector<TaskItem> TaskStore::List() const {
  std::lock_guard lk(mu);
  std::vector<TaskItem> out;
  for (const auto& [id, item] : items)
    if (item.Status != "deleted") out.push_back(item);
  return out;
}

util::Status TaskStore::Delete(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = items.find(id);
  if (it == items.end()) return util::fail(notFound(id));
  // The other fields stay, so Get still shows them. Deleting twice succeeds again and only renews
  // the stamp.
  it->second.Status = "deleted";
  it->second.UpdatedAt = clock->now();
  return util::ok();
}

TaskStore& defaultTaskStore() {
  // Built on the first call, which C++ makes safe between threads, with the real clock.
  static TaskStore store;
  return store;
}

}  // namespace solvaren::tools::tasks
