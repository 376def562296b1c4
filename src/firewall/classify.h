// Classification of a tool call into an action (read, write, execute, delete, network) and its
// target (a path, a command, a URL or a query), as the approval by autonomy level and the
// approval text use it, and the path form the firewall compares. The mapping and the
// classification themselves belong to the tools' records (tools/resolve_call.h): the firewall
// judges the call that mapping produces.
#pragma once

#include <string>
#include <string_view>

#include "tools/resolve_call.h"
#include "util/json.h"

namespace solvaren::firewall {

using Action = std::string;
inline constexpr std::string_view kActionRead = "read";
inline constexpr std::string_view kActionWrite = "write";
inline constexpr std::string_view kActionExecute = "execute";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionNetwork = "network";

using Classification = tools::CallClass;

// name as the model sent it (compared exactly), params an object or null: the classification of
// the call it maps to (tools::ClassifyCall).
Classification ClassifyTool(std::string_view name, const util::Json& params);

// Backslashes become slashes, trailing slashes go, and the text is lower-cased:
// C:\Proj\ → c:/proj, "/" → "".
std::string normalizePath(std::string_view s);

}  // namespace solvaren::firewall
