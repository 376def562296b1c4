/*
 * Turns conversations into chat-completions request bodies and the streamed chunks of an answer
 * into events. A request with block entries is flattened by blockBody and then handed to
 * plainBody, which writes the messages and limits for both kinds. On the way back, ChatDecoder
 * emits text and reasoning as each chunk arrives but gathers tool-call pieces in ToolCallPieces,
 * so the calls come out in finish, which has to run after the last decode. The stopped and refused
 * flags outlive a chunk: they decide which stop reason is reported and whether finish still has to
 * add one.
 */
#include "llm/dialect/openai_chat.h"

#include <fmt/format.h>

#include "llm/dialect/blocks.h"

namespace solvaren::llm::dialect {

using util::Json;

namespace {

// The chat-completions form of one block entry: an assistant's texts and tool calls in one
// message; a user's tool results as one "tool" message each, then its texts as a user message.
// Block lists of other roles are dropped.
void chatMessages(const Json& entry, Json& out) {
  const Json& content = member(entry, "content");
  std::string role = str(entry, "role");
  // Content that is not a block list, such as plain text, passes through with its entry unchanged,
  // whatever the role.
  if (!content.is_array()) {
    out.push_back(entry);
    return;
  }
  bool any;
  if (role == "assistant") {
    // The flag is not consulted here: the assistant message goes out even without text, since it
    // may exist just to carry calls.
    Json msg = {{"role", "assistant"}, {"content", joinedTexts(content, &any)}};
    Json calls = Json::array();
    for (const Json& b : content) {
      if (blockType(b) != "tool_use") continue;
      calls.push_back({{"id", str(b, "id")},
                       {"type", "function"},
                       {"function", {{"name", str(b, "name")}, {"arguments", argumentsText(b)}}}});
    }
    // The member is left out when there are no calls, because the API rejects an empty tool_calls
    // array.
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    out.push_back(std::move(msg));
  } else if (role == "user") {
    // Chat completions wants tool messages directly after the assistant message whose calls they
    // answer, so the user's own texts must follow them. Two results and a remark become three
    // messages.
    for (const Json& b : content) {
      if (blockType(b) != "tool_result") continue;
      out.push_back({{"role", "tool"}, {"tool_call_id", str(b, "tool_use_id")}, {"content", str(b, "content")}});
    }
    std::string texts = joinedTexts(content, &any);
    if (any) out.push_back({{"role", "user"}, {"content", texts}});
  }
}

}  // namespace

Json OpenAIChat::plainBody(const BodyParams& p, const std::string& system, const Json& entries, bool stream) const {
  Json body = Json::object();
  addCommonMembers(body, p);
  Json msgs = Json::array();
  if (!system.empty()) msgs.push_back({{"role", "system"}, {"content", system}});
  for (const Json& e : entries) msgs.push_back(e);
  body["messages"] = std::move(msgs);
  body["stream"] = stream;
  // The API takes stream_options on streamed requests only; include_usage asks for the token
  // counts that ChatDecoder turns into its Usage event.
  if (stream) body["stream_options"] = {{"include_usage", true}};
  if (p.maxTokens > 0) body["max_completion_tokens"] = p.maxTokens;
  return body;
}

Json OpenAIChat::blockBody(const BodyParams& p, const std::string& system, const Json& entries, bool stream) const {
  Json converted = Json::array();
  for (const Json& e : entries) chatMessages(e, converted);
  return plainBody(p, system, converted, stream);
}

Json OpenAIChat::toolsMember(const std::vector<ToolDef>& tools) const {
  Json list = Json::array();
  for (const ToolDef& t : tools)
    list.push_back({{"type", "function"},
                    {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}}}});
  return list;
}

std::string OpenAIChat::turnError(std::string_view message) const { return fmt::format("zq: {}", message); }

// ---------------------------------------------------------------------------------------------

