// The "openai_chat" dialect (chat completions): the vendor's fast models speak it, and plain
// requests of the thinking dialect too. Bodies carry `messages` (tool uses as `tool_calls`, tool
// results as "tool" messages), `stream`, `stream_options` and `max_completion_tokens`; answers
// stream as chunks of `choices[].delta` with content, reasoning and tool-call pieces by index.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "llm/chat_chunk.h"
#include "llm/dialect/dialect.h"

namespace solvaren::llm::dialect {

// The native tool calls of a chat-completions answer as their pieces arrive, one per index, kept
// in the order in which each index first appeared.
class ToolCallPieces {
 public:
  // A non-empty id or name replaces the one held; arguments are appended.
  void add(const ChatToolPiece& piece);
  // The calls whose name arrived, in first-sight order. A call without id gets idPrefix and its
  // index; arguments that are not a JSON object become {"_raw": text}, and empty arguments an
  // empty object when emptyIsObject.
  std::vector<types::ToolCall> calls(std::string_view idPrefix, bool emptyIsObject) const;

 private:
  struct Pieces {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::map<int64_t, Pieces> byIndex_;
  std::vector<int64_t> order_;
};

// "length" is "max_tokens", "tool_calls" is "tool_use", "refusal" (a gateway passing another
// family's stop reason on) "refusal", any other finish reason "end_turn".
std::string_view stopFromFinishReason(std::string_view finish);

// Whether a choice carries part of the answer: text, a refusal, reasoning, a piece of a tool call
// or a finish reason.
bool carriesAnswer(const ChatChoice& c);

// Per chunk: Text per choice's content and per choice's refusal (the refusal's words are the
// answer), Reasoning per choice's reasoning, Stop per finish reason (with the chunk's completion
// tokens; "refusal" once the answer was a refusal), then Usage (announced) when the chunk has
// usage. Only the first choice (index 0) is read: the client never asks for more, and a stream
// of several choices interleaves their pieces. An error chunk gives only Error and ends a plain
// stream. At the end: the named calls ("call_zq_<index>" without an id) and, when no finish
// reason came, the default stop reason. The answer has ended once a finish reason came.
class ChatDecoder : public Decoder {
 public:
  bool decode(std::string_view payload, EventSink& sink) override;
  void finish(EventSink& sink) override;
  bool ended() const override { return stopped_; }

 private:
  ChatChunk chunk_;
  ToolCallPieces calls_;
  bool stopped_ = false;
  bool refused_ = false;
};

class OpenAIChat : public Dialect {
 public:
  std::string_view name() const override { return kDialectOpenAIChat; }
  util::Json plainBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                       bool stream) const override;
  util::Json blockBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                       bool stream) const override;
  util::Json toolsMember(const std::vector<ToolDef>& tools) const override;
  std::unique_ptr<Decoder> decoder() const override { return std::make_unique<ChatDecoder>(); }
  std::string turnError(std::string_view message) const override;
};

}  // namespace solvaren::llm::dialect
