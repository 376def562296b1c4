/*
 * Builds the tool-turn request of the thinking dialect and decodes its answer, while plain
 * requests keep the inherited chat-completions path. toolTurnFrame settles the system text first,
 * lets buildThinkingChatBodyAny write the messages, then adds the remaining members.
 * ThinkingDecoder passes on text, usage and reasoning as chunks arrive but holds tool-call pieces,
 * the finish reason and the refusal flag until finish, which must run last because it alone sends
 * the calls and the stop event.
 */
#include "llm/dialect/zq_chat_thinking.h"

#include <fmt/format.h>

#include "llm/zq_normalize.h"

namespace solvaren::llm::dialect {

using util::Json;

Json serializeThinkingMessages(const std::string& system, const std::vector<types::Message>& messages) {
  Json out = Json::array();
  if (!system.empty()) out.push_back({{"role", "system"}, {"content", system}});
  for (const types::Message& m : messages) {
    // System messages are skipped wherever they stand, since the system text comes in as its own
    // argument and would otherwise be sent twice.
    if (m.Role == "system") continue;
    if (m.Role == "assistant" && !m.ToolUses.empty()) {
      Json calls = Json::array();
      for (const types::ToolUseBlock& u : m.ToolUses) {
        // The protocol wants arguments as a string holding JSON, not as a nested object, so the
        // input is dumped first.
        calls.push_back({{"id", u.ID},
                         {"type", "function"},
                         {"function", {{"name", u.Name}, {"arguments", util::dumpJsonHtmlSafe(u.Input)}}}});
      }
      Json msg = {{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}};
      if (!m.Reasoning.empty()) msg["reasoning_content"] = m.Reasoning;
      out.push_back(std::move(msg));
      continue;
    }
    if (m.Role == "user" && !m.ToolResults.empty()) {
      for (const types::ToolResultBlock& r : m.ToolResults)
        out.push_back({{"role", "tool"}, {"tool_call_id", r.ToolUseID}, {"content", r.Content}});
      continue;
    }
    out.push_back({{"role", m.Role}, {"content", m.Content}});
  }
  return out;
}

Json buildThinkingChatBodyAny(const std::string& system, const std::vector<types::Message>& messages, bool stream,
                              int maxTokens, const std::string& model, const std::vector<ToolDef>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["stream"] = stream;
  body["stream_options"] = {{"include_usage", true}};
  if (maxTokens > 0) body["max_completion_tokens"] = maxTokens;
  body["messages"] = serializeThinkingMessages(system, messages);
  // An empty list leaves the member out altogether; toolTurnFrame relies on this and sets the
  // member itself.
  if (!tools.empty()) body["tools"] = named(kDialectThinking).toolsMember(tools);
  return body;
}

Json ZqChatThinking::toolTurnFrame(const ToolTurnRequest& req) const {
  // The system text is the first system message that says something; the others are dropped.
  std::string system;
  for (const types::Message& m : req.messages) {
    if (m.Role == "system" && !m.Content.empty()) {
      system = m.Content;
      break;
    }
  }
  const BodyParams& p = req.params;
  // The tool definitions go into the preparation of the system text, and the body below gets a
  // null tools member instead of a list. This has to happen before the body is built, because the
  // text is copied into its first message.
  if (!req.tools.empty()) system = prepareSystemPromptForZQ(p.model, system, req.tools);
  Json body = buildThinkingChatBodyAny(system, req.messages, true, p.maxTokens, p.model, {});
  if (!req.tools.empty()) body["tools"] = nullptr;
  if (p.row) {
    body["provider"] = p.row->Provider;
    body["api_dialect"] = p.row->APIDialect;
  }
  // A one-shot skill rides on this request as on every other dialect's.
  if (!p.skill.is_null()) body["skill"] = p.skill;
  return body;
}

std::string ZqChatThinking::turnError(std::string_view message) const { return fmt::format("zqcode: {}", message); }

// ---------------------------------------------------------------------------------------------

bool ThinkingDecoder::decode(std::string_view payload, EventSink& sink) {
  if (!parseChatChunk(payload, chunk_)) return false;
  // The answer's text is shown before the chunk is folded in, an error chunk's included.
  text_.clear();
  if (chunk_.HasUsage || !chunkErrorText(chunk_).empty()) advanced();
  // The choices are walked twice. This pass gathers the text so that it goes out as one event
  // ahead of any error or usage; the second, which an error chunk never reaches, handles reasoning
  // and calls.
  for (const ChatChoice& c : chunk_.Choices) {
    if (c.Index != 0) continue;
    if (carriesAnswer(c)) advanced();
    text_ += c.Content;
    text_ += c.Refusal;  // a refusal's words are the answer
    if (!c.Refusal.empty()) refused_ = true;
  }
  if (!text_.empty()) sink.on(textEvent(EventKind::Text, text_));
  if (const std::string_view words = chunkErrorText(chunk_); !words.empty()) {
    sink.on(errorEvent(words, chunkErrorWord(chunk_)));
    return true;
  }
  if (chunk_.HasUsage) {
    Usage u;
    u.in = static_cast<int>(chunk_.PromptTokens);
    u.out = static_cast<int>(chunk_.CompletionTokens);
    u.announced = true;
    sink.on(usageEvent(u));
  }
  for (const ChatChoice& c : chunk_.Choices) {
    if (c.Index != 0) continue;
    if (!c.ReasoningContent.empty()) sink.on(textEvent(EventKind::Reasoning, c.ReasoningContent));
    for (const ChatToolPiece& t : c.ToolCalls) calls_.add(t);
    // Noted but not reported yet: whether "stop" means the end of the turn or tool use is known
    // only once all calls are gathered.
    if (!c.FinishReason.empty()) finishReason_ = c.FinishReason;
  }
  return false;
}

void ThinkingDecoder::finish(EventSink& sink) {
  std::vector<types::ToolCall> calls = calls_.calls("call_zqcode_", true);
  for (const types::ToolCall& c : calls) sink.on(callEvent(c));
  // "stop" is treated like a missing reason, so an answer with a named call that ends on "stop"
  // goes by its calls. A reason such as "length" stands even when calls were made.
  const bool open = finishReason_.empty() || finishReason_ == "stop";
  if (refused_) sink.on(stopEvent(kStopRefusal));
  else sink.on(stopEvent(open ? defaultStop(!calls.empty()) : stopFromFinishReason(finishReason_)));
}

}  // namespace solvaren::llm::dialect
