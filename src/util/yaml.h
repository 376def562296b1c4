// The one YAML reader for files a user or a cloned project can carry (skill and subagent
// definitions, RULES.yaml, hooks.yaml, config.yaml). yaml-cpp keeps an alias as a second path to
// the same node, so a document may be cyclic ("default: &a [*a]") or tiny on disk and huge once
// its aliases are walked ("billion laughs"). loadYaml refuses a document whose nesting is deeper
// than a bound or that has more nodes than a bound when every alias is counted as a copy of what
// it names; any walk over an accepted document is therefore bounded too. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Reads a definition file's fields into a record the way a typed decoder does: a field that is
// missing or plain null leaves its member alone; a field of the wrong kind (a quoted "true" for a
// flag, "12x" for an integer) is an error, collected as "line L: cannot decode <kind> into
// <want>" and decoding goes on. Callers wrap the calls in their own try (yaml-cpp may throw).
struct YamlDecoder {
  std::vector<std::string> errors;

  // Absent, null, or a plain scalar that reads as null (a quoted "" or "null" is text).
  static bool absent(const YAML::Node& n);
  void typeError(const YAML::Node& n, std::string_view want);
  void str(const YAML::Node& m, const char* key, std::string& out);
  // true/yes/on/y and false/no/off/n in any letter case.
  void boolean(const YAML::Node& m, const char* key, bool& out);
  // A decimal integer with an optional sign that fits out.
  void integer(const YAML::Node& m, const char* key, int& out);
  void integer(const YAML::Node& m, const char* key, int64_t& out);
  // A list of texts replaces out; a non-text item is an error and is skipped.
  void list(const YAML::Node& m, const char* key, std::vector<std::string>& out);
  // Whether the field is a mapping (then in out); anything else but absent is an error.
  bool mapping(const YAML::Node& m, const char* key, YAML::Node& out);
};

}  // namespace solvaren::util
