// Classification of a tool call into an action (read, write, execute, delete, network) and its
// target (a path, a command, a URL or a query), as the approval by autonomy level and the
// approval text use it; and the path form the firewall compares. Pure; never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace solvaren::firewall {

using Action = std::string;
inline constexpr std::string_view kActionRead = "read";
inline constexpr std::string_view kActionWrite = "write";
inline constexpr std::string_view kActionExecute = "execute";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionNetwork = "network";

struct Classification {
  Action action;
  std::string target;
};

// name as the model sent it (compared exactly); params an object or null.
Classification ClassifyTool(std::string_view name, const util::Json& params);

// The paths a call names that ClassifyTool leaves out (Delete, Move, Copy, Append, Mkdir,
// BatchWrite, NotebookWrite, GenerateImage: execute with no target), each with the action it is
// judged as (a deletion as delete, everything else as write), read as the call will run (alias
// names and parameter keys mapped); empty for every other call and for paths that are not texts.
std::vector<Classification> NamedPaths(std::string_view name, const util::Json& params);

// Backslashes become slashes, trailing slashes go, and the text is lower-cased:
// C:\Proj\ → c:/proj, "/" → "".
std::string normalizePath(std::string_view s);

}  // namespace solvaren::firewall
