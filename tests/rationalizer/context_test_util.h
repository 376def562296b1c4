// Small builders for conversation histories used by the context-management tests.
#pragma once

#include <string>
#include <vector>

#include "types/message.h"

namespace solvaren::rationalizer::testing {

// Turn defaults to 0, the oldest turn these tests use, so a note built without one is already due
// for ageing at turn 5.
inline types::Message msg(std::string role, types::MessageKind kind, std::string content, int64_t turn = 0) {
  types::Message m;
  m.Role = std::move(role);
  m.Kind = kind;
  m.Content = std::move(content);
  m.TurnID = turn;
  return m;
}
inline types::Message systemMsg(std::string c = "system prompt") { return msg("system", types::KindPlain, std::move(c)); }
inline types::Message userMsg(std::string c) { return msg("user", types::KindPlain, std::move(c)); }
inline types::Message textMsg(std::string c) { return msg("assistant", types::KindAssistantText, std::move(c)); }
// A note has the same "user" role as a typed message; only Kind tells them apart.
inline types::Message noteMsg(std::string c, int64_t turn = 0) {
  return msg("user", types::KindSystemInjection, std::move(c), turn);
}
// Puts one call per id into a single message. Id "c0" gets the path "/a/c0.go", so inputs differ
// between calls.
inline types::Message callMsg(std::vector<std::string> ids, std::string content = "(tools executed)",
                              std::string name = "Read") {
  auto m = msg("assistant", types::KindAssistantToolCalls, std::move(content));
  for (auto& id : ids) m.ToolUses.push_back({id, name, util::Json{{"path", "/a/" + id + ".go"}}});
  return m;
}
// Pass the ids given to callMsg to make a matching pair. Content is the same whatever the ids,
// while each ToolResults entry names its own.
inline types::Message resultMsg(std::vector<std::string> ids, std::string content = "Tool results:\n\nOK | [Read] x\n\n") {
  auto m = msg("user", types::KindToolResults, std::move(content));
  for (auto& id : ids) m.ToolResults.push_back({id, "[Read] result of " + id, false});
  return m;
}
// The first message whose text is content; nullptr when none is.
inline const types::Message* findContent(const std::vector<types::Message>& ms, const std::string& content) {
  // The pointer refers into ms, so it must not be used after the vector is changed or destroyed.
  for (auto& m : ms)
    if (m.Content == content) return &m;
  return nullptr;
}
// Comparing these copies shows removals, rewrites and reordering at once, but not changes to Aged,
// ToolUses or ToolResults.
inline std::vector<std::string> contents(const std::vector<types::Message>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(m.Content);
  return out;
}

}  // namespace solvaren::rationalizer::testing
