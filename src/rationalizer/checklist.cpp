/*
 * Keeps the task checklist and announces its changes as events. Tasks arrive one by one through
 * handleTaskWrite or in bulk through seedChecklistFromItems, and both draw ids from the same
 * counter. The map, the counter and the active flag are touched only under mu, while events are
 * sent after it is released.
 */
#include "rationalizer/checklist.h"

#include "agent/event_bus.h"
#include "i18n/i18n.h"
#include "rationalizer/rationalizer.h"
#include "util/log.h"

namespace solvaren::rationalizer {

// Values replace "%s" from left to right in a single pass, so a "%s" inside a value is not filled
// again: "%s: %s" with "7" and "Test" gives "7: Test". Places without a value stay as written, and
// surplus values are dropped.
std::string fillPlaces(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Missing fields and unknown actions come back as ordinary result text, not as a failed Result, so
// the caller must read the text to tell them apart.
util::Result<std::string> Rationalizer::handleTaskWrite(const std::string& id, const std::string& name,
                                                        const util::Json& params) {
  ToolCall call{id, name, params};
  std::string action = call.getParam({"action", "type", "op"});
  // A call that names no action creates a task, so a subject alone is enough.
  if (action.empty()) action = "create";
  const std::string subject = call.getParam({"subject", "title", "name"});
  const std::string description = call.getParam({"description", "desc", "detail"});
  const std::string activeForm = call.getParam({"activeForm", "active_form", "active"});
  const std::string itemID = call.getParam({"id", "taskId", "task_id"});
  std::string status = call.getParam({"status", "state"});
  if (status.empty()) status = "in_progress";
  const auto t = i18n::T();

  if (action == "create") {
    if (subject.empty()) return std::string("erro: subject é obrigatório para criar tarefa");
    std::string newID;
    {
      std::lock_guard lk(mu);
      newID = std::to_string(++taskNextID);
      checklist[newID] = agent::ChecklistItem{newID, subject, "pending"};
      checklistActive = true;
    }
    events->EmitTask("create", newID, subject, description, activeForm, "pending");
    return fillPlaces(t->TUI.TaskCreated, {newID, subject});
  }
  if (action == "update") {
    if (itemID.empty()) return std::string("erro: id é obrigatório para atualizar tarefa");
    {
      std::lock_guard lk(mu);
      // The lookup uses find, since operator[] would add an empty item for an unknown id. The
      // status is stored as given, without a check against a list.
      if (auto it = checklist.find(itemID); it != checklist.end()) it->second.Status = status;
    }
    events->EmitTask("update", itemID, subject, "", "", status);
    return fillPlaces(t->TUI.TaskUpdated, {itemID, status});
  }
  if (action == "delete") {
    if (itemID.empty()) return std::string("erro: id é obrigatório para deletar tarefa");
    {
      std::lock_guard lk(mu);
      checklist.erase(itemID);
    }
    events->EmitTask("delete", itemID, "", "", "", "");
    return fillPlaces(t->TUI.TaskDeleted, {itemID});
  }
  if (action == "clear") {
    {
      std::lock_guard lk(mu);
      // The counter is left alone, so ids are not reused: after tasks 1 to 3 are cleared, the next
      // one is 4.
      checklist.clear();
      checklistActive = false;
    }
    events->EmitTask("clear", "", "", "", "", "");
    return std::string("Todas as tarefas removidas");
  }
  if (action == "list") {
    events->EmitTask("list", "", "", "", "", "");
    return std::string("Lista de tarefas atualizada");
  }
  return fillPlaces(t->TUI.UnknownTaskAction, {action});
}

void Rationalizer::seedChecklistFromItems(const std::vector<std::string>& steps) {
  // The ids are kept in the order of steps, so that ids[i] still belongs to steps[i] when the
  // events go out after the lock.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    for (const auto& step : steps) {
      std::string newID = std::to_string(++taskNextID);
      checklist[newID] = agent::ChecklistItem{newID, step, "pending"};
      ids.push_back(newID);
    }
    if (!steps.empty()) checklistActive = true;
  }
  for (size_t i = 0; i < steps.size(); ++i) events->EmitTask("create", ids[i], steps[i], "", "", "pending");
  util::logf("[checklist] seeded {} items from plan/prompt", steps.size());
}

// Returns a copy taken under the lock, so the caller can walk it freely. Keys are text, so "10"
// comes before "2".
std::map<std::string, agent::ChecklistItem> Rationalizer::ChecklistItems() {
  std::lock_guard lk(mu);
  return checklist;
}

}  // namespace solvaren::rationalizer
