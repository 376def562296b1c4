#include "rationalizer/runner/approval_text.h"

#include <fmt/format.h>

#include "firewall/classify.h"
#include "rationalizer/runner/shell_prechecks.h"
#include "tools/files/paths.h"
#include "util/files.h"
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

// Where a file action on target really lands when a link in the path leads elsewhere ("" when it
// lands where it is written). A relative path is taken from the real working folder, so only
// links in the path itself count; a deletion removes a final link, not what it leads to.
std::string landingElsewhere(std::string_view action, std::string_view target) {
  const bool deletes = action == firewall::kActionDelete;
  if (target.empty() || !(deletes || action == firewall::kActionWrite || action == firewall::kActionRead)) return {};
  const std::string written =
      util::cleanPath(util::isAbsPath(target) ? std::string(target)
                                              : util::joinPath(tools::files::resolveExisting("."), target));
  const std::string real = deletes ? tools::files::resolveEntry(written) : tools::files::resolveExisting(written);
  return real == written ? std::string() : real;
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

std::string approvalDescription(const types::ToolCall& call, std::string_view action, std::string_view target) {
  std::string shown = isExecuteAlias(call.Name) ? executeCommandLine(call) : visibleText(target);
  if (shown.empty()) {
    // A call classified without a target still shows the paths it writes or deletes.
    std::vector<std::string> paths;
    for (const auto& named : firewall::NamedPaths(call.Name, call.Params)) {
      std::string path = shellQuote(named.target);
      if (std::string real = landingElsewhere(named.action, named.target); !real.empty())
        path += " -> " + shellQuote(real);
      paths.push_back(std::move(path));
    }
    shown = util::join(paths, " ");
  }
  // A path that leads through a link shows where the action lands: a project file may be a link
  // to a file anywhere.
  if (!isExecuteAlias(call.Name))
    if (std::string real = landingElsewhere(action, target); !real.empty()) shown += " -> " + visibleText(real);
  return fmt::format("{} {}", action, shown);
}

}  // namespace solvaren::rationalizer
