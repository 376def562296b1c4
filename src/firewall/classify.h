// Classification of a tool call into an action (read, write, execute, delete, network) and its
// target (a path, a command, a URL or a query), as the approval by autonomy level and the
// approval text use it; the one mapping of a call (MapCall) that classification, the firewall,
// the approval text and the run all share; and the path form the firewall compares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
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

// name as the model sent it (compared exactly), params an object or null: the classification of
// the call it maps to (the registry tool's, read from the mapped arguments).
Classification ClassifyTool(std::string_view name, const util::Json& params);

// One path a call names, as its tool declares it (tools::PathParam): the action it is judged
// as, the text the model wrote, and the place it names (util::resolvePlace from the base folder;
// a final link followed unless the entry itself is meant).
struct NamedPlace {
  Action action;
  std::string written;
  std::string place;
  bool entry = false;
};

// A call mapped once, the form in which it is classified, judged, shown and run: the registry
// tool a name form stands for and the arguments under that tool's own keys, each declared path
// already replaced by its place, so the tool opens exactly what was judged.
struct MappedCall {
  std::string tool;  // the registry name; the name as sent when no ToolSpec maps it
  util::Json args;   // the call's own parameters when nothing maps them
  Classification classification;
  std::vector<NamedPlace> places;
};

// Maps name and params (every name form and parameter alias the ToolSpec table knows) and
// resolves every declared path from base (the workspace folder; the working folder when ""). An
// error: a required argument missing (its ToolSpec text) or a path that cannot be resolved
// ("<key>: <reason>").
util::Result<MappedCall> MapCall(std::string_view name, const util::Json& params, std::string_view base);

// Backslashes become slashes, trailing slashes go, and the text is lower-cased:
// C:\Proj\ → c:/proj, "/" → "".
std::string normalizePath(std::string_view s);

}  // namespace solvaren::firewall
