// File-name patterns of the search tools.
//   * matchGlob: the Glob tool's rule. Without "**", a shell-style match in which '*' and '?' also
//     cross "/" (only a backslash would separate names, and backslashes become slashes first);
//     with "**", a translation to a regular expression where "**" crosses folders and '*' does
//     not. GlobMatcher compiles a pattern once for many paths.
//   * globsetRegex: the rules of .gitignore files and of ripgrep's --glob and type globs, as
//     a regular expression over slash-separated paths.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/regex.h"

namespace solvaren::tools::search {

// The regular expression of a shell-style pattern ('*' any run, '?' any one character,
// [...] classes with ranges and '^' negation); none when the pattern is malformed.
std::optional<std::string> shellPatternRegex(std::string_view pattern);

class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);
  // The pattern against the whole path (and, without "**", also its base name).
  bool matches(std::string_view path) const;
  bool valid() const { return re_.has_value(); }

 private:
  bool doubleStar_ = false;
  // "*SUFFIX" and "**/*SUFFIX" with a plain ASCII suffix (no '*', '?', '[' or '/'): the same as
  // the path ending with the suffix, compared without the expression.
  std::optional<std::string> suffix_;
  std::optional<util::Regex> re_;
};

bool matchGlob(std::string_view path, std::string_view pattern);

// The anchored regular expression of a globset pattern ('*' and '?' never cross "/", "**" as a
// whole path element, {a,b} alternatives, [...] classes with '!' or '^', backslash escapes).
util::Result<std::string> globsetRegex(std::string_view glob);

// A globset pattern compiled to match paths byte by byte, so names that are not valid UTF-8
// match like any other.
class ByteGlob {
 public:
  static util::Result<ByteGlob> compile(std::string_view glob);
  bool matches(std::string_view path) const;

 private:
  // Common shapes are compared directly instead of through the expression.
  enum class Shape { Regex, Exact, Name, NameSuffix, Suffix };
  ByteGlob() = default;
  Shape shape_ = Shape::Regex;
  std::string literal_;
  std::shared_ptr<const RE2> re_;
};

}  // namespace solvaren::tools::search
