// The usage guides of the tools that have one (Markdown, for the system prompt). A tool with a
// guide implements PromptProvider by returning toolGuide(Name()).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace solvaren::tools {

// The guide of a tool name, or "" when it has none. Execute's guide carries one more paragraph
// while the strict_mode feature switch is on.
std::string toolGuide(std::string_view name);
// The names that have a guide, in the order the guides are listed.
const std::vector<std::string>& guidedToolNames();

}  // namespace solvaren::tools
