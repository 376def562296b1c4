// The one mapping of a tool call: every name form and parameter alias the ToolSpec table knows
// is mapped onto the registry tool and the keys it reads, each path its ToolSpec declares is
// resolved once (util::resolvePlace) and replaced by the place it names, and the call is
// classified into an action and a target. Whoever judges, shows or runs a call works on this one
// mapped form: the engine's clearing, the firewall, the approval text (approval.h) and the
// registry's own entry point (Registry::Execute), so every caller judges and opens the same place.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::tools {

// What a call does ("read", "write", "execute", "delete", "network") and to what: a path, a
// command, a URL or a query; targetKey is the argument the target was taken from ("" for none or
// a fixed target).
struct CallClass {
  std::string action;
  std::string target;
  std::string targetKey = {};
};

// name as the model sent it (compared exactly), params an object or null: the classification of
// the call it maps to (the registry tool's, read from the mapped arguments); a name its tool's
// record does not classify answers execute with an empty target.
CallClass ClassifyCall(std::string_view name, const util::Json& params);

// One path a call names, as its tool declares it (PathParam): the argument holding it, the
// action it is judged as, the text the model wrote, and the place it names (a final link
// followed unless the entry itself is meant).
struct NamedPlace {
  std::string key;
  std::string action;
  std::string written;
  std::string place;
  bool entry = false;
};

// A call mapped once: the registry tool a name form stands for and the arguments under that
// tool's own keys, each declared path already replaced by its place, so the tool opens exactly
// what was judged.
struct ResolvedCall {
  std::string tool;  // the registry name; the name as sent when no ToolSpec maps it
  util::Json args;   // the call's own parameters when nothing maps them
  CallClass classification;
  std::vector<NamedPlace> places;
};

// Maps name and params and resolves every declared path from base (the workspace folder; the
// working folder when ""). A tool that completes its arguments (ToolSpec::complete) does so
// before its paths are resolved. An error: a required argument missing (its ToolSpec text), an
// argument its tool cannot complete, or a path that cannot be resolved ("<key>: <reason>"), the
// context's error when it ends while a path is judged.
util::Result<ResolvedCall> ResolveCall(std::string_view name, const util::Json& params, std::string_view base,
                                       const util::Context& ctx = util::Context::background());

// Strict confinement: the refusal of the first place of the call that lies outside root (a real
// place, links resolved), naming where it leads; nullopt when every place lies inside.
std::optional<std::string> outsideProject(const ResolvedCall& call, const std::string& root);

// Whether place is root or lies beneath it (both real places, compared as text).
bool placeInside(std::string_view place, std::string_view root);

}  // namespace solvaren::tools
