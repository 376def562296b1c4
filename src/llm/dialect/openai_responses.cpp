/*
 * Builds requests whose conversation is a flat list of items rather than messages, and decodes the
 * typed events of the answer. Plain and block bodies both end in responsesBody. ResponsesDecoder
 * holds one function call at a time: an added item opens it, argument deltas fill it and the done
 * event hands it out, so these events have to come in that order. Output text passes through
 * sanitizeOpenAIDelta on its way to the sink. The closing reason is kept in stop_, which finish
 * reports, or works out itself when no closing event came.
 */
#include "llm/dialect/openai_responses.h"

#include <array>

#include "llm/dialect/blocks.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace solvaren::llm::dialect {

using util::Json;

namespace {

// The items of one block entry: an assistant's texts, then a "function_call" per tool use; a
// user's "function_call_output" per tool result, then its texts. Other roles are dropped.
void responsesItems(const Json& entry, Json& out) {
  const Json& content = member(entry, "content");
  std::string role = str(entry, "role");
  if (!content.is_array()) {
    out.push_back(entry);
    return;
  }
  bool any;
  std::string texts = joinedTexts(content, &any);
  if (role == "assistant") {
    // Calls are items of their own here, so an assistant entry without text needs no message: two
    // calls alone give just two function_call items.
    if (any) out.push_back({{"role", "assistant"}, {"content", texts}});
    for (const Json& b : content) {
      if (blockType(b) != "tool_use") continue;
      out.push_back({{"type", "function_call"},
                     {"call_id", str(b, "id")},
                     {"name", str(b, "name")},
                     {"arguments", argumentsText(b)}});
    }
  } else if (role == "user") {
    for (const Json& b : content) {
      if (blockType(b) != "tool_result") continue;
      // The service pairs an output with its call through call_id, so this must be the same id
      // that went out on the function_call item.
      out.push_back({{"type", "function_call_output"}, {"call_id", str(b, "tool_use_id")}, {"output", str(b, "content")}});
    }
    if (any) out.push_back({{"role", "user"}, {"content", texts}});
  }
}

// The system text travels as instructions, apart from the conversation. Both it and the token
// limit are left out rather than sent empty or as zero.
Json responsesBody(const BodyParams& p, const std::string& system, Json input) {
  Json body = Json::object();
  addCommonMembers(body, p);
  body["input"] = std::move(input);
  if (!system.empty()) body["instructions"] = system;
  if (p.maxTokens > 0) body["max_output_tokens"] = p.maxTokens;
  body["reasoning"] = {{"effort", "high"}};
  return body;
}

}  // namespace

Json OpenAIResponses::plainBody(const BodyParams& p, const std::string& system, const Json& entries, bool) const {
  // One entry goes as its text alone.
  if (entries.size() == 1) {
    // A lone entry loses its role and becomes a bare string, or an empty one when its content is
    // not a string. An empty list, or two and more entries, goes as the list itself.
    const Json& only = member(entries[0], "content");
    return responsesBody(p, system, only.is_string() ? only : Json(""));
  }
  return responsesBody(p, system, entries);
}

// The input stays a list even for one entry, since calls and their outputs cannot be expressed as
// a bare string.
Json OpenAIResponses::blockBody(const BodyParams& p, const std::string& system, const Json& entries, bool) const {
  Json items = Json::array();
  for (const Json& e : entries) responsesItems(e, items);
  return responsesBody(p, system, std::move(items));
}

// Name, description and parameters sit at the top level of each tool here, not inside a nested
// "function" object as in chat completions.
Json OpenAIResponses::toolsMember(const std::vector<ToolDef>& tools) const {
  Json list = Json::array();
  for (const ToolDef& t : tools)
    list.push_back({{"type", "function"}, {"name", t.Name}, {"description", t.Description}, {"parameters", t.InputSchema}});
  return list;
}

