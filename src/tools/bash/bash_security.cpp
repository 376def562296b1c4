#include "tools/bash/bash_security.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fnmatch.h>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tools/bash/bash_ast.h"
#include "tools/guards.h"
#include "tools/security_events.h"
#include "util/gofmt.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::bash {

namespace {

template <size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto x : list)
    if (x == s) return true;
  return false;
}

constexpr std::array<std::string_view, 18> kZshDangerousCommands = {
    "zmodload", "emulate", "sysopen", "sysread", "syswrite", "sysseek", "zpty",     "ztcp",     "zsocket",
    "mapfile",  "zf_rm",   "zf_mv",   "zf_ln",   "zf_chmod", "zf_chown", "zf_mkdir", "zf_rmdir", "zf_chgrp"};

constexpr std::array<std::string_view, 4> kZshPrecommandWords = {"command", "builtin", "noglob", "nocorrect"};

constexpr std::array<std::string_view, 20> kHijackEnvVars = {
    "PATH",       "LD_PRELOAD",   "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
    "DYLD_FRAMEWORK_PATH", "PYTHONPATH", "NODE_PATH", "CLASSPATH",        "RUBYLIB",
    "NODE_OPTIONS", "GOFLAGS",    "RUSTFLAGS",       "HOME",              "TMPDIR",
    "SHELL",      "BASH_ENV",     "ENV",             "PROMPT_COMMAND",    "HISTFILE"};

struct DangerousPattern {
  std::string_view text;
  std::string_view description;
};
constexpr std::array<DangerousPattern, 12> kDangerousPatterns = {{
    {"rm -rf /", "recursive deletion of root filesystem"},
    {"rm -rf ~", "recursive deletion of home directory"},
    {":(){:|:&};:", "fork bomb detected"},
    {"mkfs.", "filesystem format command"},
    {"dd if=", "raw disk write — dd command"},
    {"> /dev/sd", "raw device write"},
    {"chmod -r 777 /", "recursive permission change on root"},
    {"shutdown", "system shutdown command"},
    {"reboot", "system reboot command"},
    {"halt", "system halt command"},
    {"init 0", "system shutdown via init"},
    {"init 6", "system reboot via init"},
}};
// The rows the checks below also find when written another way.
constexpr const DangerousPattern& kRemoveRoot = kDangerousPatterns[0];
constexpr const DangerousPattern& kRemoveHome = kDangerousPatterns[1];
constexpr const DangerousPattern& kForkBomb = kDangerousPatterns[2];
static_assert(kRemoveRoot.text == "rm -rf /" && kRemoveHome.text == "rm -rf ~" && kForkBomb.text == ":(){:|:&};:");

constexpr std::array<std::string_view, 5> kAstCovered = {"redirections", "shell_metacharacters",
                                                         "command_substitution", "backslash_operators",
                                                         "zsh_dangerous"};

constexpr std::array<std::string_view, 34> kReadOnlyCommands = {
    "cat",  "head", "tail",  "less", "more",   "ls",     "dir",    "find",     "which", "where", "file", "stat",
    "wc",   "du",   "df",    "grep", "rg",     "ag",     "ack",    "echo",     "printf", "date", "uname", "pwd",
    "whoami", "id", "env",   "printenv", "type", "test", "true", "false",    "jq",    "yq"};
constexpr std::array<std::string_view, 12> kGitReadOnlySubcommands = {
    "status", "log", "diff", "show", "branch", "describe", "rev-parse", "remote", "config", "ls-files", "ls-tree",
    "blame"};
constexpr std::array<std::string_view, 5> kGoReadOnlySubcommands = {"version", "list", "env", "doc", "vet"};

