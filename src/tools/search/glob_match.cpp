/*
 * Decides whether a path fits a glob, in two dialects that both end in a regular expression.
 * GlobMatcher reads patterns and paths as UTF-8 text, treats a backslash as a slash and, without
 * "**", also tries the last path element. ByteGlob works on raw bytes and the whole path:
 * GlobParser makes tokens, emit turns them into an expression, and simple shapes are compared as
 * plain strings instead. The dialects differ in what "*" may cross, so a pattern can give
 * different answers in each. The small quoting helpers at the top are shared by both.
 */
#include "tools/search/glob_match.h"

#include <vector>

#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::search {

namespace {

// The quoting of a text for a regular expression, escaping only what is special.
std::string quoteMeta(std::string_view s) {
  // Works byte by byte, which keeps UTF-8 intact: the bytes of a longer sequence are all 0x80 or
  // above and never equal one of these ASCII signs. "a.b" becomes "a\.b".
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// One character (a whole UTF-8 sequence) as an RE2 class member.
std::string classChar(std::string_view ch) {
  // Inside a class only these signs need a backslash; a dot or star is already literal there. "["
  // is among them because "[:" would begin a named class.
  if (ch.size() == 1 && std::string_view("\\]-[^").find(ch[0]) != std::string_view::npos) {
    return std::string("\\") + ch[0];
  }
  return std::string(ch);
}

// Needs i to be inside s. The result is a view into s, and callers advance by its size, which
// keeps a multi-byte character in one piece.
std::string_view nextRune(std::string_view s, size_t i) {
  size_t len = 1;
  util::decodeRune(s, i, len);
  return s.substr(i, len);
}

}  // namespace

// Translates the dialect without "**"; a malformed class gives nullopt. "[a-c]x*" becomes
// "^[a-c]x(?s:.*)$".
std::optional<std::string> shellPatternRegex(std::string_view p) {
  std::string re = "^";
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      // The star crosses slashes here, so "*.go" fits "src/a.go" as a whole path. The suffix
      // shortcut in GlobMatcher relies on this.
      re += "(?s:.*)";
      ++i;
    } else if (c == '?') {
      re += "(?s:.)";
      ++i;
    } else if (c == '[') {
      ++i;
      std::string cls = "[";
      // Only "^" negates in this dialect. A "!" is an ordinary member of the class, unlike in
      // GlobParser.
      if (i < p.size() && p[i] == '^') {
        cls += '^';
        ++i;
      }
      // Set after the first member, so "[]" is not taken as an empty class: its "]" falls through
      // to the test below and the pattern is refused.
      bool any = false;
      for (;;) {
        if (i >= p.size()) return std::nullopt;  // unclosed
        if (p[i] == ']' && any) {
          ++i;
          break;
        }
        // A range item: a character that is not '-' or ']', optionally "-hi".
        if (p[i] == '-' || p[i] == ']') return std::nullopt;
        std::string_view lo = nextRune(p, i);
        i += lo.size();
        cls += classChar(lo);
        if (i < p.size() && p[i] == '-') {
          ++i;
          // A range needs both ends, so "[a-]" is refused here.
          if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
          std::string_view hi = nextRune(p, i);
          i += hi.size();
          size_t l1 = 0, l2 = 0;
          // Ends are compared as code points; "[z-a]" is refused instead of being passed on to the
          // regex compiler.
          if (util::decodeRune(lo, 0, l1) > util::decodeRune(hi, 0, l2)) return std::nullopt;
          cls += '-';
          cls += classChar(hi);
        }
        any = true;
      }
      re += cls + "]";
    } else {
      std::string_view r = nextRune(p, i);
      re += quoteMeta(r);
      i += r.size();
    }
  }
  return re + "$";
}

