// The pure pieces of the project analysis: what the scan concludes from the list of files, what
// the key files say, and the four generated project files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {

std::string detectLanguage(const std::vector<std::string>& files);
std::string detectPackageManager(const std::vector<std::string>& files);
std::string detectFramework(const std::vector<std::string>& files, std::string_view language);
std::map<std::string, std::string> mapStructure(const std::vector<std::string>& files);

void analyzeFile(std::string_view name, std::string_view content, Discoveries& d);

std::string generateProjectMD(const Discoveries& d);
std::string generateRulesYAML(const Discoveries& d);
// date: the local date as YYYY-MM-DD.
std::string generateMemoryMD(const Discoveries& d, std::string_view date);
std::string generateTodoMD(const Discoveries& d);

util::OrderedJson initStateToJson(const InitState& s);
util::Result<InitState> initStateFromJson(std::string_view text);

}  // namespace solvaren::workspace
