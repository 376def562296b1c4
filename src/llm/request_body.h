// What the request bodies of every dialect share: the conversion of the conversation into
// entries, the common members, the cache breakpoint; and the plain and block builders, which
// hand the body to the model's dialect (llm/dialect/). Builders never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace solvaren::llm {

inline constexpr const char* kDialectOpenAIChat = "openai_chat";
inline constexpr const char* kDialectOpenAIResponses = "openai_responses";
inline constexpr const char* kDialectThinking = "zq_chat_thinking";
inline constexpr const char* kDialectAnthropic = "anthropic";

// The dialect a row's body and stream are written in: its APIDialect when it names one of the
// three known dialects, otherwise (and outside the table) "anthropic".
std::string bodyDialect(const ModelDef* row);
// The dialect's name for the wire log: the row's APIDialect, or "anthropic" when empty.
std::string dialectName(const ModelDef* row);

// The system text and the entries of a request.
struct Conversation {
  std::string system;
  util::Json entries = util::Json::array();  // {"role", "content": text or list of blocks}
};

// The conversation as it may leave for the model: the program's keys marked (util::redactSecrets)
// in every text its messages carry. Tool results arrive marked by the registry; this covers what
// reaches the model another way: the system text built from project files (which a command may
// have filled from config.yaml), a file the user added, an earlier answer, a text to summarise.
// Every request of the client is built from it.
std::vector<types::Message> markedConversation(const std::vector<types::Message>& messages);

// Plain entries (Chat, ChatStream): the last system message sets the system text; every other
// message becomes {role, content text}.
Conversation plainConversation(const std::vector<types::Message>& messages);
// Block entries (ChatWithTools): tool uses and tool results as blocks, same-role neighbours merged.
Conversation blockConversation(const std::vector<types::Message>& messages);
// Marks the entry third from the end for the gateway's prompt cache (at least 4 entries).
void addCacheBreakpoint(util::Json& entries);

// What every body shares besides the entries.
struct BodyParams {
  std::string model;              // the identifier sent
  const ModelDef* row = nullptr;  // the table row, or nullptr
  int maxTokens = 0;              // sent only when above 0
  double temperature = 0;         // sent only when above 0 and the dialect allows it
  util::Json skill;               // the one-shot skill object, or null
};

// model, provider and api_dialect (with a row), skill (when one is given), temperature (above 0,
// and for a row only outside "openai_chat" and "zq_chat_thinking").
void addCommonMembers(util::Json& body, const BodyParams& p);

// The body of the row's dialect from plain entries (Chat, ChatStream) or block entries.
util::Json buildRequestBody(const BodyParams& p, const std::string& system, const util::Json& entries, bool stream);
util::Json buildRequestBodyAny(const BodyParams& p, const std::string& system, const util::Json& entries,
                               bool stream);
// Adds the `tools` member in the dialect's form (no member for an empty list).
void addToolsMember(util::Json& body, const std::string& dialect, const std::vector<ToolDef>& tools);

}  // namespace solvaren::llm
