/*
 * Runs a tool turn in the thinking dialect, from conversation to finished response. The messages
 * become one JSON body, serialised once and posted by each attempt that the retry loop makes.
 * Within an attempt, every event is parsed into a chunk that feeds two consumers: a filter whose
 * output goes to the caller's channel as it arrives, and a turn state that gathers the unfiltered
 * text, reasoning, tool call pieces and usage. The state belongs to a single attempt and is
 * committed to a response only after the stream has been read without error; normalisation follows
 * once the retry loop has accepted a response.
 */
#include "llm/cloud_thinking.h"

#include <fmt/format.h>

#include "llm/cloud_client.h"
#include "llm/cloud_internal.h"
#include "llm/request_body.h"
#include "llm/retry.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
#include "llm/wire_debug.h"
#include "llm/zq_normalize.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::llm {

using util::Json;

thinkingTurnState newThinkingTurnState() { return thinkingTurnState{}; }

// Turns the gathered pieces into a response without changing the state. Calls come out in the
// order their indexes first appeared in the stream, not in numeric order; every index in `order`
// must have an entry in `calls`, since `at` throws otherwise.
ToolResponse thinkingTurnState::commit(const std::string& model) const {
  ToolResponse r;
  r.Model = model;
  r.Text = text;
  r.Reasoning = reasoning;
  r.TokensIn = static_cast<int>(promptTokens);
  r.TokensOut = static_cast<int>(completionTokens);
  for (int64_t idx : order) {
    const thinkingToolCallAccum& a = calls.at(idx);
    // A call that never received a name is dropped, so it also does not count when the stop reason
    // is chosen below.
    if (a.Name.empty()) continue;
    Json params = Json::object();
    if (!a.Arguments.empty()) {
      auto j = util::parseJson(a.Arguments);
      // Arguments are parsed only here, because the fragments need not be valid JSON until joined.
      // Text that fails to parse, or parses to something other than an object, such as `[1,2]`, is
      // kept whole as {"_raw": "[1,2]"}, so the parameters are always an object.
      params = j && j->is_object() ? std::move(*j) : Json{{"_raw", a.Arguments}};
    }
    // A call without an ID gets one from its stream index, so index 2 gives "call_zqcode_2".
    r.ToolCalls.push_back(types::ToolCall{a.ID.empty() ? fmt::format("call_zqcode_{}", idx) : a.ID, a.Name, std::move(params)});
  }
  // The presence of calls decides here: a finish reason of "stop", or none at all, still counts as
  // tool use when at least one named call was gathered.
  if (finishReason.empty() || finishReason == "stop") {
    r.StopReason = r.ToolCalls.empty() ? kStopEndTurn : kStopToolUse;
  } else if (finishReason == "length") {
    r.StopReason = kStopMaxTokens;
  } else if (finishReason == "tool_calls") {
    r.StopReason = kStopToolUse;
  } else {
    r.StopReason = kStopEndTurn;
  }
  return r;
}

