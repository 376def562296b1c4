#include "llm/request_body.h"

#include <array>

#include "util/gofmt.h"
#include "util/log.h"

namespace solvaren::llm {

namespace {

using util::Json;

using types::kToolsExecuted;

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

// A member of an object, or null when absent (never inserts).
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string textOr(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The texts of a block list's text blocks (non-empty ones), joined by a line feed.
std::string joinedTexts(const Json& blocks, bool* any) {
  std::string out;
  *any = false;
  for (const Json& b : blocks) {
    if (!b.is_object()) continue;
    auto t = b.find("type");
    if (t == b.end() || !t->is_string() || *t != "text") continue;
    auto x = b.find("text");
    if (x == b.end() || !x->is_string() || x->get_ref<const std::string&>().empty()) continue;
    if (*any) out += '\n';
    out += x->get_ref<const std::string&>();
    *any = true;
  }
  return out;
}

std::string blockType(const Json& b) {
  if (!b.is_object()) return "";
  return textOr(b, "type");
}

std::string argumentsText(const Json& input) { return util::dumpJsonHtmlSafe(input); }

void addCommon(Json& body, const BodyParams& p) {
  body["model"] = p.model;
  if (p.row) {
    body["provider"] = p.row->Provider;
    body["api_dialect"] = p.row->APIDialect;
  }
  if (!p.skill.is_null()) body["skill"] = p.skill;
  bool dialectAllows = !p.row || (p.row->APIDialect != kDialectOpenAIChat && p.row->APIDialect != kDialectThinking);
  if (p.temperature > 0 && dialectAllows) body["temperature"] = p.temperature;
}

// The "openai_chat" form of one block entry (possibly several messages).
void chatEntries(const Json& entry, Json& out) {
  const Json& content = member(entry, "content");
  std::string role = textOr(entry, "role");
  if (!content.is_array()) {
    out.push_back(entry);
    return;
  }
  if (role == "assistant") {
    bool any;
    Json msg = {{"role", "assistant"}, {"content", joinedTexts(content, &any)}};
    Json calls = Json::array();
    for (const Json& b : content) {
      if (blockType(b) != "tool_use") continue;
      calls.push_back({{"id", textOr(b, "id")},
                       {"type", "function"},
                       {"function", {{"name", textOr(b, "name")}, {"arguments", argumentsText(b.value("input", Json()))}}}});
    }
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    out.push_back(std::move(msg));
  } else if (role == "user") {
    for (const Json& b : content) {
      if (blockType(b) != "tool_result") continue;
      out.push_back({{"role", "tool"}, {"tool_call_id", textOr(b, "tool_use_id")}, {"content", textOr(b, "content")}});
    }
    bool any;
    std::string texts = joinedTexts(content, &any);
    if (any) out.push_back({{"role", "user"}, {"content", texts}});
  }
}

// The "openai_responses" form of one block entry.
void responsesItems(const Json& entry, Json& out) {
  const Json& content = member(entry, "content");
  std::string role = textOr(entry, "role");
  if (!content.is_array()) {
    out.push_back(entry);
    return;
  }
  bool any;
  std::string texts = joinedTexts(content, &any);
  if (role == "assistant") {
    if (any) out.push_back({{"role", "assistant"}, {"content", texts}});
    for (const Json& b : content) {
      if (blockType(b) != "tool_use") continue;
      out.push_back({{"type", "function_call"},
                     {"call_id", textOr(b, "id")},
                     {"name", textOr(b, "name")},
                     {"arguments", argumentsText(b.value("input", Json()))}});
    }
  } else if (role == "user") {
    for (const Json& b : content) {
      if (blockType(b) != "tool_result") continue;
      out.push_back({{"type", "function_call_output"},
                     {"call_id", textOr(b, "tool_use_id")},
                     {"output", textOr(b, "content")}});
    }
    if (any) out.push_back({{"role", "user"}, {"content", texts}});
  }
}

}  // namespace

std::string bodyDialect(const ModelDef* row) {
  if (row && (row->APIDialect == kDialectOpenAIChat || row->APIDialect == kDialectOpenAIResponses ||
              row->APIDialect == kDialectThinking))
    return row->APIDialect;
  return kDialectAnthropic;
}

std::string dialectName(const ModelDef* row) {
  if (!row || row->APIDialect.empty()) return kDialectAnthropic;
  return row->APIDialect;
}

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
    if (m.Role == "assistant" && !m.ToolUses.empty() && !m.Aged) {
      Json blocks = Json::array();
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
  Json& entry = entries[entries.size() - 3];
  Json& content = entry["content"];
  if (content.is_array()) {
    if (content.empty()) return;
    Json& last = content.back();
    std::string t = blockType(last);
    if (t == "tool_use" || t == "tool_result") last["cache_control"] = ephemeral();
  } else if (content.is_string()) {
    content = Json::array({{{"type", "text"}, {"text", content.get<std::string>()}, {"cache_control", ephemeral()}}});
  }
}

util::Json buildRequestBody(const BodyParams& p, const std::string& system, const Json& entries, bool stream) {
  Json body = Json::object();
  addCommon(body, p);
  std::string dialect = bodyDialect(p.row);
  if (dialect == kDialectOpenAIChat || dialect == kDialectThinking) {
    Json msgs = Json::array();
    if (!system.empty()) msgs.push_back({{"role", "system"}, {"content", system}});
    for (const Json& e : entries) msgs.push_back(e);
    body["messages"] = std::move(msgs);
    body["stream"] = stream;
    if (stream) body["stream_options"] = {{"include_usage", true}};
    if (p.maxTokens > 0) body["max_completion_tokens"] = p.maxTokens;
  } else if (dialect == kDialectOpenAIResponses) {
    if (entries.size() == 1) {
      const Json& only = member(entries[0], "content");
      body["input"] = only.is_string() ? only : Json("");
    } else {
      body["input"] = entries;
    }
    if (!system.empty()) body["instructions"] = system;
    if (p.maxTokens > 0) body["max_output_tokens"] = p.maxTokens;
    body["reasoning"] = {{"effort", "high"}};
  } else {
    body["messages"] = entries;
    body["stream"] = stream;
    if (p.maxTokens > 0) body["max_tokens"] = p.maxTokens;
    if (!system.empty()) {
      if (p.row && p.row->CachingDialect == "anthropic")
        body["system"] = Json::array({{{"type", "text"}, {"text", system}, {"cache_control", ephemeral()}}});
      else
        body["system"] = system;
    }
  }
  return body;
}

util::Json buildRequestBodyAny(const BodyParams& p, const std::string& system, const Json& entries, bool stream) {
  std::string dialect = bodyDialect(p.row);
  if (dialect == kDialectOpenAIChat || dialect == kDialectThinking) {
    Json converted = Json::array();
    for (const Json& e : entries) chatEntries(e, converted);
    return buildRequestBody(p, system, converted, stream);
  }
  if (dialect == kDialectOpenAIResponses) {
    Json body = Json::object();
    addCommon(body, p);
    Json items = Json::array();
    for (const Json& e : entries) responsesItems(e, items);
    body["input"] = std::move(items);
    if (!system.empty()) body["instructions"] = system;
    if (p.maxTokens > 0) body["max_output_tokens"] = p.maxTokens;
    body["reasoning"] = {{"effort", "high"}};
    return body;
  }
  return buildRequestBody(p, system, entries, stream);
}

void addToolsMember(Json& body, const std::string& dialect, const std::vector<ToolDef>& tools) {
  if (tools.empty()) return;
  Json list = Json::array();
  for (const ToolDef& t : tools) {
    if (dialect == kDialectOpenAIResponses) {
      list.push_back({{"type", "function"}, {"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}});
    } else if (dialect == kDialectOpenAIChat) {
      list.push_back({{"type", "function"},
                      {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}}}});
    } else {
      list.push_back({{"name", t.Name}, {"description", t.Description}, {"input_schema", t.InputSchema}});
    }
  }
  if (dialect != kDialectOpenAIResponses && dialect != kDialectOpenAIChat) list.back()["cache_control"] = ephemeral();
  body["tools"] = std::move(list);
}

std::string sanitizeOpenAIDelta(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kPatterns = {
      "to=TodoWrite", "to=TodoRead", "to=TodoUpdate", "json_string", "北京", "赛车", "投注",
      R"(action":"update","todos")", R"(action":"create","todos")"};
  for (std::string_view p : kPatterns) {
    if (text.find(p) != std::string_view::npos) {
      util::logf("[sanitize] filtered leaked tool artifact: {} (pattern={})", util::quote(text), util::quote(p));
      return "";
    }
  }
  return std::string(text);
}

}  // namespace solvaren::llm
