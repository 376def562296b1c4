/*
 * Turns messages, their tool blocks and memory entries into JSON and back. Each writer leaves out
 * optional fields that hold their default, and the matching reader puts that default back when the
 * key is absent, so both sides must change together. Message functions call the block functions
 * for their nested lists, and both records send their times through formatTimestamp and
 * parseTimestamp. Readers report an error only for a value of the wrong outer kind; a missing or
 * mistyped field just keeps its default.
 */
#include "types/message.h"

#include "types/context_entry.h"

namespace solvaren::types {

std::string formatTimestamp(util::WallTime t) {
  if (isZeroTime(t)) return "0001-01-01T00:00:00Z";
  return util::rfc3339Nano(t);
}

// The prefix test comes first, so the zero time is recognised whatever fraction or zone follows
// the seconds.
util::WallTime parseTimestamp(const std::string& s) {
  util::WallTime t{};
  if (s.starts_with("0001-01-01T00:00:00")) return util::WallTime{};
  // Returns a fresh zero time and not t, so nothing a failed parse may have left in t gets out.
  if (!util::parseRfc3339(s, t)) return util::WallTime{};
  return t;
}

util::OrderedJson toJson(const ToolUseBlock& b) {
  util::OrderedJson j;
  j["id"] = b.ID;
  j["name"] = b.Name;
  // An Input set to null goes out as {}, the same value toolUseFromJson gives when the key is
  // absent.
  j["input"] = b.Input.is_null() ? util::Json::object() : b.Input;
  return j;
}

util::OrderedJson toJson(const ToolResultBlock& b) {
  util::OrderedJson j;
  j["tool_use_id"] = b.ToolUseID;
  j["content"] = b.Content;
  if (b.IsError) j["is_error"] = true;
  return j;
}

util::OrderedJson toJson(const Message& m) {
  util::OrderedJson j;
  j["role"] = m.Role;
  j["content"] = m.Content;
  j["timestamp"] = formatTimestamp(m.Timestamp);
  if (!m.Level_.empty()) j["level"] = m.Level_;
  // The kind is stored as its number, so renumbering MessageKind changes the meaning of JSON
  // already written.
  if (m.Kind != KindPlain) j["kind"] = static_cast<int>(m.Kind);
  if (m.TurnID != 0) j["turn_id"] = m.TurnID;
  if (!m.ToolName.empty()) j["tool_name"] = m.ToolName;
  if (!m.FilePath.empty()) j["file_path"] = m.FilePath;
  if (m.Aged) j["aged"] = true;
  if (!m.ToolUses.empty()) {
    // The reference a points into j, so the list is filled before another key is added to j.
    auto& a = j["tool_uses"] = util::OrderedJson::array();
    for (auto& b : m.ToolUses) a.push_back(toJson(b));
  }
  if (!m.ToolResults.empty()) {
    auto& a = j["tool_results"] = util::OrderedJson::array();
    for (auto& b : m.ToolResults) a.push_back(toJson(b));
  }
  if (!m.Reasoning.empty()) j["reasoning"] = m.Reasoning;
  return j;
}

util::OrderedJson toJson(const std::vector<Message>& ms) {
  util::OrderedJson a = util::OrderedJson::array();
  for (auto& m : ms) a.push_back(toJson(m));
  return a;
}

util::Result<ToolUseBlock> toolUseFromJson(const util::Json& j) {
  if (!j.is_object()) return util::fail("tool use: not an object");
  ToolUseBlock b;
  b.ID = util::jsonStringOr(j, "id", "");
  b.Name = util::jsonStringOr(j, "name", "");
  // An input of another kind, such as a text, is passed over and leaves the default {}.
  if (auto it = j.find("input"); it != j.end() && it->is_object()) b.Input = *it;
  return b;
}

util::Result<ToolResultBlock> toolResultFromJson(const util::Json& j) {
  if (!j.is_object()) return util::fail("tool result: not an object");
  ToolResultBlock b;
  b.ToolUseID = util::jsonStringOr(j, "tool_use_id", "");
  b.Content = util::jsonStringOr(j, "content", "");
  b.IsError = util::jsonBool(j, "is_error").value_or(false);
  return b;
}

util::Result<Message> messageFromJson(const util::Json& j) {
  if (!j.is_object()) return util::fail("message: not an object");
  Message m;
  m.Role = util::jsonStringOr(j, "role", "");
  m.Content = util::jsonStringOr(j, "content", "");
  m.Timestamp = parseTimestamp(util::jsonStringOr(j, "timestamp", ""));
  m.Level_ = util::jsonStringOr(j, "level", "");
  m.Kind = static_cast<MessageKind>(util::jsonInt(j, "kind").value_or(0));
  m.TurnID = util::jsonInt(j, "turn_id").value_or(0);
  m.ToolName = util::jsonStringOr(j, "tool_name", "");
  m.FilePath = util::jsonStringOr(j, "file_path", "");
  m.Aged = util::jsonBool(j, "aged").value_or(false);
  // A bad block is dropped and the message kept: [{"id":"a"}, 5] gives one tool use.
  if (auto it = j.find("tool_uses"); it != j.end() && it->is_array())
    for (auto& b : *it)
      if (auto r = toolUseFromJson(b)) m.ToolUses.push_back(std::move(*r));
  if (auto it = j.find("tool_results"); it != j.end() && it->is_array())
    for (auto& b : *it)
      if (auto r = toolResultFromJson(b)) m.ToolResults.push_back(std::move(*r));
  m.Reasoning = util::jsonStringOr(j, "reasoning", "");
  return m;
}

util::Result<std::vector<Message>> messagesFromJson(const util::Json& j) {
  if (!j.is_array()) return util::fail("messages: not an array");
  std::vector<Message> out;
  for (auto& e : j) {
    auto m = messageFromJson(e);
    // Stricter than the block lists: one element that is not an object fails the whole list, so no
    // turn goes missing unnoticed.
    if (!m) return util::fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

util::OrderedJson toJson(const ContextEntry& e) {
  util::OrderedJson j;
  j["id"] = e.ID;
  j["layer"] = e.Layer;
  j["content"] = e.Content;
  if (!e.Summary.empty()) j["summary"] = e.Summary;
  // Written even when 0, unlike the summary, tags and project.
  j["tokens"] = e.Tokens;
  j["created_at"] = formatTimestamp(e.CreatedAt);
  if (!e.Tags.empty()) j["tags"] = e.Tags;
  if (!e.ProjectID.empty()) j["project_id"] = e.ProjectID;
  return j;
}

util::Result<ContextEntry> contextEntryFromJson(const util::Json& j) {
  if (!j.is_object()) return util::fail("context entry: not an object");
  ContextEntry e;
  e.ID = util::jsonStringOr(j, "id", "");
  e.Layer = util::jsonStringOr(j, "layer", "");
  e.Content = util::jsonStringOr(j, "content", "");
  e.Summary = util::jsonStringOr(j, "summary", "");
  e.Tokens = util::jsonInt(j, "tokens").value_or(0);
  e.CreatedAt = parseTimestamp(util::jsonStringOr(j, "created_at", ""));
  // Elements that are not texts are skipped: ["a", 3, "b"] gives the tags a and b.
  if (auto it = j.find("tags"); it != j.end() && it->is_array())
    for (auto& t : *it)
      if (t.is_string()) e.Tags.push_back(t.get<std::string>());
  e.ProjectID = util::jsonStringOr(j, "project_id", "");
  return e;
}

}  // namespace solvaren::types