// Bytes that are not UTF-8 read as U+FFFD, in patterns and paths alike, so such names still
// match '*' and '?'.
GlobMatcher::GlobMatcher(std::string_view rawPattern) {
  // Backslashes become slashes before anything is parsed, so this dialect has no escape sign.
  // matches() does the same to the path.
  std::string pattern = util::replaceAll(util::sanitizeUtf8(rawPattern), "\\", "/");
  doubleStar_ = pattern.find("**") != std::string::npos;
  std::string re;
  if (!doubleStar_) {
    auto shell = shellPatternRegex(pattern);
    // A malformed pattern leaves re_ empty, and such a matcher fits no path at all. The
    // constructor has no other way of reporting it.
    if (!shell) return;
    re = *shell;
  } else {
    // Brackets have no meaning here: every metacharacter is quoted first, then the stars and
    // question marks are given their meaning back.
    std::string q = quoteMeta(pattern);
    if (q.starts_with("\\*\\*/")) q = "(?:.*/)?" + q.substr(5);
    // Double stars must go before single ones. The other way round, "**" would turn into two
    // "[^/]*" and could not cross a slash.
    q = util::replaceAll(q, "\\*\\*", ".*");
    q = util::replaceAll(q, "\\*", "[^/]*");
    q = util::replaceAll(q, "\\?", "[^/]");
    re = "^" + q + "$";
  }
  // With (?s) a dot also takes a line break, which file names may contain.
  auto compiled = util::Regex::compile("(?s)" + re);
  if (compiled) re_ = std::move(*compiled);
  // Both forms match any path whose end is the suffix: a path's invalid bytes read as U+FFFD
  // never touch its ASCII bytes, and "/" never occurs in the suffix.
  std::string_view rest = pattern;
  if (doubleStar_ && rest.starts_with("**/*")) {
    rest.remove_prefix(4);
  } else if (!doubleStar_ && rest.starts_with("*")) {
    rest.remove_prefix(1);
  } else {
    return;
  }
  for (char c : rest) {
    // The suffix is compared with the raw path, so it must be free of anything that is rewritten
    // or has a meaning: non-ASCII bytes, wildcards, brackets and slashes.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '*' || c == '?' || c == '[' || c == '/') return;
  }
  // Set only beside a compiled expression, so the two tests at the top of matches() cannot
  // disagree about a broken pattern.
  if (re_) suffix_ = std::string(rest);
}

bool GlobMatcher::matches(std::string_view rawPath) const {
  if (!re_) return false;
  if (suffix_) return rawPath.ends_with(*suffix_);
  // The repaired copy is made only for invalid input. It is a temporary that lives until
  // replaceAll has returned its own string.
  std::string path = util::replaceAll(util::validUtf8(rawPath) ? rawPath : util::sanitizeUtf8(rawPath), "\\", "/");
  if (re_->fullMatch(path)) return true;
  // A pattern with "**" has to fit the whole path. Others get a second try on the last element, so
  // "main?.go" fits "src/main1.go".
  if (doubleStar_) return false;
  size_t slash = path.rfind('/');
  return slash != std::string::npos && re_->fullMatch(std::string_view(path).substr(slash + 1));
}

// Compiles the pattern on every call; for many paths against one pattern, keep a GlobMatcher.
bool matchGlob(std::string_view path, std::string_view pattern) { return GlobMatcher(pattern).matches(path); }

namespace {

// The three Rec kinds stand for "**" by position: at the start, after a slash at the end, and
// between two slashes. They include the slashes next to them, since those become optional or
// shared in the expression.
enum class Tok { Literal, Any, Star, RecPrefix, RecSuffix, RecMiddle, Class, Alternates };

struct Token {
  Tok kind;
  std::string text;                       // Literal: the character; Class: the RE2 class
  std::vector<std::vector<Token>> alts;  // Alternates
};

// Recursive descent over one cursor, i_, which the nested calls share and which is not reset. One
// object therefore parses one glob once.
class GlobParser {
 public:
  explicit GlobParser(std::string_view g) : g_(g) {}

