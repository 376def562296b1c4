/*
 * Turns a checklist tool call into a change of the session's items where the action makes one,
 * then a task event, then a result text. The session goes first so that the event can carry the id
 * it gave a new item. Each action has one branch that returns; an action that matches none gets
 * the unknown-action text. Seeding from a plan keeps the same order for a whole list.
 */
#include "rationalizer/runner/checklist.h"

#include "agent/event_bus.h"
#include "i18n/i18n.h"
#include "rationalizer/session.h"
#include "util/log.h"

namespace solvaren::rationalizer {

// A value is copied in without being scanned again, so a subject that itself holds "%s" stays as
// written. With "%s: %s" and {"7", "Fix"} the result is "7: Fix"; a place left over when the
// values run out keeps its "%s".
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

util::Result<std::string> handleTaskWrite(Session& session, agent::EventBus& events, const types::ToolCall& call) {
  std::string action = call.getParam({"action", "type", "op"});
  if (action.empty()) action = "create";
  const std::string subject = call.getParam({"subject", "title", "name"});
  const std::string description = call.getParam({"description", "desc", "detail"});
  const std::string activeForm = call.getParam({"activeForm", "active_form", "active"});
  const std::string itemID = call.getParam({"id", "taskId", "task_id"});
  std::string status = call.getParam({"status", "state"});
  // Only update uses this default: an update with just an id marks the item in progress, while a
  // new item is announced as pending whatever status was sent.
  if (status.empty()) status = "in_progress";
  const auto t = i18n::T();

  if (action == "create") {
    if (subject.empty()) return std::string("erro: subject é obrigatório para criar tarefa");
    const std::string newID = session.addChecklistItem(subject);
    events.EmitTask("create", newID, subject, description, activeForm, "pending");
    return fillPlaces(t->TUI.TaskCreated, {newID, subject});
  }
  if (action == "update") {
    if (itemID.empty()) return std::string("erro: id é obrigatório para atualizar tarefa");
    session.updateChecklistItem(itemID, status);
    events.EmitTask("update", itemID, subject, "", "", status);
    return fillPlaces(t->TUI.TaskUpdated, {itemID, status});
  }
  if (action == "delete") {
    if (itemID.empty()) return std::string("erro: id é obrigatório para deletar tarefa");
    session.removeChecklistItem(itemID);
    events.EmitTask("delete", itemID, "", "", "", "");
    return fillPlaces(t->TUI.TaskDeleted, {itemID});
  }
  if (action == "clear") {
    session.clearChecklist();
    events.EmitTask("clear", "", "", "", "", "");
    return std::string("Todas as tarefas removidas");
  }
  if (action == "list") {
    events.EmitTask("list", "", "", "", "", "");
    return std::string("Lista de tarefas atualizada");
  }
  return fillPlaces(t->TUI.UnknownTaskAction, {action});
}

void seedChecklistFromItems(Session& session, agent::EventBus& events, const std::vector<std::string>& steps) {
  const std::vector<std::string> ids = session.seedChecklist(steps);
  // Needs one id per step, in step order, since ids is indexed by the step's position.
  for (size_t i = 0; i < steps.size(); ++i) events.EmitTask("create", ids[i], steps[i], "", "", "pending");
  util::logf("[checklist] seeded {} items from plan/prompt", steps.size());
}

}  // namespace solvaren::rationalizer