void ToolCallPieces::add(const ChatToolPiece& piece) {
  // try_emplace leaves an index already seen as it is, so order_ holds each index once: pieces for
  // 1, 0 and 1 again give the order 1, 0.
  auto [it, fresh] = byIndex_.try_emplace(piece.Index);
  if (fresh) order_.push_back(piece.Index);
  if (!piece.ID.empty()) it->second.id = piece.ID;
  if (!piece.Name.empty()) it->second.name = piece.Name;
  // Arguments arrive cut at arbitrary places and are JSON only once joined, so they are not parsed
  // before calls().
  it->second.arguments += piece.Arguments;
}

std::vector<types::ToolCall> ToolCallPieces::calls(std::string_view idPrefix, bool emptyIsObject) const {
  std::vector<types::ToolCall> out;
  for (int64_t idx : order_) {
    const Pieces& p = byIndex_.at(idx);
    if (p.name.empty()) continue;
    Json params = emptyIsObject && p.arguments.empty() ? Json::object() : paramsFromArguments(p.arguments);
    out.push_back({p.id.empty() ? fmt::format("{}{}", idPrefix, idx) : p.id, p.name, std::move(params)});
  }
  return out;
}

bool carriesAnswer(const ChatChoice& c) {
  if (!c.Content.empty() || !c.Refusal.empty() || !c.ReasoningContent.empty() || !c.FinishReason.empty()) return true;
  for (const ChatToolPiece& t : c.ToolCalls)
    if (!t.ID.empty() || !t.Name.empty() || !t.Arguments.empty()) return true;
  return false;
}

std::string_view stopFromFinishReason(std::string_view finish) {
  if (finish == "length") return kStopMaxTokens;
  if (finish == "tool_calls") return kStopToolUse;
  // An answer the content filter withheld is a refusal: asking again meets the same filter.
  if (finish == "refusal" || finish == "content_filter") return kStopRefusal;
  return kStopEndTurn;
}

// A finish reason does not make this return true, because usage can still come in a later chunk
// that has no choices; an error chunk does.
bool ChatDecoder::decode(std::string_view payload, EventSink& sink) {
  if (!parseChatChunk(payload, chunk_)) return false;
  if (const std::string_view words = chunkErrorText(chunk_); !words.empty()) {
    advanced();
    sink.on(errorEvent(words, chunkErrorWord(chunk_)));
    return true;
  }
  if (chunk_.HasUsage) advanced();
  // Without usage in the same chunk the Stop event carries 0 tokens, and the count comes with a
  // later Usage event.
  const int completion = chunk_.HasUsage ? static_cast<int>(chunk_.CompletionTokens) : 0;
  for (const ChatChoice& c : chunk_.Choices) {
    if (c.Index != 0) continue;
    if (carriesAnswer(c)) advanced();
    if (!c.Content.empty()) sink.on(textEvent(EventKind::Text, c.Content));
    if (!c.Refusal.empty()) {
      refused_ = true;
      sink.on(textEvent(EventKind::Text, c.Refusal));
    }
    if (!c.ReasoningContent.empty()) sink.on(textEvent(EventKind::Reasoning, c.ReasoningContent));
    for (const ChatToolPiece& t : c.ToolCalls) calls_.add(t);
    if (!c.FinishReason.empty()) {
      stopped_ = true;
      // A refusal seen in this or an earlier chunk outranks the finish reason, so refusal words
      // followed by "stop" still end as kStopRefusal.
      sink.on(stopEvent(refused_ ? kStopRefusal : stopFromFinishReason(c.FinishReason), completion));
    }
  }
  if (chunk_.HasUsage) {
    Usage u;
    u.in = static_cast<int>(chunk_.PromptTokens);
    u.out = completion;
    u.announced = true;
    sink.on(usageEvent(u));
  }
  return false;
}

void ChatDecoder::finish(EventSink& sink) {
  std::vector<types::ToolCall> calls = calls_.calls("call_zq_", false);
  for (const types::ToolCall& c : calls) sink.on(callEvent(c));
  // A Stop already sent by decode is not repeated; otherwise the default depends on whether a
  // named call was gathered.
  if (!stopped_) sink.on(stopEvent(refused_ ? kStopRefusal : defaultStop(!calls.empty())));
}

}  // namespace solvaren::llm::dialect
