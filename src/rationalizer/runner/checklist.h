// The engine's own checklist for the model: numbered items with a subject and a status, filled
// and updated through the checklist tool names and reported as task events. Every outcome,
// refusals included, is an ordinary result text; the items live in the session, whose lock is
// released before the event and the text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "types/tool_call.h"
#include "util/error.h"

namespace solvaren::agent {
class EventBus;
}

namespace solvaren::rationalizer {

class Session;

// A translation-table text with its "%s" places filled in order.
std::string fillPlaces(std::string_view text, std::initializer_list<std::string_view> values);

// The checklist tool ("TodoWrite", "task", "todo"): always a text for the model.
util::Result<std::string> handleTaskWrite(Session& session, agent::EventBus& events, const types::ToolCall& call);
// Appends one "pending" item per step, with a "create" task event each, and logs the count.
void seedChecklistFromItems(Session& session, agent::EventBus& events, const std::vector<std::string>& steps);

}  // namespace solvaren::rationalizer
