/*
 * Restores the rule that a tool call and its result sit in neighbouring messages, the call first.
 * One backward pass compares each message's results with the calls just before it, then its calls
 * with the results just after it. Blocks without a partner move into the message's text as
 * shortened lines, so a message that held only orphans still has content.
 */
#include "rationalizer/context/pair_repair.h"

#include <unordered_set>

#include <fmt/format.h>

#include "rationalizer/context/context_pressure.h"
#include "util/log.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

void appendLine(std::string& content, const std::string& line) {
  if (!content.empty()) content += "\n";
  content += line;
}

}  // namespace

// Content over 100 bytes is cut to 97 plus "...", so the excerpt stays within 100 bytes.
std::string orphanResultLine(const types::ToolResultBlock& block) {
  return fmt::format("[tool_result {}: {}]", block.ToolUseID, cutWithEllipsis(block.Content, 100, 97));
}

std::string orphanUseLine(const types::ToolUseBlock& block) {
  return fmt::format("[tool_use {}: {}({})]", block.ID, block.Name, cutWithEllipsis(encodeToolInput(block.Input), 80, 77));
}

// Example: calls a and b are followed by results b and c. The result message keeps b and gets a
// text line for c; the call message then keeps b and gets a line for a, and 2 is returned.
int sanitizeToolPairs(std::vector<Message>& messages) {
  int count = 0;
  // Going backwards, a message's calls are checked after the next message has lost its orphan
  // results, so a call is matched only against results that were kept.
  for (size_t p = messages.size(); p-- > 0;) {
    auto& m = messages[p];

    if (!m.ToolResults.empty()) {
      // The first message has no predecessor, so results on it are all orphans.
      const Message* prev = p > 0 ? &messages[p - 1] : nullptr;
      if (prev && prev->Role == "assistant" && !prev->ToolUses.empty()) {
        std::unordered_set<std::string> ids;
        for (const auto& u : prev->ToolUses) ids.insert(u.ID);
        std::vector<types::ToolResultBlock> kept;
        for (auto& r : m.ToolResults) {
          if (ids.contains(r.ToolUseID)) {
            // Only kept blocks are moved from; an orphan must stay intact because its text line is
            // built from it below.
            kept.push_back(std::move(r));
            continue;
          }
          appendLine(m.Content, orphanResultLine(r));
          util::logf("[pruning] sanitized orphan tool_result {}", r.ToolUseID);
          ++count;
        }
        m.ToolResults = std::move(kept);
      } else {
        for (const auto& r : m.ToolResults) appendLine(m.Content, orphanResultLine(r));
        count += static_cast<int>(m.ToolResults.size());
        m.ToolResults.clear();
      }
    }

    if (!m.ToolUses.empty()) {
      const Message* next = p + 1 < messages.size() ? &messages[p + 1] : nullptr;
      if (next && next->Role == "user" && !next->ToolResults.empty()) {
        std::unordered_set<std::string> ids;
        for (const auto& r : next->ToolResults) ids.insert(r.ToolUseID);
        std::vector<types::ToolUseBlock> kept;
        for (auto& u : m.ToolUses) {
          if (ids.contains(u.ID)) {
            kept.push_back(std::move(u));
            continue;
          }
          appendLine(m.Content, orphanUseLine(u));
          util::logf("[pruning] sanitized orphan tool_use {}", u.ID);
          ++count;
        }
        m.ToolUses = std::move(kept);
      } else {
        for (const auto& u : m.ToolUses) appendLine(m.Content, orphanUseLine(u));
        count += static_cast<int>(m.ToolUses.size());
        m.ToolUses.clear();
      }
    }
  }
  if (count >= 1) util::logf("[pruning] sanitized {} orphan tool pairs", count);
  return count;
}

}  // namespace solvaren::rationalizer
