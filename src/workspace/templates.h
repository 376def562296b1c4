// The texts written into a new project folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvaren::workspace::templates {

// (path relative to .solvaren, text) of the seven files of the default project folder.
const std::vector<std::pair<std::string, std::string>>& defaultFiles();
inline constexpr std::string_view kGitignore = "cache/\n*.bak\n";

std::string initProjectMD(std::string_view name);
std::string initRulesYAML(std::string_view name);
std::string initMemoryMD();

}  // namespace solvaren::workspace::templates
