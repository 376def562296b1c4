/*
 * Builds conversation messages from model answers, tool outcomes and engine notes and appends them
 * to the session. A turn with calls gives an assistant message holding the calls and a user
 * message holding their results, tied together by call id. Results are kept in two forms, as
 * blocks per id and as one text.
 */
#include "rationalizer/conversation.h"

#include "llm/client.h"
#include "rationalizer/session.h"
#include "util/log.h"

namespace solvaren::rationalizer {

using types::Message;

std::string formatToolResults(const std::vector<std::string>& results) {
  std::string out = "Tool results:\n\n";
  for (const auto& r : results) {
    // The label comes from the text alone: "ERROR:" at any position counts, so "x ERROR: y"
    // becomes "FAILED | x ERROR: y".
    out += r.find("ERROR:") != std::string::npos ? "FAILED | " : "OK | ";
    out += r;
    out += "\n\n";
  }
  return out;
}

void saveAssistantMessageFromToolResponse(Session& session, const llm::ToolResponse& resp, int64_t turn) {
  // Reasoning alone is not enough for a message; it is dropped with the empty answer.
  if (resp.Text.empty() && resp.ToolCalls.empty()) return;
  Message m;
  m.Role = "assistant";
  m.Timestamp = session.now();
  m.TurnID = turn;
  m.Reasoning = resp.Reasoning;
  for (const auto& c : resp.ToolCalls) m.ToolUses.push_back(types::ToolUseBlock{c.ID, c.Name, c.Params});
  if (!resp.ToolCalls.empty()) {
    m.Kind = types::KindAssistantToolCalls;
    m.Content = resp.Text.empty() ? std::string(types::kToolsExecuted) : resp.Text;
  } else {
    m.Kind = types::KindAssistantText;
    m.Content = resp.Text;
  }
  session.append(std::move(m));
}

void appendToolResults(Session& session, const std::vector<std::string>& results,
                       const std::vector<types::ToolCall>& calls, int64_t turn) {
  if (results.empty()) return;
  Message m;
  m.Role = "user";
  m.Kind = types::KindToolResults;
  m.Timestamp = session.now();
  m.TurnID = turn;
  // Results belong to calls by position, and the shorter list ends the pairing: two calls with
  // three results give two blocks, while the text below still lists all three.
  for (size_t i = 0; i < calls.size() && i < results.size(); i++) {
    if (calls[i].ID.empty()) continue;
    m.ToolResults.push_back(types::ToolResultBlock{calls[i].ID, results[i], false});
  }
  m.Content = formatToolResults(results);
  session.append(std::move(m));
}

void appendFilteredToolResults(Session& session, const std::vector<types::ToolCall>& calls,
                               const std::string& content, int64_t turn, std::optional<bool> isError) {
  const bool flag = isError.value_or(true);
  Message m;
  m.Role = "user";
  m.Kind = types::KindToolResults;
  m.Timestamp = session.now();
  m.TurnID = turn;
  m.Content = content;
  for (const auto& c : calls) {
    if (c.ID.empty()) continue;
    m.ToolResults.push_back(types::ToolResultBlock{c.ID, content, flag});
  }
  if (m.ToolResults.empty()) return;
  // Counted before the move, because the log line runs after m has been given away.
  const size_t n = m.ToolResults.size();
  session.append(std::move(m));
  util::logf("[streamLoop] turn={} appended {} synthetic tool_results (is_error={}): {}", turn, n, flag, content);
}

void appendSystemInjection(Session& session, const std::string& text, int64_t turn) {
  Message m;
  m.Role = "user";
  m.Kind = types::KindSystemInjection;
  m.Content = text;
  m.Timestamp = session.now();
  m.TurnID = turn;
  session.append(std::move(m));
}

}  // namespace solvaren::rationalizer
