#include "llm/dialect/anthropic.h"

#include "llm/dialect/blocks.h"

namespace solvaren::llm::dialect {

using util::Json;

Json Anthropic::plainBody(const BodyParams& p, const std::string& system, const Json& entries, bool stream) const {
  Json body = Json::object();
  addCommonMembers(body, p);
  body["messages"] = entries;
  body["stream"] = stream;
  if (p.maxTokens > 0) body["max_tokens"] = p.maxTokens;
  if (!system.empty()) {
    if (p.row && p.row->CachingDialect == "anthropic")
      body["system"] = Json::array({{{"type", "text"}, {"text", system}, {"cache_control", ephemeral()}}});
    else
      body["system"] = system;
  }
  return body;
}

Json Anthropic::toolsMember(const std::vector<ToolDef>& tools) const {
  Json list = Json::array();
  for (const ToolDef& t : tools)
    list.push_back({{"name", t.Name}, {"description", t.Description}, {"input_schema", t.InputSchema}});
  if (!list.empty()) list.back()["cache_control"] = ephemeral();
  return list;
}

std::string Anthropic::turnError(std::string_view message) const { return "stream error: " + std::string(message); }

// ---------------------------------------------------------------------------------------------

bool AnthropicDecoder::decode(std::string_view payload, EventSink& sink) {
  auto doc = readPayload(payload);
  if (!doc || !doc->is_object()) return false;
  const Json& j = *doc;
  const Json& error = member(j, "error");
  if (const std::string msg = errorText(error); !msg.empty()) {
    advanced();
    sink.on(errorEvent(msg, errorWord(error)));
    return true;
  }
  const std::string type = str(j, "type");
  // A ping, or an event of a type not read here, carries nothing of the answer.
  if (type == "message_start" || type == "message_delta" || type == "content_block_start" ||
      type == "content_block_stop" || type == "message_stop")
    advanced();
  if (type == "message_start") {
    started(j, sink);
  } else if (type == "message_delta") {
    delta(j, sink);
  } else if (type == "content_block_start") {
    const Json& block = member(j, "content_block");
    if (str(block, "type") == "tool_use") {
      id_ = str(block, "id");
      name_ = str(block, "name");
      args_.clear();
      inToolBlock_ = true;
    }
  } else if (type == "content_block_delta") {
    blockDelta(j, sink);
  } else if (type == "content_block_stop") {
    if (inToolBlock_) {
      types::ToolCall call{id_, name_, paramsFromArguments(args_)};
      args_.clear();
      ++calls_;
      sink.on(callEvent(call));
    }
    inToolBlock_ = false;
  } else if (type == "message_stop") {
    stopMessage_ = true;
    sink.on(doneEvent());
    return true;
  }
  return false;
}

void AnthropicDecoder::started(const Json& j, EventSink& sink) {
  const Json& usage = member(member(j, "message"), "usage");
  const int in = intOr(usage, "input_tokens");
  Usage u;
  if (in > 0) u.in = in;
  u.cacheRead = intOr(usage, "cache_read_input_tokens");
  u.cacheCreation = intOr(usage, "cache_creation_input_tokens");
  u.announced = in > 0;
  sink.on(usageEvent(u));
}

void AnthropicDecoder::delta(const Json& j, EventSink& sink) {
  const std::string reason = str(member(j, "delta"), "stop_reason");
  const Json& usage = member(j, "usage");
  const int out = intOr(usage, "output_tokens");
  if (!reason.empty()) {
    stopped_ = true;
    sink.on(stopEvent(reason, out));
  }
  // The closing counts are the whole answer's: the input ones too where the service gives them
  // here (some gateways give them only here); those it leaves out keep what message_start said.
  Usage u;
  if (out > 0) u.out = out;
  if (const int in = intOr(usage, "input_tokens"); in > 0) {
    u.in = in;
    u.announced = true;
  }
  if (const int read = intOr(usage, "cache_read_input_tokens"); read > 0) u.cacheRead = read;
  if (const int made = intOr(usage, "cache_creation_input_tokens"); made > 0) u.cacheCreation = made;
  if (u.out || u.in || u.cacheRead || u.cacheCreation) sink.on(usageEvent(u));
}

namespace {

// Whether j's member key is a text that is not empty (read in place).
bool hasText(const Json& j, const char* key) {
  const Json& m = member(j, key);
  return m.is_string() && !m.get_ref<const std::string&>().empty();
}

}  // namespace

void AnthropicDecoder::blockDelta(const Json& j, EventSink& sink) {
  const Json& d = member(j, "delta");
  const std::string type = str(d, "type");
  const std::string text = str(d, "text");
  const std::string args = str(d, "partial_json");
  // Thinking and its signature are not read, but are part of the answer as it comes.
  if (!text.empty() || !args.empty() || hasText(d, "thinking") || hasText(d, "signature")) advanced();
  // A text of another delta type is no part of the answer's text.
  if (!text.empty()) sink.on(textEvent(type == "text_delta" ? EventKind::Text : EventKind::LooseText, text));
  if (type == "input_json_delta") args_ += args;
}

void AnthropicDecoder::finish(EventSink& sink) {
  if (!stopped_) sink.on(stopEvent(defaultStop(calls_ > 0)));
}

}  // namespace solvaren::llm::dialect
