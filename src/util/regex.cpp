/*
 * Wraps RE2 so that callers get a failed compile as an error value and matches as byte offsets or
 * copied strings. The list and submatch searches all rest on findAllIndex, which settles where
 * matches lie; submatchAt then matches again inside one such span to fill the groups. Yes-or-no
 * tests and replacement go straight to RE2.
 */
#include "util/regex.h"

#include <cstdio>
#include <cstdlib>

namespace solvaren::util {

Result<Regex> Regex::compile(std::string_view pattern, bool caseInsensitive) {
  RE2::Options opts(RE2::Quiet);
  opts.set_case_sensitive(!caseInsensitive);
  // Caps RE2's memory for this pattern at 64 MiB; a pattern too big to compile within it fails
  // below.
  opts.set_max_mem(64 << 20);
  auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return fail("error parsing regexp: " + re->error());
  return Regex(std::move(re));
}

// For patterns fixed in the program: a bad one ends the process, so never pass user input.
Regex Regex::must(std::string_view pattern, bool caseInsensitive) {
  auto r = compile(pattern, caseInsensitive);
  if (!r) {
    fprintf(stderr, "bad built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
            r.error().message.c_str());
    std::abort();
  }
  return *r;
}

bool Regex::matches(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::fullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::vector<std::pair<size_t, size_t>> Regex::findAllIndex(std::string_view text, int limit) const {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  size_t prevEnd = std::string_view::npos;
  // A negative limit means no limit; 0 gives nothing. With a* on "baac" the result is (0,0),
  // (1,3), (4,4): the empty match at 3 touches the previous end and is dropped.
  while (pos <= text.size() && (limit < 0 || static_cast<int>(out.size()) < limit)) {
    re2::StringPiece m;
    if (!re_->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t s = static_cast<size_t>(m.data() - text.data());
    size_t e = s + m.size();
    if (m.empty() && s == prevEnd) {
      // An empty match right after the previous match is skipped.
      pos = s + 1;
      continue;
    }
    out.emplace_back(s, e);
    prevEnd = e;
    pos = m.empty() ? e + 1 : e;
  }
  return out;
}

std::vector<std::string> Regex::submatchAt(std::string_view text, size_t s, size_t e) const {
  int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(n));
  std::vector<std::string> out(static_cast<size_t>(n));
  re2::StringPiece input(text.data(), text.size());
  // The whole text goes in with offsets, not a substring, so ^ and \b still see the surroundings.
  // A group that took no part stays "", like one that matched nothing.
  if (re_->Match(input, s, e, RE2::ANCHOR_BOTH, m.data(), n)) {
    for (int i = 0; i < n; ++i)
      if (m[static_cast<size_t>(i)].data()) out[static_cast<size_t>(i)] = std::string(m[static_cast<size_t>(i)]);
  }
  return out;
}

std::optional<std::vector<std::string>> Regex::findSubmatch(std::string_view text) const {
  auto idx = findAllIndex(text, 1);
  if (idx.empty()) return std::nullopt;
  return submatchAt(text, idx[0].first, idx[0].second);
}

std::vector<std::vector<std::string>> Regex::findAllSubmatch(std::string_view text, int limit) const {
  std::vector<std::vector<std::string>> out;
  for (auto& [s, e] : findAllIndex(text, limit)) out.push_back(submatchAt(text, s, e));
  return out;
}

std::vector<std::string> Regex::findAll(std::string_view text, int limit) const {
  std::vector<std::string> out;
  for (auto& [s, e] : findAllIndex(text, limit)) out.emplace_back(text.substr(s, e - s));
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view repl) const {
  std::string out(text);
  // In repl, \1 to \9 insert groups and \0 the whole match; a literal backslash must be doubled.
  RE2::GlobalReplace(&out, *re_, re2::StringPiece(repl.data(), repl.size()));
  return out;
}

std::string regexQuote(std::string_view s) { return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size())); }

}  // namespace solvaren::util
