// The user choices kept across runs in session_state.json (model, level, autonomy, verbosity,
// thinking display mode). The engine reads and writes the file (Rationalizer::loadSessionState,
// saveSessionState); this is its record and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/json.h"

namespace solvaren::rationalizer {

// The persisted user choices, keys in this order.
struct SessionState {
  std::string Model;         // model
  std::string Level;         // level
  std::string Autonomy;      // autonomy: "low", "medium", "high"
  int64_t Verbose = 0;       // verbose
  int64_t ThinkingMode = 0;  // thinking_mode
  util::WallTime LastUpdated{};  // last_updated
};

util::OrderedJson toJson(const SessionState& s);
// Nothing when the text is not a JSON object, or a member has the wrong kind.
std::optional<SessionState> sessionStateFromJson(std::string_view text);

}  // namespace solvaren::rationalizer