  util::Result<std::vector<Token>> parse(bool inAlt = false) {
    std::vector<Token> toks;
    while (i_ < g_.size()) {
      char c = g_[i_];
      // A branch stops in front of its "," or "}" and leaves it to the caller. Outside braces both
      // signs are plain literals.
      if (inAlt && (c == ',' || c == '}')) break;
      if (c == '*') {
        auto s = star(toks);
        if (!s) return std::unexpected(s.error());
      } else if (c == '?') {
        toks.push_back({Tok::Any, {}, {}});
        ++i_;
      } else if (c == '[') {
        auto cls = parseClass();
        if (!cls) return std::unexpected(cls.error());
        toks.push_back({Tok::Class, *cls, {}});
      } else if (c == '{') {
        // Braces go one level deep; "{a,{b,c}}" is an error.
        if (inAlt) return util::fail("nested alternates");
        ++i_;
        Token alt{Tok::Alternates, {}, {}};
        for (;;) {
          auto branch = parse(true);
          if (!branch) return branch;
          alt.alts.push_back(std::move(*branch));
          if (i_ >= g_.size()) return util::fail("unclosed alternates");
          // Consumes the separator: "}" ends the group, "," leads to the next branch. "{a,b}"
          // gives two branches and "{}" a single empty one.
          if (g_[i_++] == '}') break;
        }
        toks.push_back(std::move(alt));
      } else if (c == '\\') {
        ++i_;
        if (i_ >= g_.size()) return util::fail("dangling escape");
        std::string_view r = nextRune(g_, i_);
        toks.push_back({Tok::Literal, std::string(r), {}});
        i_ += r.size();
      } else {
        std::string_view r = nextRune(g_, i_);
        toks.push_back({Tok::Literal, std::string(r), {}});
        i_ += r.size();
      }
    }
    return toks;
  }

 private:
  // Handles one or two stars. A single star becomes Star; "**" is accepted only as a complete path
  // element, so "a**" and "**a" are errors.
  util::Status star(std::vector<Token>& toks) {
    ++i_;
    if (i_ >= g_.size() || g_[i_] != '*') {
      toks.push_back({Tok::Star, {}, {}});
      return util::ok();
    }
    ++i_;  // the second star
    if (toks.empty()) {
      if (i_ < g_.size() && g_[i_] != '/') return util::fail("invalid use of **");
      toks.push_back({Tok::RecPrefix, {}, {}});
      if (i_ < g_.size()) ++i_;  // its slash
      return util::ok();
    }
    // The slash before "**" was already stored as a literal. It is taken back because RecSuffix
    // and RecMiddle write their own slash, and keeping it would demand two.
    if (toks.back().kind != Tok::Literal || toks.back().text != "/") return util::fail("invalid use of **");
    toks.pop_back();
    if (i_ >= g_.size()) {
      toks.push_back({Tok::RecSuffix, {}, {}});
    } else if (g_[i_] == '/') {
      ++i_;
      toks.push_back({Tok::RecMiddle, {}, {}});
    } else {
      return util::fail("invalid use of **");
    }
    return util::ok();
  }

  util::Result<std::string> parseClass() {
    ++i_;  // '['
    std::string cls = "[";
    if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
      cls += '^';
      ++i_;
    }
    // A "]" in first place is a member, so "[]a]" fits "]" or "a"; a later one closes the class.
    bool first = true;
    for (;;) {
      if (i_ >= g_.size()) return util::fail("unclosed character class");
      if (g_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      std::string_view lo = nextRune(g_, i_);
      i_ += lo.size();
      cls += classChar(lo);
      // A "-" directly before "]" is not a range: "[a-]" fits "a" or "-". The bound on i_ + 1
      // keeps the look-ahead inside the glob.
      if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
        ++i_;
        std::string_view hi = nextRune(g_, i_);
        i_ += hi.size();
        size_t l1 = 0, l2 = 0;
        if (util::decodeRune(lo, 0, l1) > util::decodeRune(hi, 0, l2)) return util::fail("invalid range");
        cls += '-';
        cls += classChar(hi);
      }
      first = false;
    }
    return cls + "]";
  }

