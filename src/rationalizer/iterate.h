// The plan debate: a second model criticises the last plan, the engine's own model answers each
// critique, for up to three rounds (fewer once the engine's model agrees), and then consolidates
// the debate into a final plan. The debate streams to its caller as text, is kept as a Markdown
// transcript in the workspace's "docs" folder, and the final plan replaces the plan's message in
// the conversation. Rationalizer::StreamIterate starts it; these are its fixed texts and its
// pure pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/gofmt.h"

namespace solvaren::rationalizer {

inline constexpr int kDebateRounds = 3;
inline constexpr size_t kDebateChannelCapacity = 128;
// How the engine's own model is named in the debate's turns.
inline constexpr const char* kDebateEngineModel = "opus";
inline constexpr std::string_view kDebateDocsDir = "docs";

// The system prompts: the second model's review, the engine model's evaluation of a review, and
// the consolidation into the final plan.
extern const char* const kDebateReviewPrompt;
extern const char* const kDebateEvalPrompt;
extern const char* const kDebateFinalPrompt;

// One turn: the model's name (the second model's as given, or "opus"), the round (1 to 3; 0 for
// the final plan), the kind ("review", "eval" or "final") and the whole answer.
struct DebateTurn {
  std::string Model;
  int Round = 0;
  std::string Kind;
  std::string Text;
};

// The user content of an evaluation request.
std::string evaluationInput(const std::string& plan, const std::string& review);
// Whether an evaluation agrees: trimmed of white space and a leading byte-order mark, it begins
// with "[AGREE]" in any case.
bool evaluationAgrees(std::string_view evaluation);
// The model table's display name for a model, else the name as given.
std::string debateDisplayName(const std::string& name);
// The headings streamed (and written in the transcript) before each answer.
std::string reviewHeading(const std::string& displayName, int round);
std::string evalHeading(int round);
std::string finalHeading();
// The input of the final request: the plan, then every turn in order.
std::string consolidationInput(const std::string& plan, const std::vector<DebateTurn>& turns);
// The transcript file's text: a header naming the second model and the time, the plan, then
// each turn under its heading.
std::string debateTranscript(const std::string& name, const std::string& displayName, util::WallTime when,
                             const std::string& plan, const std::vector<DebateTurn>& turns);
// "ITERATE-<YYYY-MM-DD-HHMMSS local>.md"
std::string transcriptFileName(util::WallTime when);

}  // namespace solvaren::rationalizer