Json OpenAIResponses::toolTurnFrame(const ToolTurnRequest& req) const {
  // The base class builds the whole frame; what follows reads it for the log and leaves it
  // unchanged. The tool count is taken as 0 when the body has no tools member, whatever the
  // request listed.
  Json body = Dialect::toolTurnFrame(req);
  const Json& input = member(body, "input");
  util::logf("[cloud] OpenAI ChatWithTools: model={} tools={} input_type={} instructions_len={}", req.params.model,
             body.contains("tools") ? req.tools.size() : 0, input.is_string() ? "string" : "array",
             str(body, "instructions").size());
  return body;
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

// ---------------------------------------------------------------------------------------------

namespace {

// The stop reason of a response left incomplete: the limit on its length, or the content filter,
// which is a refusal (the same request meets the same filter).
std::string_view incompleteReason(const Json& response) {
  // Any reason other than "content_filter" counts as the length limit, so kStopMaxTokens is also
  // the answer for a reason not known here.
  return str(member(response, "incomplete_details"), "reason") == "content_filter" ? kStopRefusal : kStopMaxTokens;
}

}  // namespace

bool ResponsesDecoder::decode(std::string_view payload, EventSink& sink) {
  auto doc = readPayload(payload);
  if (!doc || !doc->is_object()) return false;
  const Json& j = *doc;
  const std::string type = str(j, "type");
  const Json& err = member(j, "error");
  // Of the events the service streams, those that carry nothing of the answer: a response
  // queued or in progress, a keep-alive, a delta without text.
  const Json& delta = member(j, "delta");
  // is_string has to be tested before get_ref, which fails on a value of another type. A delta
  // holding an object therefore does not count as progress, while events such as
  // "response.output_item.added" do.
  if (type.ends_with(".delta") ? delta.is_string() && !delta.get_ref<const std::string&>().empty()
                               : type.starts_with("response.") && type != "response.in_progress" &&
                                     type != "response.queued") {
    advanced();
  } else if (type == "error" || !errorText(err).empty()) {
    advanced();
  }
  if (type == "error" || type == "response.failed") {
    // The service's own words: an error event carries them at its top ({"type":"error",
    // "code","message"}) or in its error (an object or the words alone); a failed response in
    // its response's error.
    const Json& inResponse = member(member(j, "response"), "error");
    // The failed response's own error wins when it has words, else the event's error is used. If
    // neither has any, an "error" event is read at its top level just below, and a failed response
    // falls back to the fixed text.
    const Json& e = errorText(inResponse).empty() ? err : inResponse;
    std::string message = errorText(e);
    std::string word = errorWord(e);
    if (message.empty() && type == "error") {
      message = str(j, "message");
      word = errorCode(j);
    }
    sink.on(errorEvent("openai: " + (message.empty() ? std::string("openai request failed") : message), word));
    return false;
  }
  // An error object on an event of another type is reported without leaving the method, so a
  // "response.completed" that carries one still gives its Usage, Stop and Done.
  if (const std::string message = errorText(err); !message.empty())
    sink.on(errorEvent("openai: " + message, errorWord(err)));
  if (type == "response.completed") {
    completed(j, sink);
  } else if (type == "response.incomplete") {
    incomplete(j, sink);
  } else if (type == "response.output_item.added") {
    const Json& item = member(j, "item");
    const std::string itemType = str(item, "type");
    if (itemType == "function_call") {
      // Argument deltas are appended to whichever call was opened last, so the id, the name and
      // the emptied buffer have to be set together here.
      id_ = str(item, "call_id");
      name_ = str(item, "name");
      args_.clear();
    } else if (itemType == "reasoning") {
      // The empty Reasoning event tells the sink that reasoning has begun, although there are no
      // words to show.
      sink.on(textEvent(EventKind::Reasoning, ""));
    }
  } else if (type == "response.output_text.delta") {
    std::string d = sanitizeOpenAIDelta(str(j, "delta"));
    if (!d.empty()) sink.on(textEvent(EventKind::Text, d));
  } else if (type == "response.refusal.delta") {
    // The refusal's words are the answer.
    const std::string d = str(j, "delta");
    // Set before the test for empty text, so that even a refusal delta without words marks the
    // answer as refused.
    refused_ = true;
    if (!d.empty()) sink.on(textEvent(EventKind::Text, d));
  } else if (type == "response.function_call_arguments.delta") {
    args_ += str(j, "delta");
  } else if (type == "response.function_call_arguments.done") {
    // The call is built from the gathered deltas; the done event's own fields are not read. The
    // count kept here later turns the stop reason into tool use.
    types::ToolCall call{id_, name_, paramsFromArguments(args_)};
    args_.clear();
    ++calls_;
    sink.on(callEvent(call));
  }
  return false;  // this dialect reads on to "[DONE]" or the end of the body
}

void ResponsesDecoder::completed(const Json& j, EventSink& sink) {
  const Json& resp = member(j, "response");
  const Json& usage = member(resp, "usage");
  Usage u;
  u.in = intOr(usage, "input_tokens");
  u.out = intOr(usage, "output_tokens");
  u.announced = *u.in > 0;
  sink.on(usageEvent(u));
  // A completed event may still hold a response whose status is "incomplete", so the status is
  // looked at before the refusal flag.
  std::string_view reason = str(resp, "status") == "incomplete" ? incompleteReason(resp)
                            : refused_                              ? kStopRefusal
                                                                    : kStopEndTurn;
  sink.on(stopEvent(reason, *u.out));
  // The Stop event above carries the plain reason, while stop_ is what finish sends later. After
  // two calls and a normal end, the first says kStopEndTurn and the second kStopToolUse.
  stop_ = calls_ > 0 ? kStopToolUse : reason;
  sink.on(doneEvent());
}

void ResponsesDecoder::incomplete(const Json& j, EventSink& sink) {
  const Json& resp = member(j, "response");
  Usage u;
  u.out = intOr(member(resp, "usage"), "output_tokens");
  // Calls already handed out do not change the reason here, unlike in completed: an answer cut
  // short stays cut short.
  stop_ = incompleteReason(resp);
  sink.on(stopEvent(stop_, *u.out));
  sink.on(usageEvent(u));
  sink.on(doneEvent());
}

void ResponsesDecoder::finish(EventSink& sink) {
  // Still empty when the stream ended without a completed or incomplete event; a refusal then
  // outranks any calls made.
  if (stop_.empty()) stop_ = refused_ ? kStopRefusal : defaultStop(calls_ > 0);
  sink.on(stopEvent(stop_));
}

}  // namespace solvaren::llm::dialect