  // A view, so the glob text must outlive the parser. Tokens hold their own copies.
  std::string_view g_;
  size_t i_ = 0;
};

std::string emit(const std::vector<Token>& toks) {
  std::string re;
  for (size_t k = 0; k < toks.size(); ++k) {
    const Token& t = toks[k];
    switch (t.kind) {
      case Tok::Literal:
        re += quoteMeta(t.text);
        break;
      case Tok::Any:
        re += "[^/]";
        break;
      case Tok::Star:
        re += "[^/]*";
        break;
      case Tok::RecPrefix:
        re += toks.size() == 1 ? ".*" : "(?:/?|.*/)";
        break;
      case Tok::RecSuffix:
        re += "/.*";
        break;
      case Tok::RecMiddle:
        re += "(?:/|/.*/)";
        break;
      case Tok::Class:
        re += t.text;
        break;
      case Tok::Alternates: {
        // The group keeps "|" from splitting the rest of the expression: "x{a,b}" becomes
        // "x(?:a|b)".
        re += "(?:";
        for (size_t a = 0; a < t.alts.size(); ++a) {
          if (a) re += '|';
          re += emit(t.alts[a]);
        }
        re += ")";
        break;
      }
    }
  }
  return re;
}

}  // namespace

util::Result<std::string> globsetRegex(std::string_view glob) {
  GlobParser parser(glob);
  auto toks = parser.parse();
  if (!toks) return std::unexpected(toks.error());
  return "(?s)^" + emit(*toks) + "$";
}

// Translates the glob first, so a malformed one is reported before a shape is chosen. The shapes
// after that only replace the expression where a string comparison gives the same answer.
util::Result<ByteGlob> ByteGlob::compile(std::string_view glob) {
  auto re = globsetRegex(glob);
  if (!re) return std::unexpected(re.error());
  ByteGlob g;
  // Text with no sign that has a meaning in the glob, nor a slash. Empty text is refused, so a
  // lone "*" goes to the expression.
  auto plain = [](std::string_view s) { return !s.empty() && s.find_first_of("*?[]{}\\/") == std::string_view::npos; };
  if (glob.starts_with("**/") && plain(glob.substr(3))) {
    g.shape_ = Shape::Name;
    g.literal_ = glob.substr(3);
  } else if (glob.starts_with("**/*") && plain(glob.substr(4))) {
    g.shape_ = Shape::NameSuffix;
    g.literal_ = glob.substr(4);
  } else if (glob.starts_with("*") && plain(glob.substr(1))) {
    g.shape_ = Shape::Suffix;
    g.literal_ = glob.substr(1);
  } else if (plain(glob)) {
    g.shape_ = Shape::Exact;
    g.literal_ = glob;
  } else {
    RE2::Options opts;
    // One byte is one character in this encoding, so paths that are not valid UTF-8 can be matched
    // without repair.
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    // An RE2 object cannot be copied; through the shared pointer, copies of a ByteGlob use the
    // same compiled expression.
    auto compiled = std::make_shared<const RE2>(*re, opts);
    if (!compiled->ok()) return util::fail(compiled->error());
    g.re_ = std::move(compiled);
  }
  return g;
}

bool ByteGlob::matches(std::string_view path) const {
  switch (shape_) {
    case Shape::Exact:
      return path == literal_;
    case Shape::Name:
      // "**/name": the whole path, or its last element after any slash.
      return path.ends_with(literal_) &&
             (path.size() == literal_.size() || path[path.size() - literal_.size() - 1] == '/');
    case Shape::NameSuffix:
    case Shape::Suffix:
      // "*suffix" and "**/*suffix": the last element ends with the text ('*' never crosses "/").
      if (!path.ends_with(literal_)) return false;
      return shape_ == Shape::NameSuffix ||
             path.substr(0, path.size() - literal_.size()).find('/') == std::string_view::npos;
    case Shape::Regex:
      break;
  }
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

}  // namespace solvaren::tools::search
