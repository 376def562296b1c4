// The builders that append to the conversation. Each stamps the kind and role the rest of the
// engine relies on (3 and 4 are always "user", 1 and 2 always "assistant") and takes `mu` only
// around its append; blocks and content are built before.
#include <string>
#include <vector>

#include "llm/client.h"
#include "rationalizer/rationalizer.h"
#include "util/log.h"

namespace solvaren::rationalizer {

using types::Message;

// Labels a result by searching its whole text for "ERROR:", not just its start. For example,
// "ERROR: no such file" becomes "FAILED | ERROR: no such file" and a blank line. The working rules
// in the system prompt tell the model how to react to a result marked FAILED, so that label and
// that rule must change together. An empty list yields the heading alone.
std::string formatToolResults(const std::vector<std::string>& results) {
  std::string out = "Tool results:\n\n";
  for (const auto& r : results) {
    out += r.find("ERROR:") != std::string::npos ? "FAILED | " : "OK | ";
    out += r;
    out += "\n\n";
  }
  return out;
}

// A reply with neither text nor tool calls is dropped even when it carries reasoning.
void Rationalizer::saveAssistantMessageFromToolResponse(const llm::ToolResponse& resp, int64_t turn) {
  if (resp.Text.empty() && resp.ToolCalls.empty()) return;
  Message m;
  m.Role = "assistant";
  m.Timestamp = clock->now();
  m.TurnID = turn;
  m.Reasoning = resp.Reasoning;
  for (const auto& c : resp.ToolCalls) m.ToolUses.push_back(types::ToolUseBlock{c.ID, c.Name, c.Params});
  // Tool calls decide the kind, even if text came with them. A reply with calls and no text gets a
  // fixed placeholder as its content.
  if (!resp.ToolCalls.empty()) {
    m.Kind = types::KindAssistantToolCalls;
    m.Content = resp.Text.empty() ? std::string(types::kToolsExecuted) : resp.Text;
  } else {
    m.Kind = types::KindAssistantText;
    m.Content = resp.Text;
  }
  std::lock_guard lk(mu);
  messages.push_back(std::move(m));
}

void Rationalizer::appendToolResults(const std::vector<std::string>& results, const std::vector<ToolCall>& calls,
                                     int64_t turn) {
  if (results.empty()) return;
  Message m;
  m.Role = "user";
  m.Kind = types::KindToolResults;
  m.Timestamp = clock->now();
  m.TurnID = turn;
  // Calls and results are paired by position, up to the shorter list. A call without an ID gets no
  // block, yet its result still appears in Content: three results whose second call has no ID give
  // two blocks and three text entries.
  for (size_t i = 0; i < calls.size() && i < results.size(); i++) {
    if (calls[i].ID.empty()) continue;
    m.ToolResults.push_back(types::ToolResultBlock{calls[i].ID, results[i], false});
  }
  m.Content = formatToolResults(results);
  std::lock_guard lk(mu);
  messages.push_back(std::move(m));
}

void Rationalizer::appendFilteredToolResults(const std::vector<ToolCall>& calls, const std::string& content,
                                             int64_t turn, std::optional<bool> isError) {
  // Callers that leave the flag out report an error; a success has to be passed as false. Every
  // block carries the same content.
  const bool flag = isError.value_or(true);
  Message m;
  m.Role = "user";
  m.Kind = types::KindToolResults;
  m.Timestamp = clock->now();
  m.TurnID = turn;
  m.Content = content;
  for (const auto& c : calls) {
    if (c.ID.empty()) continue;
    m.ToolResults.push_back(types::ToolResultBlock{c.ID, content, flag});
  }
  // When no call has an ID there is nothing to answer, so the text is not appended either.
  if (m.ToolResults.empty()) return;
  // Counted here because the message is moved into the conversation before the log line needs the
  // number.
  const size_t n = m.ToolResults.size();
  {
    std::lock_guard lk(mu);
    messages.push_back(std::move(m));
  }
  util::logf("[streamLoop] turn={} appended {} synthetic tool_results (is_error={}): {}", turn, n, flag, content);
}

void Rationalizer::appendSystemInjection(const std::string& text, int64_t turn) {
  Message m;
  m.Role = "user";
  m.Kind = types::KindSystemInjection;
  m.Content = text;
  m.Timestamp = clock->now();
  m.TurnID = turn;
  std::lock_guard lk(mu);
  messages.push_back(std::move(m));
}

}  // namespace solvaren::rationalizer
