// Keeping the textual tool-call format out of what the user sees, and folding it into the
// answer: the stream filter that holds back tool-call markup while an answer streams, the
// normalisation of a finished response, and the prompt preparation for the vendor's models.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace solvaren::llm {

// The system text with the textual tool-call instructions ahead of it: the full form for a
// model without native tools (or outside the table), the short form otherwise. An empty tool
// list leaves the system text unchanged.
std::string prepareSystemPromptForZQ(std::string_view model, std::string_view system,
                                     const std::vector<ToolDef>& tools);

// Holds back tool-call markup from a stream of text deltas. Push returns the text that may be
// shown now; outside a block it keeps only a tail that could still become an opening marker (a
// "<" and what follows it, when that is the start of one), so an opening marker split over deltas
// is never shown and every other word is shown as it comes. Flush returns what is left at the
// normal end (nothing of an unfinished block). One filter per streamed attempt.
class streamFilter {
 public:
  std::string Push(std::string_view chunk);
  std::string Flush();

  // Test access.
  const std::string& pendingText() const { return pending; }
  bool insideBlock() const { return inside; }

 private:
  std::string pending;
  bool inside = false;
  std::string_view closeMarker;
};

// Moves a cut point back to the start of a UTF-8 character (at most 4 steps).
size_t alignToRuneStart(std::string_view s, size_t cut);

// "name|" then "key=<compact JSON>;" per argument in ascending key order.
std::string toolCallSignature(std::string_view name, const util::Json& args);

// Takes the textual calls out of the response's text, adds those that repeat no call already
// present, and sets the stop reason ("tool_use" whenever there is a call; an empty one becomes
// "end_turn"). A null response is left alone.
void NormalizeToolResponse(std::string_view model, ToolResponse* response);

}  // namespace solvaren::llm
