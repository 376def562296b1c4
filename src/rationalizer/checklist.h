// The engine's own checklist for the model: numbered items with a subject and a status, filled
// and updated through the checklist tool names and reported as task events. Every outcome,
// refusals included, is an ordinary result text; changes happen under the engine lock, which is
// released before the event and the text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace solvaren::rationalizer {

// A translation-table text with its "%s" places filled in order.
std::string fillPlaces(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace solvaren::rationalizer
