// The "openai_responses" dialect: bodies carry `input` (a text or a list of items, tool uses as
// "function_call" items and results as "function_call_output"), `instructions`,
// `max_output_tokens` and a high reasoning effort, and no `stream` member; answers stream as typed
// "response.*" events. Text deltas holding a leaked tool artefact are dropped.
#pragma once

#include <string>
#include <string_view>

#include "llm/dialect/dialect.h"

namespace solvaren::llm::dialect {

// The text, or empty text when it holds a leaked tool artefact (logged).
std::string sanitizeOpenAIDelta(std::string_view text);

// Errors ("openai: <message>" with the service's own words: an "error" event's message, a failed
// response's error, an error object's; "openai request failed" when none is given) fail a tool
// turn but never end a plain stream; a refusal's words are the answer's text and make the stop
// reason "refusal"; "response.completed" and
// "response.incomplete" give their usage, Stop and Done. A tool turn's stop reason becomes
// "tool_use" when the answer had made calls by its completion.
class ResponsesDecoder : public Decoder {
 public:
  bool decode(std::string_view payload, EventSink& sink) override;
  void finish(EventSink& sink) override;
  // Once the response completed or was left incomplete.
  bool ended() const override { return !stop_.empty(); }

 private:
  void completed(const util::Json& j, EventSink& sink);
  void incomplete(const util::Json& j, EventSink& sink);

  std::string id_;    // the call being streamed
  std::string name_;
  std::string args_;
  size_t calls_ = 0;  // calls handed out so far
  std::string stop_;  // the tool turn's stop reason, once the answer completed
  bool refused_ = false;  // the answer is a refusal ("response.refusal.delta")
};

class OpenAIResponses : public Dialect {
 public:
  std::string_view name() const override { return kDialectOpenAIResponses; }
  util::Json plainBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                       bool stream) const override;
  util::Json blockBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                       bool stream) const override;
  util::Json toolsMember(const std::vector<ToolDef>& tools) const override;
  // Also logs "[cloud] OpenAI ChatWithTools: ..." with the tools sent, the input's kind and the
  // instructions' length.
  util::Json toolTurnFrame(const ToolTurnRequest& req) const override;
  std::unique_ptr<Decoder> decoder() const override { return std::make_unique<ResponsesDecoder>(); }
  std::string turnError(std::string_view message) const override { return std::string(message); }
};

}  // namespace solvaren::llm::dialect
