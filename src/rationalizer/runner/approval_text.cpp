#include "rationalizer/runner/approval_text.h"

#include <fmt/format.h>

#include "rationalizer/runner/shell_prechecks.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

namespace {

bool needsNoQuoting(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
}

// Characters a reader cannot see or that change how the text around them is shown: C0 and C1
// controls, DEL, and the Unicode format characters (bidirectional overrides and isolates,
// zero-width characters, line and paragraph separators, the byte-order mark).
bool invisible(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return true;
  switch (r) {
    case 0x00AD:
    case 0x061C:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x2066 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB);
}

// Calls fn(rune, bytes, valid) for each character; an invalid byte comes alone with valid false.
template <typename Fn>
void eachRune(std::string_view s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = util::decodeRune(s, i, len);
    bool valid = !(r == util::kReplacementChar && len == 1);
    fn(r, s.substr(i, len), valid);
    i += len;
  }
}

bool allVisible(std::string_view s) {
  bool ok = true;
  eachRune(s, [&](char32_t r, std::string_view, bool valid) {
    if (!valid || invisible(r)) ok = false;
  });
  return ok;
}

// The $'...' form: every character a reader could not see is written as an escape.
std::string ansiQuoted(std::string_view s) {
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
    if (r < 0x80 && invisible(r)) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    else if (invisible(r)) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    else out += bytes;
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
  if (!allVisible(word)) return ansiQuoted(word);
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

std::string executeCommandLine(const types::ToolCall& call) {
  std::string program = call.getParam({"program"});
  if (program.empty()) return visibleText(call.getParam({"command", "cmd", "script"}));
  // The tool runs the program with the text items of an `args` list; nothing else reaches it.
  std::string line = shellQuote(program);
  if (const util::Json* args = call.getRawParam({"args"}); args && args->is_array()) {
    for (const auto& a : *args)
      if (a.is_string()) line += " " + shellQuote(a.get<std::string>());
  }
  return line;
}

std::string approvalDescription(const types::ToolCall& call, std::string_view action,
                                const agent::Clearance& clearance) {
  if (isExecuteAlias(call.Name)) return fmt::format("{} {}", action, executeCommandLine(call));
  // Every path the call names, with the place it resolves to when that differs from what was
  // written: a relative path, a "..", or a link leading anywhere.
  auto named = [](const agent::Clearance::Touch& t, auto quote) {
    std::string text = quote(t.written);
    if (t.place != t.written) text += " -> " + quote(t.place);
    return text;
  };
  std::vector<std::string> shown;
  if (clearance.touches.empty()) {
    shown.push_back(visibleText(clearance.target));
  } else if (clearance.touches.size() == 1 && clearance.target == clearance.touches[0].place) {
    shown.push_back(named(clearance.touches[0], [](std::string_view w) { return visibleText(w); }));
  } else {
    for (const auto& t : clearance.touches) shown.push_back(named(t, [](std::string_view w) { return shellQuote(w); }));
  }
  return fmt::format("{} {}", action, util::join(shown, " "));
}

}  // namespace solvaren::rationalizer
