// The "zq_chat_thinking" dialect: the model streams its reasoning apart from its answer and
// expects that reasoning back on the assistant messages that carried tool calls. Its tool turn
// builds its own chat-completions body, runs its own retries and reads its own stream; the
// reasoning is collected into ToolResponse::Reasoning and never streamed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_chunk.h"
#include "llm/client.h"

namespace solvaren::llm {

struct thinkingToolCallAccum {
  std::string ID;
  std::string Name;
  std::string Arguments;
};

// The answer of one attempt as it accumulates.
struct thinkingTurnState {
  std::string text;
  std::string reasoning;
  std::map<int64_t, thinkingToolCallAccum> calls;
  std::vector<int64_t> order;  // call indices in order of first appearance
  std::string finishReason;    // the last non-empty one
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;

  ToolResponse commit(const std::string& model) const;
};

thinkingTurnState newThinkingTurnState();

// The conversation as chat-completions messages: the system text first (when not empty), tool
// uses with the message's reasoning, one "tool" message per tool result.
util::Json serializeThinkingMessages(const std::string& system, const std::vector<types::Message>& messages);

// The body without "provider" and "api_dialect" (the caller adds them).
util::Json buildThinkingChatBodyAny(const std::string& system, const std::vector<types::Message>& messages,
                                    bool stream, int maxTokens, const std::string& model,
                                    const std::vector<ToolDef>& tools);

// Folds one event into the state; "zqcode: <message>" for an event that carries an error.
// Unreadable data changes nothing.
util::Status parseThinkingChatSSEEvent(thinkingTurnState& state, std::string_view data);
util::Status foldThinkingChunk(thinkingTurnState& state, const ChatChunk& chunk);

// The answer-text pieces of one event (reasoning and tool-call pieces excluded).
std::string streamContentDeltaFromThinkingEvent(std::string_view data);
std::string contentOfChunk(const ChatChunk& chunk);

}  // namespace solvaren::llm
