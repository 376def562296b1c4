#include "util/shell_words.h"

#include <fmt/format.h>

#include "util/hidden_chars.h"
#include "util/utf8.h"

namespace solvaren::util {

namespace {

bool needsNoQuoting(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
}

// Calls fn(rune, bytes, valid) for each character; an invalid byte comes alone with valid false.
template <typename Fn>
void eachRune(std::string_view s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = decodeRune(s, i, len);
    bool valid = !(r == kReplacementChar && len == 1);
    fn(r, s.substr(i, len), valid);
    i += len;
  }
}

bool allVisible(std::string_view s) {
  bool ok = true;
  eachRune(s, [&](char32_t r, std::string_view, bool valid) {
    if (!valid || hiddenChar(r)) ok = false;
  });
  return ok;
}

// The $'...' form: every character a reader could not see (util/hidden_chars.h) is written as an
// escape.
// With bytesOnly, a hidden character is written as its UTF-8 bytes (\xHH each), which bash reads
// back the same in every locale; \uHHHH is read back as written where the locale is not UTF-8.
std::string ansiQuoted(std::string_view s, bool bytesOnly = false) {
  std::string out = "$'";
  eachRune(s, [&](char32_t r, std::string_view bytes, bool valid) {
    if (!valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      return;
    }
    switch (r) {
      case '\\': out += "\\\\"; return;
      case '\'': out += "\\'"; return;
      case '\a': out += "\\a"; return;
      case '\b': out += "\\b"; return;
      case 0x1B: out += "\\e"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\v': out += "\\v"; return;
      default: break;
    }
    if (!hiddenChar(r)) out += bytes;
    else if (!bytesOnly) out += hiddenEscape(r);
    else
      for (unsigned char b : bytes) out += fmt::format("\\x{:02x}", b);
  });
  out += "'";
  return out;
}

}  // namespace

std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  bool bare = true;
  for (unsigned char c : word)
    if (!needsNoQuoting(c)) bare = false;
  if (bare) return std::string(word);
  if (!allVisible(word)) return ansiQuoted(word, true);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string visibleText(std::string_view text) {
  if (allVisible(text)) return std::string(text);
  return ansiQuoted(text);
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Characters that make an unquoted word more than its letters: expansions, globs, operators.
bool special(char c) { return std::string_view("$`*?[;&|<>()").find(c) != std::string_view::npos; }

// A backtick, or a $ opening a substitution, a ${...} or a $'...' / $"..." quote: inside it bash
// reads quotes and blanks afresh, which this reading does not follow.
bool opensNested(std::string_view line, size_t i, bool inDouble) {
  if (line[i] == '`') return true;
  std::string_view after = inDouble ? "({" : "({'\"";
  return line[i] == '$' && i + 1 < line.size() && after.find(line[i + 1]) != std::string_view::npos;
}

}  // namespace

std::optional<std::vector<ShellWord>> shellWords(std::string_view line) {
  std::vector<ShellWord> words;
  size_t i = 0;
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return words;
    ShellWord w;
    std::string value;
    bool fixed = line[i] != '~' && line[i] != '#';
    size_t start = i;
    while (i < line.size() && !blank(line[i])) {
      char c = line[i];
      if (c == '\'') {
        size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        value.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
          if (opensNested(line, i, true)) return std::nullopt;
          if (line[i] == '$') fixed = false;
          if (line[i] == '\\' && i + 1 < line.size() && std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos)
            ++i;
          value += line[i++];
        }
        if (i == line.size()) return std::nullopt;
        ++i;
      } else if (c == '\\') {
        if (i + 1 == line.size()) return std::nullopt;
        value += line[i + 1];
        i += 2;
      } else {
        if (opensNested(line, i, false)) return std::nullopt;
        if (special(c)) fixed = false;
        value += c;
        ++i;
      }
    }
    w.text = std::string(line.substr(start, i - start));
    if (fixed) w.value = std::move(value);
    words.push_back(std::move(w));
  }
}

}  // namespace solvaren::util
