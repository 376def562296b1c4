// A fast reader for the chat-completions chunks of the event stream (the dialects
// "openai_chat" and "zq_chat_thinking"): it decodes only the members the client reads, straight
// from the payload text, without building a document. A payload that is not valid JSON, or whose
// members have the wrong kind, is unreadable and the caller skips it. Keys match regardless of
// case; null counts as absent; unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::llm {

struct ChatToolPiece {
  int64_t Index = 0;
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Arguments;
};

struct ChatChoice {
  int64_t Index = 0;
  std::string Content;
  std::string ReasoningContent;
  std::string Refusal;  // the words of a refusal, in place of content
  std::vector<ChatToolPiece> ToolCalls;
  std::string FinishReason;
};

struct ChatChunk {
  std::vector<ChatChoice> Choices;
  bool HasUsage = false;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  bool HasError = false;
  std::string ErrorMessage;
  std::string ErrorCode;  // the error object's "code" (a number as its digits) and "type" (empty when absent)
  std::string ErrorType;
};

// Fills `out` (cleared first); false when the payload is unreadable.
bool parseChatChunk(std::string_view payload, ChatChunk& out);

// What the chunk's error says: its message (or the error given as its words alone), else the code
// or type that names it; "" when the chunk carries no error (none, null, false, {}).
std::string_view chunkErrorText(const ChatChunk& c);
// The chunk error's code, else its type.
std::string_view chunkErrorWord(const ChatChunk& c);

}  // namespace solvaren::llm