// The system prompt comes in separately and goes first; system messages inside the list are
// skipped so that it is not sent twice.
Json serializeThinkingMessages(const std::string& system, const std::vector<types::Message>& messages) {
  Json out = Json::array();
  if (!system.empty()) out.push_back({{"role", "system"}, {"content", system}});
  for (const types::Message& m : messages) {
    if (m.Role == "system") continue;
    if (m.Role == "assistant" && !m.ToolUses.empty()) {
      Json calls = Json::array();
      for (const types::ToolUseBlock& u : m.ToolUses) {
        // `arguments` is a string holding JSON, not a nested object, hence the dump of the input.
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
      // Each result becomes a message of its own, tied to its call by `tool_call_id`: one user
      // message with two results yields two "tool" messages.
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
  // Zero or a negative limit leaves the field out of the body.
  if (maxTokens > 0) body["max_completion_tokens"] = maxTokens;
  body["messages"] = serializeThinkingMessages(system, messages);
  if (!tools.empty()) {
    Json list = Json::array();
    for (const ToolDef& t : tools)
      list.push_back({{"type", "function"},
                      {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}}}});
    body["tools"] = std::move(list);
  }
  return body;
}

// Folds one chunk into the state. An error with a message fails before anything is changed; an
// error without one is passed over.
util::Status foldThinkingChunk(thinkingTurnState& st, const ChatChunk& chunk) {
  if (chunk.HasError && !chunk.ErrorMessage.empty()) return util::fail("zqcode: " + chunk.ErrorMessage);
  if (chunk.HasUsage) {
    // Usage is replaced, not added: reports of 10 and then 25 completion tokens leave 25.
    st.promptTokens = chunk.PromptTokens;
    st.completionTokens = chunk.CompletionTokens;
  }
  for (const ChatChoice& c : chunk.Choices) {
    st.text += c.Content;
    st.reasoning += c.ReasoningContent;
    for (const ChatToolPiece& t : c.ToolCalls) {
      // Pieces of a call are matched by index alone. With index 0, `{"a"` followed by `:1}` joins
      // to `{"a":1}`, while a later piece with an empty ID or name leaves the earlier value
      // standing.
      auto [it, fresh] = st.calls.try_emplace(t.Index);
      if (fresh) st.order.push_back(t.Index);
      if (!t.ID.empty()) it->second.ID = t.ID;
      if (!t.Name.empty()) it->second.Name = t.Name;
      it->second.Arguments += t.Arguments;
    }
    if (!c.FinishReason.empty()) st.finishReason = c.FinishReason;
  }
  return util::ok();
}

util::Status parseThinkingChatSSEEvent(thinkingTurnState& st, std::string_view data) {
  ChatChunk chunk;
  // Data that does not parse as a chunk is ignored and does not end the turn.
  if (!parseChatChunk(data, chunk)) return util::ok();
  return foldThinkingChunk(st, chunk);
}

std::string contentOfChunk(const ChatChunk& chunk) {
  std::string out;
  for (const ChatChoice& c : chunk.Choices) out += c.Content;
  return out;
}

std::string streamContentDeltaFromThinkingEvent(std::string_view data) {
  ChatChunk chunk;
  if (!parseChatChunk(data, chunk)) return "";
  return contentOfChunk(chunk);
}

util::Result<ToolResponse> CloudClient::chatWithToolsThinking(const util::Context& ctx, const ModelSelection& sel,
                                                              const std::vector<types::Message>& messages,
                                                              const std::vector<ToolDef>& tools,
                                                              const std::shared_ptr<util::Channel<std::string>>& out,
                                                              int maxTokens, util::Json skill) {
  std::string system;
  std::vector<types::Message> rest;
  rest.reserve(messages.size());
  for (const types::Message& m : messages) {
    if (m.Role == "system") {
      // The first system message with content wins; later ones are dropped.
      if (system.empty() && !m.Content.empty()) system = m.Content;
      continue;
    }
    rest.push_back(m);
  }
  if (!tools.empty()) system = prepareSystemPromptForZQ(sel.model, system, tools);
  Json body = buildThinkingChatBodyAny(system, rest, true, maxTokens, sel.model, tools);
  if (sel.row) {
    body["provider"] = sel.row->Provider;
    body["api_dialect"] = sel.row->APIDialect;
  }
  // A one-shot skill rides on this request as on every other dialect's.
  if (!skill.is_null()) body["skill"] = std::move(skill);
  // The skill is already in the body at this point, so a retry sends it again although it was
  // taken for one request.
  std::string text = util::dumpJsonHtmlSafe(body);

  RetrySpec spec;
  spec.tag = "[cloud/zqcode]";
  spec.attempt = [&](int) { return chatWithToolsThinkingOnce(ctx, sel, text, out); };
  // Reasoning alone is enough for a response not to count as empty.
  spec.isEmpty = [](const ToolResponse& r) { return r.Text.empty() && r.Reasoning.empty() && r.ToolCalls.empty(); };
  spec.emptyLogLine = [&](int attempt, const ToolResponse& r) {
    return fmt::format("[cloud/zqcode] empty response attempt {}/{} (model={} stop={} in={} out={})", attempt,
                       kMaxAttempts, sel.model, r.StopReason, r.TokensIn, r.TokensOut);
  };
  auto result = retryToolTurn(ctx, clock(), spec);
  if (!result) return result;
  NormalizeToolResponse(sel.model, &*result);
  wireLogFinal(sel.model, &*result);
  return result;
}

util::Result<ToolResponse> CloudClient::chatWithToolsThinkingOnce(
    const util::Context& ctx, const ModelSelection& sel, const std::string& body,
    const std::shared_ptr<util::Channel<std::string>>& out) {
  std::string url = baseFor(sel) + "/v2/chat/stream";
  auto opened = util::httpOpen(ctx, detail::gatewayRequest(url, apiKey_, body, true));
  if (!opened) {
    // Checked first so that a cancelled turn reports the context's error, not a transport failure.
    if (ctx.done()) return util::fail(detail::contextError(ctx));
    return util::fail(util::wrap("zqcode request failed", opened.error()));
  }
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status == 401) {
    resp->close();
    return util::fail(detail::invalidKeyText());
  }
  if (status != 200) {
    std::string text = detail::readErrorBody(ctx, *resp);
    util::logf("[cloud/zqcode] HTTP error: status={} body={}", status, truncateLog(text, 500));
    return util::fail(fmt::format("cloud error ({}): {}", status, text));
  }

  thinkingTurnState state = newThinkingTurnState();
  streamFilter filter;
  wireLogRequest(sel.model, kDialectThinking, body, "", -1);
  // The reader takes over the response here, so `resp` must not be used afterwards. It starts with
  // the first idle limit; the one for later data is handed to the line loop.
  IdleTimeoutReader reader(httpBody(std::move(resp), url), timings().ThinkingFirstIdle);
  ChatChunk chunk;
  int seq = 0;
  auto onData = [&](std::string_view data, std::string_view line) -> util::Status {
    wireLogRawDelta(sel.model, ++seq, line);
    // One reading of the event serves both the streamed text and the turn state.
    if (!parseChatChunk(data, chunk)) return util::ok();
    std::string shown = filter.Push(contentOfChunk(chunk));
    if (!shown.empty())
      if (auto s = detail::sendText(ctx, out, std::move(shown)); !s) return s;
    return foldThinkingChunk(state, chunk);
  };
  if (auto s = detail::readToolTurnLines(ctx, reader, timings().ThinkingNextIdle, sel.model, onData); !s)
    return util::fail(s.error());
  // The filter may still hold back text when the stream ends; without this flush the caller would
  // miss the tail.
  std::string rest = filter.Flush();
  if (!rest.empty())
    if (auto s = detail::sendText(ctx, out, std::move(rest)); !s) return util::fail(s.error());
  return state.commit(sel.model);
}

}  // namespace solvaren::llm
