// Size measures of the conversation and the ageing that shrinks old material while leaving a
// trace of it: model-facing notes disappear a few turns after they were written, and old tool
// results become one-line summaries (path and symbols of a read, first hits of a search, the
// command of a shell run, URL and preview of a web page).
// The list operations change the history they are given in place (the session's conversation
// through Session::edit); the text operations are pure. Nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/message.h"

namespace solvaren::rationalizer {

// The pruning limit and the context limit the engine reports for a model whose window the model
// table does not know; a known model's limit is its window less room for the answer
// (llm::ContextLimitsFor).
inline constexpr int64_t kContextTokenLimit = 256000;
// An injected note ages once it is more than this many turns old.
inline constexpr int kInjectionMaxAgeTurns = 4;
// The light ageing pass leaves this many newest tool-result messages alone.
inline constexpr int kMicroAgeKeep = 4;
// Above this many bytes the light ageing pass runs (only when no compactor exists).
inline constexpr int64_t kMicroAgePressureBytes = 819200;

// What stands in for an assistant message's text once its tool calls were compacted away.
inline constexpr std::string_view kToolsCompacted = "[tools — compacted]";

// Estimated tokens: characters / 4, rounded down per piece (content, each result block, each
// call's name and its JSON input).
int64_t calculateMessagesTokens(const std::vector<types::Message>& messages);

struct MessagesStats {
  int64_t count = 0;
  int64_t tokens = 0;
  int64_t limit = kContextTokenLimit;
  double percent = 0;
};
// The count, the estimate, the limit given and the estimate's share of it in per cent.
MessagesStats getMessagesStats(const std::vector<types::Message>& messages, int64_t limit = kContextTokenLimit);

// Bytes of every content, result content, call name and JSON input.
int64_t contextPressure(const std::vector<types::Message>& messages);

// The JSON form of a call's input as the measures and the repair lines see it: compact, keys
// sorted, <, > and & escaped; a missing input is "null".
std::string encodeToolInput(const util::Json& input);

// Ages kind-4 notes more than four turns older than currentTurn; may remove messages.
void ageSystemInjections(std::vector<types::Message>& messages, int64_t currentTurn);

// Summarises every un-aged tool-result message but the newest four; may remove messages.
void microAge(std::vector<types::Message>& messages);

// Pure text operations.
std::string ageToolResultMessage(std::string_view content);
std::string ageOldFormatToolResults(std::string_view content);
std::string extractToolNameFromContent(std::string_view content);
std::string extractToolNameFromResult(std::string_view result);
std::string ageToolContent(std::string_view toolName, std::string_view text);
std::string ageReadResult(std::string_view text);
std::string ageSearchResult(std::string_view toolName, std::string_view text);
std::string ageExecResult(std::string_view text);
std::string ageWebResult(std::string_view toolName, std::string_view text);
std::string extractPathFromContent(std::string_view text);
std::string extractSymbols(std::string_view text, std::string_view ext);
std::vector<std::string> extractMatches(std::string_view text, std::string_view pattern);
std::string previewLines(const std::vector<std::string>& lines, int maxLines);

// Cuts s to its first n bytes (never splitting a character) and appends "..." when it is longer
// than limit bytes; shorter texts come back unchanged.
std::string cutWithEllipsis(std::string_view s, size_t limit, size_t keep);

// Removes every message whose content is empty, keeping the order of the rest.
void sweepEmptyMessages(std::vector<types::Message>& messages);

}  // namespace solvaren::rationalizer
