/*
 * Parses YAML text into a node tree of bounded size and reads such trees as JSON or as typed
 * fields. loadYaml runs Walk over the parsed tree before handing it out, so the recursion in
 * toJson ends on a document with alias cycles or heavy aliasing refused beforehand. The decoder's
 * methods look up one key each and share only the errors list, where a wrong kind is noted while
 * decoding goes on. yaml-cpp's exceptions are caught in loadYaml and yamlToJson, but pass through
 * the decoder to its caller.
 */
#include "util/yaml.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/strings.h"

namespace solvaren::util {

namespace {

// yaml-cpp counts lines and columns from 0, people from 1. A null mark gives empty text, which the
// callers test to leave the place out of their message.
std::string where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}", m.line + 1, m.column + 1);
}

// The parser's reason without any quoted input it may append ("unknown escape character: x").
std::string reasonOnly(const std::string& msg) {
  auto p = msg.find(": ");
  std::string r = p == std::string::npos ? msg : msg.substr(0, p);
  return r.empty() ? "malformed document" : r;
}

// Counts the nodes of a document as a walk that follows every alias meets them, stopping at the
// first bound it crosses. yaml-cpp gives a node no identity to remember, so a node reached twice
// is counted twice: that is the size of the document once its aliases are expanded, and the
// walk never runs longer than the node bound allows.
struct Walk {
  // Held by reference: the limits must outlive the walk.
  const YamlLimits& limits;
  size_t nodes = 0;
  // Set on each path where visit itself finds a crossed bound, so after a false result it can be
  // dereferenced.
  std::optional<Error> error;

  // depth is the number of sequences and mappings around n, 0 for the root. The first false ends
  // the whole walk.
  bool visit(const YAML::Node& n, int depth) {
    // Counted before the kind is looked at, so scalars and keys count too: "{a: 1}" is three
    // nodes, the mapping, its key and its value.
    if (++nodes > limits.maxNodes) {
      error = Error(fmt::format("yaml: more than {} nodes once aliases are expanded", limits.maxNodes),
                    ErrorCode::InvalidArgument);
      return false;
    }
    if (!n.IsSequence() && !n.IsMap()) return true;
    // With maxDepth 64 a collection at depth 63 is level 64 and passes; one at depth 64 is
    // refused. A cycle such as "&a [*a]" adds a level at each turn and so ends here.
    if (depth + 1 > limits.maxDepth) {
      std::string at = where(n.Mark());
      error = Error(fmt::format("yaml: nesting deeper than {} levels{}", limits.maxDepth, at.empty() ? "" : " (" + at + ")"),
                    ErrorCode::InvalidArgument);
      return false;
    }
    if (n.IsSequence()) {
      for (const auto& item : n)
        if (!visit(item, depth + 1)) return false;
      return true;
    }
    // A YAML key may itself be a collection, so keys are walked like values.
    for (const auto& kv : n) {
      if (!visit(kv.first, depth + 1) || !visit(kv.second, depth + 1)) return false;
    }
    return true;
  }
};

Json toJson(const YAML::Node& n, int depth) {
  // The undefined test comes first because yaml-cpp throws when an invalid node is asked for its
  // type.
  if (!n || n.IsNull()) return nullptr;
  // Only reached for a node that did not come from loadYaml: stop rather than recurse on.
  if (depth > kMaxJsonDepth) return nullptr;
  if (n.IsSequence()) {
    Json a = Json::array();
    for (const auto& item : n) a.push_back(toJson(item, depth + 1));
    return a;
  }
  if (n.IsMap()) {
    Json o = Json::object();
    for (const auto& kv : n) o[kv.first.IsScalar() ? kv.first.Scalar() : std::string()] = toJson(kv.second, depth + 1);
    return o;
  }
  const std::string& s = n.Scalar();
  // Must precede the word and number tests: a quoted "12" or "true" stays text.
  if (n.Tag() == "!") return s;  // quoted
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s.empty()) return s;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  // The number counts only when it takes up the whole text: "12x" stops at the x and ends as text,
  // "1.5" stops at the point and is tried as a double. An integer too big for 64 bits fails here
  // and becomes a double below.
  if (ec == std::errc() && p == s.data() + s.size()) return i;
  double d = 0;
  auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars also reads "inf" and "nan"; JSON has no such numbers, so they stay text.
  if (ec2 == std::errc() && p2 == s.data() + s.size() && std::isfinite(d)) return d;
  return s;
}

}  // namespace

