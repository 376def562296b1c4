// Reading the block entries that blockConversation makes ({"type": "text" | "tool_use" |
// "tool_result", ...}), for the dialects that rewrite them into their own shapes.
#pragma once

#include <string>

#include "util/json.h"

namespace solvaren::llm::dialect {

// {"type": "ephemeral"}: the gateway's prompt-cache mark.
util::Json ephemeral();
// A block's "type", or "" when the block is not an object or has none.
std::string blockType(const util::Json& block);
// The texts of a list's text blocks (non-empty texts only), joined by a line feed; *any tells
// whether there was one.
std::string joinedTexts(const util::Json& blocks, bool* any);
// A tool use's input as compact JSON text (<, > and & escaped); "" when it cannot be written.
std::string argumentsText(const util::Json& block);

}  // namespace solvaren::llm::dialect