struct Patterns {
  std::array<util::Regex, 4> obfuscatedFlags{
      util::Regex::must(R"((?:''|""){1,}\s*-)"), util::Regex::must(R"(["']-\w+["'])"),
      util::Regex::must(R"((?:^|\s)["']{3,})"), util::Regex::must(R"("-"\w)")};
  util::Regex ifs = util::Regex::must(R"(\$IFS|\$\{[^}]*IFS)");
  util::Regex procEnviron = util::Regex::must(R"(/proc/[^/]+/environ)");
  util::Regex braceA = util::Regex::must(R"(\{[^}]*[,.]\.?[^}]*\})");
  util::Regex braceB = util::Regex::must(R"((?:^|\s|=)\{[^}]*,[^}]*\})");
  util::Regex dangerousVariables = util::Regex::must(R"(\$\w+\s*[|<>]|[|<>]\s*\$\w+)");
  util::Regex redirection = util::Regex::must(R"([^<]>)");
  util::Regex envAssignment = util::Regex::must(R"((?:^|\s)([A-Z_][A-Z0-9_]*)=)");
  util::Regex commentDesync = util::Regex::must(R"(#[^'"]*['"])");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Calls fn(word) for each run of non-white-space characters (Unicode white space), in order,
// until fn returns false. No allocation.
template <class F>
void forEachField(std::string_view s, F&& fn) {
  size_t i = 0, start = std::string_view::npos, len = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');
      len = 1;
    } else {
      space = util::isSpace(util::decodeRune(s, i, len));
    }
    if (space) {
      if (start != std::string_view::npos && !fn(s.substr(start, i - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }
bool has(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

ValidatorVerdict pass() { return {}; }
ValidatorVerdict refuse(std::string reason) { return {false, std::move(reason)}; }

ValidatorVerdict validateIncompleteCommand(std::string_view c) {
  if (!c.empty() && (c[0] == '&' || c[0] == ';' || c[0] == '|')) return refuse("command starts with shell operator");
  return pass();
}

ValidatorVerdict validateControlCharacters(std::string_view c) {
  size_t i = 0, len = 0;
  while (i < c.size()) {
    char32_t r = static_cast<unsigned char>(c[i]);
    if (r < 0x80) {
      len = 1;
    } else {
      r = util::decodeRune(c, i, len);
    }
    i += len;
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r')
      return refuse(fmt::format("blocked control character U+{:04X}", static_cast<unsigned>(r)));
    if (r == 0x7F) return refuse("blocked DEL control character");
  }
  return pass();
}

// The text with the operator of each ${name/pattern/string} and ${name//pattern/string} blanked:
// those slashes are no path ("${PATH//:/ }"), while a path in the pattern or the string stays.
std::string withoutReplaceOperators(std::string_view c) {
  std::string out(c);
  auto nameChar = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  for (size_t i = out.find("${"); i != std::string::npos; i = out.find("${", i + 1)) {
    size_t j = i + 2;
    if (j < out.size() && (out[j] == '!' || out[j] == '#')) ++j;
    size_t name = j;
    while (j < out.size() && nameChar(out[j])) ++j;
    if (j == name && j < out.size() && std::string_view("@*#?$!-").find(out[j]) != std::string_view::npos) ++j;
    if (j == name) continue;
    if (j < out.size() && out[j] == '[') {
      size_t close = out.find(']', j);
      if (close == std::string::npos) continue;
      j = close + 1;
    }
    if (j < out.size() && out[j] == '/') {
      out[j] = ' ';
      if (j + 1 < out.size() && out[j + 1] == '/') out[j + 1] = ' ';
    }
  }
  return out;
}

ValidatorVerdict validateUNCPath(std::string_view c) {
  if (ContainsVulnerableUNCPath(withoutReplaceOperators(c)))
    return refuse("UNC path detected — can trigger NTLM credential leak on Windows");
  return pass();
}

ValidatorVerdict validateDevicePath(std::string_view c) {
  ValidatorVerdict v;
  forEachField(c, [&](std::string_view w) {
    if (!IsBlockedDevicePath(w)) return true;
    v = refuse(fmt::format("blocked device path {} — infinite or blocking stream", w));
    return false;
  });
  return v;
}

ValidatorVerdict validateANSICQuoting(std::string_view c) {
  if (c.find("$'") != std::string_view::npos)
    return refuse("ANSI-C quoting ($'...') detected — can encode hidden characters");
  if (c.find("$\"") != std::string_view::npos)
    return refuse("locale quoting ($\"...\") detected — can encode hidden characters");
  return pass();
}

ValidatorVerdict validateObfuscatedFlags(std::string_view c) {
  if (!has(c, '"') && !has(c, '\'')) return pass();  // every pattern needs a quote
  for (auto& re : patterns().obfuscatedFlags)
    if (re.matches(c)) return refuse("obfuscated flag detected — quotes used to hide flag characters");
  return pass();
}

ValidatorVerdict validateCommandSubstitution(std::string_view command) {
  std::string c = stripSingleQuotes(command);
  if (c.find("$(") != std::string::npos) return refuse("command substitution $() detected");
  if (c.find('`') != std::string::npos) return refuse("command substitution via backticks detected");
  if (c.find("<(") != std::string::npos || c.find(">(") != std::string::npos)
    return refuse("process substitution detected");
  return pass();
}

ValidatorVerdict validateIFSInjection(std::string_view c) {
  if (!has(c, "IFS")) return pass();
  if (patterns().ifs.matches(c)) return refuse("$IFS manipulation detected — can alter field splitting");
  return pass();
}

// Whether a word's last step names a process's environment: "environ", or a glob that matches it.
bool namesEnvironment(std::string_view word) {
  if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  if (word.empty()) return false;
  const std::string step(word);
  return ::fnmatch(step.c_str(), "environ", 0) == 0;
}

// Whether a word names the process file system or a place in it: "/proc" or "proc" (from the
// root) first, repeated slashes and "." steps passed over.
bool namesProcessFileSystem(std::string_view word) {
  std::string w;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '/' && !w.empty() && w.back() == '/') continue;
    if (word[i] == '.' && (w.empty() || w.back() == '/') && (i + 1 == word.size() || word[i + 1] == '/')) {
      ++i;
      continue;
    }
    w += word[i];
  }
  std::string_view v = w;
  if (v.starts_with('/')) v.remove_prefix(1);
  return v.starts_with("proc") && (v.size() == 4 || v[4] == '/');
}

ValidatorVerdict validateProcEnvironAccess(std::string_view c) {
  static constexpr const char* kRefused = "/proc/*/environ access blocked — exposes environment secrets";
  if (has(c, "/environ") && patterns().procEnviron.matches(c)) return refuse(kRefused);
  // The same file by another name: quotes and backslashes removed, any word of a line that names
  // the process file system whose last step is "environ" or a glob matching it (a path through
  // "." or "..", a glob for the process or thread, the folder entered with cd first).
  if (!has(c, "proc")) return pass();
  std::string text;
  text.reserve(c.size());
  for (char ch : c) {
    if (ch == '\'' || ch == '"' || ch == '\\') continue;
    text += std::string_view(";|&<>()`").find(ch) == std::string_view::npos ? ch : ' ';
  }
  const std::vector<std::string> words = util::fields(text);
  if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return namesProcessFileSystem(w); }))
    return pass();
  for (const std::string& w : words)
    if (namesEnvironment(w)) return refuse(kRefused);
  return pass();
}

ValidatorVerdict validateBraceExpansion(std::string_view command) {
  if (!has(command, '{')) return pass();
  std::string c = stripSingleQuotes(command);
  if (patterns().braceA.matches(c) && patterns().braceB.matches(c))
    return refuse("brace expansion detected — can create unexpected command arguments");
  return pass();
}

ValidatorVerdict validateUnicodeWhitespace(std::string_view c) {
  size_t i = 0, len = 0;
  while (i < c.size()) {
    if (static_cast<unsigned char>(c[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r = util::decodeRune(c, i, len);
    i += len;
    if (r >= 0x80 && util::isSpace(r))
      return refuse(fmt::format("unicode whitespace U+{:04X} detected — parser differential risk", static_cast<unsigned>(r)));
  }
  return pass();
}

ValidatorVerdict validateCarriageReturn(std::string_view c) {
  if (c.find('\r') != std::string_view::npos)
    return refuse("carriage return detected — causes parser differential between tools");
  return pass();
}

ValidatorVerdict validateDangerousVariables(std::string_view c) {
  if (!has(c, '$')) return pass();
  if (patterns().dangerousVariables.matches(c)) return refuse("variable expansion in redirection/pipe target detected");
  return pass();
}

ValidatorVerdict validateRedirections(std::string_view command) {
  std::string c = stripSingleQuotes(command);
  if (patterns().redirection.matches(c) || c.find(">>") != std::string::npos)
    return refuse("output redirection detected — use Write/Create tools instead");
  return pass();
}

ValidatorVerdict validateShellMetacharacters(std::string_view command) {
  std::string c = stripQuotes(command);
  if (c.find(';') != std::string::npos) return refuse("unquoted semicolon detected — command chaining");
  if (c.find("&&") != std::string::npos) return refuse("unquoted && detected — command chaining");
  if (c.find("||") != std::string::npos) return refuse("unquoted || detected — command chaining");
  return pass();
}

ValidatorVerdict validateBackslashEscapedOperators(std::string_view c) {
  for (std::string_view op : {"\\;", "\\|", "\\&", "\\<", "\\>"})
    if (c.find(op) != std::string_view::npos)
      return refuse(fmt::format("backslash-escaped operator {} detected — parser differential risk", util::quote(op)));
  return pass();
}

ValidatorVerdict validateNewlineInjection(std::string_view command) {
  std::string c = stripQuotes(command);
  if (c.find('\n') == std::string::npos) return pass();
  auto lines = util::split(c, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (util::trimSpace(lines[i]).empty()) continue;
    if (!lines[i - 1].empty() && lines[i - 1].back() == '\\') continue;
    return refuse("unquoted newline detected — potential command injection");
  }
  return pass();
}

ValidatorVerdict validateZshDangerousCommands(std::string_view c) {
  ValidatorVerdict v;
  forEachField(c, [&](std::string_view w) {
    if (inList(kZshPrecommandWords, w)) return true;
    if (inList(kZshDangerousCommands, w)) v = refuse(fmt::format("dangerous Zsh command {} blocked", util::quote(w)));
    return false;
  });
  return v;
}

ValidatorVerdict validateEnvVarHijack(std::string_view c) {
  if (!has(c, '=')) return pass();
  for (auto& m : patterns().envAssignment.findAllSubmatch(c))
    if (m.size() > 1 && inList(kHijackEnvVars, m[1]))
      return refuse(fmt::format("blocked environment variable {} — binary/module hijacking risk", m[1]));
  return pass();
}

// Whether the absolute path w leads back to the root: its steps taken in order, "." staying, ".."
// going up (never above the root), a last step of stars standing for what the folder holds and
// any other step going down ("/tmp/..", "/home/../..", "/*/.." all name the root).
bool leadsToRoot(std::string_view w) {
  size_t depth = 0;
  while (!w.empty()) {
    size_t slash = w.find('/');
    std::string_view step = w.substr(0, slash);
    w = slash == std::string_view::npos ? std::string_view() : w.substr(slash + 1);
    const bool last = w.find_first_not_of('/') == std::string_view::npos;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (depth > 0) --depth;
    } else if (!(last && step.find_first_not_of('*') == std::string_view::npos)) {
      ++depth;
    }
  }
  return depth == 0;
}

// What a recursive rm would wipe out whole: 0 none, 1 the root ("/", "//", "/*", "/.", a path whose
// steps lead back to it such as "/tmp/..", or a folder named by variables that may be empty:
// "$dir/*", "${dir}/"), 2 the home folder ("~", "~/", "$home/*", "${home}"); the word is
// lower-cased and unquoted. "${dir:?}/*" stops when the variable is empty and is not counted.
int wholeTreeOperand(std::string_view w) {
  auto onlyTail = [](std::string_view rest) { return rest.find_first_not_of("/.*") == std::string_view::npos; };
  if (w.starts_with("/")) return onlyTail(w) || leadsToRoot(w) ? 1 : 0;
  for (std::string_view home : {"~", "${home}", "$home"})
    if (w.starts_with(home)) return onlyTail(w.substr(home.size())) ? 2 : 0;
  if (!w.starts_with("$")) return 0;
  size_t i = 0;
  while (i < w.size() && w[i] == '$') {
    if (i + 1 < w.size() && w[i + 1] == '{') {
      size_t close = w.find('}', i);
      if (close == std::string_view::npos) return 0;
      if (w.substr(i, close - i).find(":?") != std::string_view::npos) return 0;
      i = close + 1;
    } else {
      ++i;
      while (i < w.size() && (std::isalnum(static_cast<unsigned char>(w[i])) || w[i] == '_')) ++i;
    }
  }
  std::string_view rest = w.substr(i);
  return rest.find('/') != std::string_view::npos && onlyTail(rest) ? 1 : 0;
}

// The commands of the table written another way than its rows: a recursive rm of the root or the
// home folder with the flags apart, in another order or with a long name ("rm -fr /", "rm -r -f
// ~", "rm --recursive ~/"), the operand quoted, escaped or behind variables that may be empty
// ("rm -rf '/'", "rm -rf \"$dir/\"*"), after sudo or a path ("/bin/rm"); a file system made with
// plain mkfs; dd writing anywhere with of=. Returns the row it belongs to, or nullptr.
const DangerousPattern* dangerousCommand(std::string_view lower) {
  std::string plain;
  plain.reserve(lower.size());
  for (char ch : lower) {
    if (ch == '\'' || ch == '"' || ch == '\\') continue;
    plain += (ch == ';' || ch == '&' || ch == '|' || ch == '(' || ch == ')' || ch == '`') ? '\n' : ch;
  }
  const DangerousPattern* found = nullptr;
  auto named = [](std::string_view w, std::string_view name) {
    return w == name || (w.size() > name.size() && w.ends_with(name) && w[w.size() - name.size() - 1] == '/');
  };
  for (const auto& line : util::split(plain, "\n")) {
    bool inRm = false, recursive = false, optionsEnded = false, inDd = false;
    int target = 0;
    forEachField(line, [&](std::string_view w) {
      if (named(w, "mkfs")) {
        found = &kDangerousPatterns[3];
        return false;
      }
      if (named(w, "dd")) {
        inDd = true;
        return true;
      }
      if (inDd && (w.starts_with("of=") || w.starts_with("if="))) {
        found = &kDangerousPatterns[4];
        return false;
      }
      if (named(w, "rm")) {
        inRm = true, recursive = false, optionsEnded = false, target = 0;
        return true;
      }
      if (!inRm) return true;
      if (!optionsEnded && w == "--") {
        optionsEnded = true;
      } else if (!optionsEnded && w.starts_with("--")) {
        recursive = recursive || w == "--recursive";
      } else if (!optionsEnded && w.starts_with("-") && w.size() > 1) {
        recursive = recursive || w.find('r') != std::string_view::npos;
      } else if (int t = wholeTreeOperand(w); t != 0 && (target == 0 || t < target)) {
        target = t;
      }
      if (recursive && target != 0) {
        found = target == 1 ? &kRemoveRoot : &kRemoveHome;
        return false;
      }
      return true;
    });
    if (found) return found;
  }
  return nullptr;
}

// Rows that name a whole tree ("rm -rf /", "rm -rf ~", "chmod -r 777 /") match only where the word
// goes on with nothing but "/", "." or "*": "rm -rf /tmp/build" removes one folder, not the root.
bool rowMatches(std::string_view lower, const DangerousPattern& p) {
  bool tree = p.text.ends_with("/") || p.text.ends_with("~");
  for (size_t at = lower.find(p.text); at != std::string_view::npos; at = lower.find(p.text, at + 1)) {
    if (!tree) return true;
    size_t i = at + p.text.size();
    while (i < lower.size() && (lower[i] == '/' || lower[i] == '.' || lower[i] == '*')) ++i;
    if (i == lower.size() || std::string_view(" \t\n;&|)'\"`").find(lower[i]) != std::string_view::npos) return true;
  }
  return false;
}

ValidatorVerdict validateDangerousPatterns(std::string_view c) {
  std::string lower = util::toLower(c);
  for (auto& p : kDangerousPatterns)
    if (rowMatches(lower, p)) return refuse(fmt::format("dangerous pattern blocked: {}", p.description));
  // The rows are plain texts; the same commands written with other spacing, flags or quotes are
  // the same danger.
  if (const DangerousPattern* p = dangerousCommand(lower))
    return refuse(fmt::format("dangerous pattern blocked: {}", p->description));
  std::string packed;
  for (char ch : lower)
    if (ch != ' ' && ch != '\t') packed += ch;
  if (packed.find(kForkBomb.text) != std::string::npos)
    return refuse(fmt::format("dangerous pattern blocked: {}", kForkBomb.description));
  return pass();
}

ValidatorVerdict validateJqInjection(std::string_view c) {
  ValidatorVerdict v;
  bool seen = false;
  forEachField(c, [&](std::string_view w) {
    if (seen && w.find("system(") != std::string_view::npos) {
      v = refuse("jq system() function blocked — arbitrary command execution");
      return false;
    }
    if (w == "jq" || w == "yq") seen = true;
    return true;
  });
  return v;
}

// Where the first comment of the text begins, or npos: a "#" at the start of a word (after a
// blank, an operator or the start of the text), outside double quotes and not escaped. A "#"
// inside a word ("${x##*/}", "$#", "a#b") or a double-quoted text starts none.
size_t commentStart(std::string_view c) {
  bool inDouble = false;
  for (size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (ch == '\\') {
      ++i;
    } else if (ch == '"') {
      inDouble = !inDouble;
    } else if (ch == '#' && !inDouble) {
      if (i == 0 || std::string_view(" \t\n;&|()<>").find(c[i - 1]) != std::string_view::npos) return i;
    }
  }
  return std::string_view::npos;
}

ValidatorVerdict validateCommentQuoteDesync(std::string_view command) {
  if (!has(command, '#')) return pass();
  const std::string text = stripSingleQuotes(command);
  const size_t start = commentStart(text);
  if (start != std::string::npos && patterns().commentDesync.matches(std::string_view(text).substr(start)))
    return refuse("comment-quote desync pattern detected — can hide code after #");
  return pass();
}

bool isReadOnlyCommand(std::string_view first, std::string_view second) {
  auto slash = first.rfind('/');
  if (slash != std::string_view::npos) first = first.substr(slash + 1);
  if (inList(kReadOnlyCommands, first)) return true;
  if (first == "git") return inList(kGitReadOnlySubcommands, second);
  if (first == "go") return inList(kGoReadOnlySubcommands, second);
  return false;
}

// ---- Read-only with the options given ----

using Values = std::vector<std::optional<std::string>>;

bool isOption(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// Whether w is one of the long options (alone or as "--name=value") or a short option cluster
// holding one of the letters ("-Pi" holds i).
bool hasOption(std::string_view w, std::initializer_list<std::string_view> longs, std::string_view letters = {}) {
  for (auto l : longs)
    if (w == l || (w.starts_with(l) && w.size() > l.size() && w[l.size()] == '=')) return true;
  if (!letters.empty() && w.size() > 1 && w[0] == '-' && w[1] != '-')
    return w.find_first_of(letters, 1) != std::string_view::npos;
  return false;
}

// The options of a read-only program that make it write, delete or run something.
bool writingOption(std::string_view program, std::string_view w) {
  if (program == "find")
    return hasOption(w, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"});
  if (program == "date") return hasOption(w, {"--set"}, "s");
  if (program == "yq") return hasOption(w, {"--inplace"}, "i");
  if (program == "less") return hasOption(w, {"--log-file", "--LOG-FILE"}, "oO");
  if (program == "file") return hasOption(w, {"--compile"}, "C");
  if (program == "rg") return hasOption(w, {"--pre"});
  if (program == "ag" || program == "ack") return hasOption(w, {"--pager"});
  return false;
}

// Programs whose options can make them write or run something: a word whose value is not fixed
// may be such an option, so it makes the command not read-only.
bool optionSensitive(std::string_view program) {
  for (std::string_view p : {"find", "date", "yq", "less", "file", "rg", "ag", "ack", "env", "git", "go"})
    if (p == program) return true;
  return false;
}

// env lists the environment unless it is given a command to run (or -S with one).
bool envReadOnly(const Values& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    std::string_view w = *v[i];
    if (w == "-u" || w == "--unset") {
      ++i;
      continue;
    }
    if (w == "-0" || w == "--null" || w == "-i" || w == "--ignore-environment" || w == "-" ||
        w.starts_with("--unset="))
      continue;
    if (!isOption(w) && w.find('=') != std::string_view::npos && w.front() != '=') continue;  // NAME=value
    return false;
  }
  return true;
}

bool gitReadOnly(const Values& v) {
  std::string_view sub = *v[1];
  std::vector<std::string_view> positional, options;
  for (size_t i = 2; i < v.size(); ++i) (isOption(*v[i]) ? options : positional).push_back(*v[i]);
  auto any = [&](std::initializer_list<std::string_view> longs, std::string_view letters = {}) {
    for (auto o : options)
      if (hasOption(o, longs, letters)) return true;
    return false;
  };
  // Every read-only subcommand that writes a file with --output.
  if (any({"--output"})) return false;
  if (sub == "branch") {
    if (any({"--delete", "--move", "--copy", "--force", "--set-upstream-to", "--unset-upstream", "--edit-description",
             "--track", "--no-track", "--create-reflog"},
            "dDmMcCfut"))
      return false;
    // A name makes a branch, unless the command lists ("git branch --list 'x*'").
    return positional.empty() || any({"--list", "--all", "--remotes", "--contains", "--no-contains", "--merged",
                                      "--no-merged", "--points-at"},
                                     "lar");
  }
  if (sub == "remote") return positional.empty() || positional[0] == "show" || positional[0] == "get-url";
  if (sub == "config") {
    if (any({"--unset", "--unset-all", "--add", "--replace-all", "--edit", "--rename-section", "--remove-section"}, "e"))
      return false;
    if (any({"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color", "--get-colorbool", "--list"}, "l"))
      return true;
    if (!positional.empty() && (positional[0] == "get" || positional[0] == "list")) return true;
    return positional.size() <= 1;  // one key is read; a key and a value are written
  }
  return true;
}

bool goReadOnly(const Values& v) {
  std::string_view sub = *v[1];
  for (size_t i = 2; i < v.size(); ++i) {
    std::string_view w = *v[i];
    if (hasOption(w, {"-toolexec", "--toolexec", "-vettool", "--vettool", "-exec", "--exec"})) return false;
    if (sub == "env" && hasOption(w, {"-w", "-u", "--w", "--u"})) return false;
  }
  return true;
}

// One simple command of the tree, with what it is given.
bool readOnlyInvocation(const Values& v) {
  if (v.empty() || !v[0]) return false;
  std::string_view program = *v[0];
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program = program.substr(slash + 1);
  std::string_view second = v.size() > 1 && v[1] ? std::string_view(*v[1]) : std::string_view();
  if (!isReadOnlyCommand(program, second)) return false;
  if (!optionSensitive(program)) return true;
  for (const auto& w : v)
    if (!w) return false;
  if (program == "env") return envReadOnly(v);
  if (program == "git") return gitReadOnly(v);
  if (program == "go") return goReadOnly(v);
  for (size_t i = 1; i < v.size(); ++i)
    if (writingOption(program, *v[i])) return false;
  return true;
}

BashVerdict refused(std::string_view id, std::string reason, bool report) {
  if (report) emitSecurityEvent(id, true);
  return BashVerdict{false, std::move(reason), std::string(id)};
}

// The analysis proper on an already trimmed, non-empty command; the parsed tree is handed back
// through `tree` when the caller wants it. A refusal is reported as a security event when report
// is set.
//
// The text validators that the tree covers run for no command: where the command parsed, the tree
// answers for them; where it did not, their guesses about an unparsed text (an "unquoted ||" in a
// valid condition) would name a danger that is not there, so such a command is not analysed and
// waits for the user's approval instead. The other validators run in both cases: their reasons do
// not depend on the parse.
BashVerdict analyze(std::string_view trimmed, std::optional<BashAST>* tree, bool report) {
  auto parsedTree = parseBashAST(trimmed);
  bool parsed = parsedTree.has_value();
  if (parsed) {
    ASTVerdict v = findingsVerdict(walkAST(*parsedTree));
    if (!v.ok) return refused(v.id, std::move(v.reason), report);
  }
  // Here-document bodies are data: the line checks read the command without them. The checks for
  // variables at a pipe or redirection and for brace expansion read, where the line parsed, only
  // the signs bash takes as such: "[[ -z $a || -z $b ]]", "(( $n > 5 ))", "{ a, b; }" and
  // quoted "{x, y}" name no such danger.
  const std::string lines = parsed ? parsedTree->lineText() : std::string(trimmed);
  const std::string operators = parsed ? parsedTree->operatorText() : std::string(trimmed);
  for (auto& v : bashValidators()) {
    if (isAstCoveredValidator(v.id)) continue;
    const bool onOperators = v.id == "dangerous_variables" || v.id == "brace_expansion";
    auto r = v.id == "newline_injection" ? v.fn(util::trimSpace(lines)) : v.fn(onOperators ? operators : trimmed);
    if (!r.passes) return refused(v.id, std::move(r.reason), report);
  }
  if (!parsed) {
    BashVerdict v;
    v.ok = false;
    v.analysed = false;
    v.id = std::string(kNotAnalysed);
    v.reason = fmt::format("command not analysed: it could not be parsed as Bash ({}); it runs only with approval",
                           parsedTree.error().message);
    return v;
  }
  if (tree) tree->emplace(std::move(*parsedTree));
  return {};
}

}  // namespace

const std::vector<BashValidator>& bashValidators() {
  static const std::vector<BashValidator> table = {
      {"incomplete_cmd", validateIncompleteCommand},
      {"control_chars", validateControlCharacters},
      {"unc_path", validateUNCPath},
      {"device_path", validateDevicePath},
      {"ansi_c_quoting", validateANSICQuoting},
      {"obfuscated_flags", validateObfuscatedFlags},
      {"command_substitution", validateCommandSubstitution},
      {"ifs_injection", validateIFSInjection},
      {"proc_environ", validateProcEnvironAccess},
      {"brace_expansion", validateBraceExpansion},
      {"unicode_whitespace", validateUnicodeWhitespace},
      {"carriage_return", validateCarriageReturn},
      {"dangerous_variables", validateDangerousVariables},
      {"redirections", validateRedirections},
      {"shell_metacharacters", validateShellMetacharacters},
      {"backslash_operators", validateBackslashEscapedOperators},
      {"newline_injection", validateNewlineInjection},
      {"zsh_dangerous", validateZshDangerousCommands},
      {"env_var_hijack", validateEnvVarHijack},
      {"dangerous_patterns", validateDangerousPatterns},
      {"jq_injection", validateJqInjection},
      {"comment_desync", validateCommentQuoteDesync},
  };
  return table;
}

bool isAstCoveredValidator(std::string_view id) { return inList(kAstCovered, id); }

bool isZshDangerousCommand(std::string_view name) { return inList(kZshDangerousCommands, name); }

std::string stripSingleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inSingle = false;
  size_t i = 0, len = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      if (c == '\'')
        inSingle = !inSingle;
      else if (!inSingle)
        out.push_back(c);
      continue;
    }
    char32_t r = util::decodeRune(text, i, len);
    i += len;
    if (!inSingle) util::appendRune(out, r);
  }
  return out;
}

std::string stripQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inSingle = false, inDouble = false, escaped = false;
  size_t i = 0, len = 0;
  while (i < text.size()) {
    char32_t r = static_cast<unsigned char>(text[i]);
    if (r < 0x80) {
      len = 1;
    } else {
      r = util::decodeRune(text, i, len);
    }
    i += len;
    if (escaped) {
      if (!inSingle && !inDouble) util::appendRune(out, r);
      escaped = false;
    } else if (r == '\\' && !inSingle) {
      if (!inDouble) util::appendRune(out, r);
      escaped = true;
    } else if (r == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (r == '"') {
      if (!inSingle) inDouble = !inDouble;
    } else if (!inSingle && !inDouble) {
      util::appendRune(out, r);
    }
  }
  return out;
}

BashVerdict ValidateBashCommand(std::string_view command) {
  std::string_view trimmed = util::trimSpace(command);
  if (trimmed.empty()) return {};
  return analyze(trimmed, nullptr, true);
}

BashVerdict AnalyzeBashCommand(std::string_view command) {
  std::string_view trimmed = util::trimSpace(command);
  if (trimmed.empty()) return {};
  return analyze(trimmed, nullptr, false);
}

bool IsCommandReadOnly(std::string_view command) {
  std::string_view trimmed = util::trimSpace(command);
  if (trimmed.empty()) return false;
  std::optional<BashAST> tree;
  if (!analyze(trimmed, &tree, true).ok || !tree) return false;
  auto words = util::fields(trimmed);
  if (words.empty() || !isReadOnlyCommand(words[0], words.size() > 1 ? words[1] : "")) return false;
  // Every command of the line, nested ones included, must be read-only with what it is given,
  // and without variables set for it alone or for the commands after it (they can make a reading
  // program run another).
  if (setsVariables(*tree)) return false;
  auto commands = simpleCommands(*tree);
  if (commands.empty()) return false;
  for (auto& sc : commands)
    if (sc.assigns || !readOnlyInvocation(sc.values)) return false;
  return true;
}

}  // namespace solvaren::tools::bash
