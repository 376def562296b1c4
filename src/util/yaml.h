// The one YAML reader for files a user or a cloned project can carry (skill and subagent
// definitions, RULES.yaml, hooks.yaml, config.yaml). yaml-cpp keeps an alias as a second path to
// the same node, so a document may be cyclic ("default: &a [*a]") or tiny on disk and huge once
// its aliases are walked ("billion laughs"). loadYaml refuses a document whose nesting is deeper
// than a bound or that has more nodes than a bound when every alias is counted as a copy of what
// it names; any walk over an accepted document is therefore bounded too. Nothing here throws.
#pragma once

#include <cstddef>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::util {

struct YamlLimits {
  int maxDepth = 64;          // nested sequences and mappings (the document's top level is 1)
  size_t maxNodes = 100'000;  // nodes after alias expansion, keys included
};

// Errors, without any of the document's text (a settings file may hold a key):
//   "yaml: line L, column C: <reason>" for a syntax error,
//   "yaml: nesting deeper than 64 levels (line L, column C)",
//   "yaml: more than 100000 nodes once aliases are expanded".
// The codes of the two bound errors are InvalidArgument.
Result<YAML::Node> loadYaml(std::string_view text, const YamlLimits& limits = {});

// A node of an accepted document as JSON, with YAML's types kept: a quoted scalar is text, a
// plain one is null, a flag, an integer or a number when it reads as one, and text otherwise.
// Mapping keys are their scalar text.
Json yamlToJson(const YAML::Node& n);

}  // namespace solvaren::util
