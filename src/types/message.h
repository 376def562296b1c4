// The conversation record shared by the engine, the model client, subagents and the console:
// one Message per entry, with the model's tool calls and their answers as blocks.
// JSON keys are the snake-case field names; empty optional fields are left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/gofmt.h"
#include "util/json.h"

namespace solvaren::types {

// The task level, which selects a block of the system prompt.
using Level = std::string;
inline constexpr const char* kLevelDefault = "default";
inline constexpr const char* kLevelRoutine = "routine";
inline constexpr const char* kLevelArchitecture = "architecture";
inline constexpr const char* kLevelPlatform = "platform";

enum class Phase : int { Execute = 0, Plan = 1, Ask = 2 };
enum class AutonomyLevel : int { Low = 0, Medium = 1, High = 2 };

enum MessageKind : int {
  KindPlain = 0,
  KindAssistantText = 1,
  KindAssistantToolCalls = 2,
  KindToolResults = 3,
  KindSystemInjection = 4,
};

struct ToolUseBlock {
  std::string ID;
  std::string Name;
  util::Json Input = util::Json::object();  // map from text to any JSON value
};

struct ToolResultBlock {
  std::string ToolUseID;
  std::string Content;
  bool IsError = false;
};

struct Message {
  std::string Role;  // "system", "user", "assistant"
  std::string Content;
  util::WallTime Timestamp{};
  Level Level_;  // "level"; empty when unset
  MessageKind Kind = KindPlain;
  int64_t TurnID = 0;
  std::string ToolName;
  std::string FilePath;
  bool Aged = false;
  std::vector<ToolUseBlock> ToolUses;
  std::vector<ToolResultBlock> ToolResults;
  std::string Reasoning;
};

// The content of an assistant message whose tool calls came without text of their own.
inline constexpr std::string_view kToolsExecuted = "(tools executed)";

util::OrderedJson toJson(const ToolUseBlock& b);
util::OrderedJson toJson(const ToolResultBlock& b);
util::OrderedJson toJson(const Message& m);
util::OrderedJson toJson(const std::vector<Message>& ms);

// Lenient readers: unknown keys are ignored, wrong kinds count as absent; an error only when
// the value is not an object (or array).
util::Result<ToolUseBlock> toolUseFromJson(const util::Json& j);
util::Result<ToolResultBlock> toolResultFromJson(const util::Json& j);
util::Result<Message> messageFromJson(const util::Json& j);
util::Result<std::vector<Message>> messagesFromJson(const util::Json& j);

// Time stamps as RFC 3339 with up to nine fractional digits; the zero time is
// "0001-01-01T00:00:00Z".
std::string formatTimestamp(util::WallTime t);
util::WallTime parseTimestamp(const std::string& s);  // zero time when malformed
inline bool isZeroTime(util::WallTime t) { return t == util::WallTime{}; }

}  // namespace solvaren::types
