// The "zq_chat_thinking" dialect: the vendor's reasoning model streams its reasoning apart from
// its answer and expects that reasoning back on the assistant messages that carried tool calls.
// Its tool turn has a chat-completions body of its own (tool results as "tool" messages,
// reasoning sent back, no temperature, no cache marks) and keeps the reasoning of the answer;
// its plain requests are chat completions.
#pragma once

#include <string>
#include <vector>

#include "llm/dialect/openai_chat.h"

namespace solvaren::llm::dialect {

// The conversation as chat-completions messages: the system text first (when not empty), tool
// uses with the message's reasoning, one "tool" message per tool result.
util::Json serializeThinkingMessages(const std::string& system, const std::vector<types::Message>& messages);

// The body without "provider", "api_dialect" and "skill" (the caller adds them).
util::Json buildThinkingChatBodyAny(const std::string& system, const std::vector<types::Message>& messages,
                                    bool stream, int maxTokens, const std::string& model,
                                    const std::vector<ToolDef>& tools);

// Per chunk: one Text with the content of its first choice (index 0; the others are not read),
// then Error (which ends the answer) or Usage, then the first choice's Reasoning (its refusal
// words count as its content). The answer has ended once a finish reason came. The stop reason
// is decided at the end: "refusal" when the answer was a refusal, else from the last finish
// reason as stopFromFinishReason reads it, except that none or "stop" is "tool_use" when the
// answer made calls and otherwise "end_turn". Calls without an id get
// "call_zqcode_<index>", calls with empty arguments an empty object.
class ThinkingDecoder : public Decoder {
 public:
  bool decode(std::string_view payload, EventSink& sink) override;
  void finish(EventSink& sink) override;
  bool ended() const override { return !finishReason_.empty(); }

 private:
  ChatChunk chunk_;
  std::string text_;  // the first choice's content in the current chunk
  ToolCallPieces calls_;
  std::string finishReason_;  // the last non-empty one
  bool refused_ = false;      // a choice carried a refusal's words
};

class ZqChatThinking : public OpenAIChat {
 public:
  std::string_view name() const override { return kDialectThinking; }
  util::Json toolTurnFrame(const ToolTurnRequest& req) const override;
  std::unique_ptr<Decoder> decoder() const override { return std::make_unique<ThinkingDecoder>(); }
  std::unique_ptr<Decoder> plainDecoder() const override { return OpenAIChat::decoder(); }
  std::string turnError(std::string_view message) const override;
  bool keepsReasoning() const override { return true; }
};

}  // namespace solvaren::llm::dialect