Result<YAML::Node> loadYaml(std::string_view text, const YamlLimits& limits) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::string at = where(e.mark);
    return fail(fmt::format("yaml: {}{}", at.empty() ? "" : at + ": ", reasonOnly(e.msg)));
  } catch (const std::exception&) {
    return fail("yaml: malformed document");
  }
  try {
    Walk w{limits, 0, std::nullopt};
    // Walking the nodes can throw as well, hence the second try.
    if (!w.visit(root, 0)) return fail(*w.error);
  } catch (const std::exception&) {
    return fail("yaml: malformed document");
  }
  return root;
}

// An exception gives null for the whole node, never a half-built value.
Json yamlToJson(const YAML::Node& n) {
  try {
    return toJson(n, 0);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool YamlDecoder::absent(const YAML::Node& n) {
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() == "!") return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

void YamlDecoder::typeError(const YAML::Node& n, std::string_view want) {
  errors.push_back(fmt::format("line {}: cannot decode {} into {}", n.Mark().line + 1,
                               n.IsSequence() ? "a sequence" : n.IsMap() ? "a mapping" : "a scalar", want));
}

// Quoting makes no difference here: a plain 12 is taken as the text "12".
void YamlDecoder::str(const YAML::Node& m, const char* key, std::string& out) {
  YAML::Node n = m[key];
  if (absent(n)) return;
  if (!n.IsScalar()) return typeError(n, "text");
  out = n.Scalar();
}

void YamlDecoder::boolean(const YAML::Node& m, const char* key, bool& out) {
  YAML::Node n = m[key];
  if (absent(n)) return;
  if (!n.IsScalar() || n.Tag() == "!") return typeError(n, "a flag");
  const std::string v = asciiLower(n.Scalar());
  if (v == "true" || v == "yes" || v == "on" || v == "y") out = true;
  else if (v == "false" || v == "no" || v == "off" || v == "n") out = false;
  else typeError(n, "a flag");
}

namespace {

// One body for both widths: from_chars checks the range of T, so 3000000000 is an error for a
// 32-bit int and fits an int64_t.
template <typename T>
void decodeInteger(YamlDecoder& d, const YAML::Node& m, const char* key, T& out) {
  YAML::Node n = m[key];
  if (YamlDecoder::absent(n)) return;
  if (!n.IsScalar() || n.Tag() == "!") return d.typeError(n, "an integer");
  std::string_view s = n.Scalar();
  // from_chars takes a minus sign but no plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  // Parsed into a local, so out keeps its value unless the whole text is accepted.
  T v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return d.typeError(n, "an integer");
  out = v;
}

}  // namespace

void YamlDecoder::integer(const YAML::Node& m, const char* key, int& out) { decodeInteger(*this, m, key, out); }
void YamlDecoder::integer(const YAML::Node& m, const char* key, int64_t& out) { decodeInteger(*this, m, key, out); }

void YamlDecoder::list(const YAML::Node& m, const char* key, std::vector<std::string>& out) {
  YAML::Node n = m[key];
  if (absent(n)) return;
  if (!n.IsSequence()) return typeError(n, "a list of text");
  // Cleared only once the field is known to be a list: "[]" empties a default, a missing field
  // keeps it. "[a, [b], c]" gives a and c, with one error.
  out.clear();
  for (const auto& item : n) {
    if (!item.IsScalar()) {
      typeError(item, "text");
      continue;
    }
    out.push_back(item.Scalar());
  }
}

// False covers both an absent field and one of the wrong kind; only the second adds an error.
bool YamlDecoder::mapping(const YAML::Node& m, const char* key, YAML::Node& out) {
  YAML::Node n = m[key];
  if (absent(n)) return false;
  if (!n.IsMap()) {
    typeError(n, "a mapping");
    return false;
  }
  out = n;
  return true;
}

}  // namespace solvaren::util
