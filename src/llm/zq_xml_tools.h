// The textual tool-call format of the vendor's own models: the instructions put ahead of the
// system prompt, and the parser that turns the blocks of a finished answer into tool calls.
// One call is "<tool_call>" + {"name":..., "params":{...}} + "</tool_call>"; the parser also
// accepts "arguments"/"input", a tag form, and function-call markup (with or without the
// "｜DSML｜" mark). Everything here is a pure text transformation and never fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/client.h"

namespace solvaren::llm {

// The full instructions, the tool list with schemas, "\n---\n\n", then the system text.
std::string injectXMLToolFormat(std::string_view system, const std::vector<ToolDef>& tools);
// The short fallback hint with the tool names, "\n\n---\n\n", then the system text.
std::string injectXMLToolFormatLite(std::string_view system, const std::vector<ToolDef>& tools);

struct ParsedToolCalls {
  std::vector<types::ToolCall> calls;  // ids "toolu_zq_xml_0", "toolu_zq_xml_1", ...
  std::string text;             // the answer without the blocks
};
ParsedToolCalls parseXMLToolCalls(std::string_view text);

struct InnerCall {
  bool ok = false;
  std::string name;
  util::Json args = util::Json::object();
};
InnerCall parseToolCallInner(std::string_view inner);

// Rewrites function-call markup into tag-form <tool_call> blocks (a parameter's string="true" or
// string="false" mark kept on its element) and removes the wrappers <function_calls> and
// <minimax:tool_call>.
std::string normalizeFunctionCallsBlocks(std::string_view text);
// A JSON object or array when the trimmed text is one, otherwise the text itself.
util::Json coerceJSONValue(std::string_view text);
std::string extractAttr(std::string_view tag, std::string_view attribute);
std::string extractFirstTag(std::string_view text, std::string_view tag);

}  // namespace solvaren::llm
