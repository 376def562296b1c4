/*
 * Turns the client's messages into the JSON body of a request. A conversation is first copied with
 * its keys marked, then split into system text and entries, and the builders hand both to the
 * dialect of the model's row. The marking has to come first, because the conversions copy texts as
 * they find them. The remaining helpers change a body or its entries in place, and nothing is kept
 * between calls.
 */
#include "llm/request_body.h"

#include "llm/dialect/blocks.h"
#include "llm/dialect/dialect.h"
#include "util/secret_text.h"

namespace solvaren::llm {

using util::Json;
using types::kToolsExecuted;

std::string bodyDialect(const ModelDef* row) {
  if (row && (row->APIDialect == kDialectOpenAIChat || row->APIDialect == kDialectOpenAIResponses ||
              row->APIDialect == kDialectThinking))
    return row->APIDialect;
  return kDialectAnthropic;
}

// Unlike bodyDialect, this keeps a name it does not know: a row with "xyz" gives "xyz" here and
// "anthropic" there.
std::string dialectName(const ModelDef* row) {
  if (!row || row->APIDialect.empty()) return kDialectAnthropic;
  return row->APIDialect;
}

std::vector<types::Message> markedConversation(const std::vector<types::Message>& messages) {
  // Works on a copy, so the caller's conversation keeps its texts unmarked.
  std::vector<types::Message> out = messages;
  for (types::Message& m : out) {
    util::redactSecrets(m.Content);
    util::redactSecrets(m.Reasoning);
    for (types::ToolResultBlock& r : m.ToolResults) util::redactSecrets(r.Content);
  }
  return out;
}

// Only the role and Content are carried, not tool uses or results, and neighbours of the same role
// stay separate entries.
Conversation plainConversation(const std::vector<types::Message>& messages) {
  Conversation c;
  for (const types::Message& m : messages) {
    if (m.Role == "system") {
      c.system = m.Content;
      continue;
    }
    c.entries.push_back({{"role", m.Role}, {"content", m.Content}});
  }
  return c;
}

Conversation blockConversation(const std::vector<types::Message>& messages) {
  Conversation c;
  Json& entries = c.entries;
  for (const types::Message& m : messages) {
    if (m.Role == "system") {
      c.system = m.Content;
      continue;
    }
    // An Aged message skips both tool branches and goes on as plain text, so its blocks are
    // dropped and only Content is sent.
    if (m.Role == "assistant" && !m.ToolUses.empty() && !m.Aged) {
      Json blocks = Json::array();
      // Empty text and the kToolsExecuted marker are not sent as a text block.
      if (!m.Content.empty() && m.Content != kToolsExecuted) blocks.push_back({{"type", "text"}, {"text", m.Content}});
      for (const types::ToolUseBlock& u : m.ToolUses)
        blocks.push_back({{"type", "tool_use"}, {"id", u.ID}, {"name", u.Name}, {"input", u.Input}});
      entries.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
      continue;
    }
    if (m.Role == "user" && !m.ToolResults.empty() && !m.Aged) {
      Json blocks = Json::array();
      for (const types::ToolResultBlock& r : m.ToolResults) {
        Json b = {{"type", "tool_result"}, {"tool_use_id", r.ToolUseID}, {"content", r.Content}};
        if (r.IsError) b["is_error"] = true;
        blocks.push_back(std::move(b));
      }
      entries.push_back({{"role", "user"}, {"content", std::move(blocks)}});
      continue;
    }
    // Only text is merged into the entry before it; a message sent as tool blocks starts its own.
    // User texts "a" and "b" become "a\nb", while text after a list of tool results is added to
    // that list as a block.
    if (!entries.empty() && entries.back()["role"] == m.Role) {
      Json& prev = entries.back()["content"];
      if (prev.is_array()) {
        prev.push_back({{"type", "text"}, {"text", m.Content}});
      } else {
        prev = prev.get<std::string>() + "\n" + m.Content;
      }
      continue;
    }
    entries.push_back({{"role", m.Role}, {"content", m.Content}});
  }
  return c;
}

void addCacheBreakpoint(Json& entries) {
  if (!entries.is_array() || entries.size() < 4) return;
  // With 4 entries this is index 1, with 6 it is index 3.
  Json& entry = entries[entries.size() - 3];
  Json& content = entry["content"];
  if (content.is_array()) {
    if (content.empty()) return;
    Json& last = content.back();
    std::string t = dialect::blockType(last);
    // A list ending in any other kind of block is left unmarked.
    if (t == "tool_use" || t == "tool_result") last["cache_control"] = dialect::ephemeral();
  } else if (content.is_string()) {
    // The mark sits on a block, so plain text becomes a list of one. The text is copied out before
    // the assignment replaces it.
    content = Json::array(
        {{{"type", "text"}, {"text", content.get<std::string>()}, {"cache_control", dialect::ephemeral()}}});
  }
}

void addCommonMembers(Json& body, const BodyParams& p) {
  body["model"] = p.model;
  if (p.row) {
    body["provider"] = p.row->Provider;
    body["api_dialect"] = p.row->APIDialect;
  }
  if (!p.skill.is_null()) body["skill"] = p.skill;
  // Without a row the temperature is allowed.
  bool dialectAllows = !p.row || (p.row->APIDialect != kDialectOpenAIChat && p.row->APIDialect != kDialectThinking);
  if (p.temperature > 0 && dialectAllows) body["temperature"] = p.temperature;
}

Json buildRequestBody(const BodyParams& p, const std::string& system, const Json& entries, bool stream) {
  return dialect::forRow(p.row).plainBody(p, system, entries, stream);
}

Json buildRequestBodyAny(const BodyParams& p, const std::string& system, const Json& entries, bool stream) {
  return dialect::forRow(p.row).blockBody(p, system, entries, stream);
}

void addToolsMember(Json& body, const std::string& which, const std::vector<ToolDef>& tools) {
  if (!tools.empty()) body["tools"] = dialect::named(which).toolsMember(tools);
}

}  // namespace solvaren::llm
