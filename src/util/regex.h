// Regular expressions (RE2 syntax, linear time). Compile once, reuse; a bad pattern is an
// error value, never an exception or a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "util/error.h"

namespace solvaren::util {

class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern, bool caseInsensitive = false);
  // For patterns written in the code: a bad one aborts at start-up.
  static Regex must(std::string_view pattern, bool caseInsensitive = false);

  bool matches(std::string_view text) const;  // anywhere in text
  bool fullMatch(std::string_view text) const;
  // The first match: [0] the whole match, then each group ("" for a group that took no part).
  std::optional<std::vector<std::string>> findSubmatch(std::string_view text) const;
  std::vector<std::vector<std::string>> findAllSubmatch(std::string_view text, int limit = -1) const;
  std::vector<std::string> findAll(std::string_view text, int limit = -1) const;
  // Byte offsets [start, end) of each match.
  std::vector<std::pair<size_t, size_t>> findAllIndex(std::string_view text, int limit = -1) const;
  // Replaces every match; in repl, \0..\9 name groups.
  std::string replaceAll(std::string_view text, std::string_view repl) const;
  // Replaces every match with fn(match groups).
  template <class F>
  std::string replaceAllFunc(std::string_view text, F fn) const {
    std::string out;
    size_t last = 0;
    for (auto& [s, e] : findAllIndex(text)) {
      out.append(text.substr(last, s - last));
      auto groups = submatchAt(text, s, e);
      out += fn(groups);
      last = e;
    }
    out.append(text.substr(last));
    return out;
  }
  int groups() const { return re_->NumberOfCapturingGroups(); }
  const RE2& re2() const { return *re_; }
  const std::string& pattern() const { return re_->pattern(); }

 private:
  explicit Regex(std::shared_ptr<RE2> re) : re_(std::move(re)) {}
  std::vector<std::string> submatchAt(std::string_view text, size_t s, size_t e) const;
  std::shared_ptr<RE2> re_;
};

// The pattern text that matches s literally.
std::string regexQuote(std::string_view s);

}  // namespace solvaren::util
