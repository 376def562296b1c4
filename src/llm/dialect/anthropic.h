// The "anthropic" dialect (messages), for every model outside the table and every row whose
// dialect is none of the others: bodies carry `messages` with block lists as they are, `system`
// (with a cache mark when the row caches), `stream` and `max_tokens`; answers stream as typed
// "message_*" and "content_block_*" events, one block after another.
#pragma once

#include <string>

#include "llm/dialect/dialect.h"

namespace solvaren::llm::dialect {

// An error ends a plain stream, and so does "message_stop" (with Done). Input tokens count only
// above 0, output tokens in "message_delta" too; the cache counts come with "message_start". The
// answer has ended once a stop reason or "message_stop" came.
class AnthropicDecoder : public Decoder {
 public:
  bool decode(std::string_view payload, EventSink& sink) override;
  void finish(EventSink& sink) override;
  bool ended() const override { return stopped_ || stopMessage_; }

 private:
  void started(const util::Json& j, EventSink& sink);
  void delta(const util::Json& j, EventSink& sink);
  void blockDelta(const util::Json& j, EventSink& sink);

  std::string id_;  // the tool-use block being streamed
  std::string name_;
  std::string args_;
  bool inToolBlock_ = false;
  size_t calls_ = 0;
  bool stopped_ = false;      // a stop reason came
  bool stopMessage_ = false;  // "message_stop" came
};

class Anthropic : public Dialect {
 public:
  std::string_view name() const override { return kDialectAnthropic; }
  util::Json plainBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                       bool stream) const override;
  util::Json blockBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                       bool stream) const override {
    return plainBody(p, system, entries, stream);
  }
  // The last tool carries the cache mark, whatever the row.
  util::Json toolsMember(const std::vector<ToolDef>& tools) const override;
  std::unique_ptr<Decoder> decoder() const override { return std::make_unique<AnthropicDecoder>(); }
  std::string turnError(std::string_view message) const override;
};

}  // namespace solvaren::llm::dialect
