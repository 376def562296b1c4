/*
 * Measures a message history and shortens its older parts without asking a model. Sizes come in
 * two units, estimated tokens (characters divided by four) and plain bytes, and both count text,
 * tool results and tool calls. microAge replaces old tool results by short forms and marks them
 * Aged so that a later pass skips them; a second pass removes outdated injected notes. A result's
 * text is split into single results, each is shortened in a form chosen by its tool, and the
 * remaining helpers find the paths, symbols and previews that those forms show.
 */
#include "rationalizer/context/context_pressure.h"

#include <algorithm>
#include <unordered_set>

#include "tools/tool_spec.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

using types::kToolsExecuted;
constexpr std::string_view kToolsAged = "[tools — aged]";

const util::Regex& taggedResultRe() {
  // The dot also matches newlines, and the lazy group stops at the first closing tag, so two
  // results in one message match separately.
  static const util::Regex re = util::Regex::must(R"re((?s)<tool_result name="([^"]+)">\s*(.*?)\s*</tool_result>)re");
  return re;
}
const util::Regex& taggedNameRe() {
  // Needs the opening tag only, so it finds the name even where the closing tag has been cut off.
  static const util::Regex re = util::Regex::must(R"re(<tool_result name="([^"]+)">)re");
  return re;
}
const util::Regex& bracketNameRe() {
  static const util::Regex re = util::Regex::must(R"re(\[(\w+)\])re");
  return re;
}
const util::Regex& rootedPathRe() {
  // The path must start the text or follow white space, and it cannot contain a colon:
  // "/src/a.go:12" gives "/src/a.go".
  static const util::Regex re = util::Regex::must(R"re((?:^|\s)(/[^\s:]+\.\w+))re");
  return re;
}
const util::Regex& urlRe() {
  // Stops at quotes and angle brackets, so a link inside an HTML attribute ends where the
  // attribute does.
  static const util::Regex re = util::Regex::must(R"re(https?://[^\s"<>]+)re");
  return re;
}

// A null pointer means that no such pattern exists for the language. The others point at
// function-local statics, so copies of this struct stay valid.
struct SymbolPatterns {
  const util::Regex* funcs = nullptr;
  const util::Regex* types = nullptr;
  const util::Regex* classes = nullptr;
};

SymbolPatterns symbolPatternsFor(std::string_view ext) {
  // Matches only at the start of a line, so indented methods are left out.
  static const util::Regex pyFunc = util::Regex::must(R"re((?m)^def\s+(\w+))re");
  static const util::Regex pyClass = util::Regex::must(R"re((?m)^class\s+(\w+))re");
  // The optional group skips a method's receiver: "func (s *Server) Run(" gives "Run".
  static const util::Regex goFunc = util::Regex::must(R"re((?m)^(?:\s*)func\s+(?:\([^)]+\)\s+)?(\w+)\()re");
  static const util::Regex goType = util::Regex::must(R"re((?m)^type\s+(\w+)\s+)re");
  static const util::Regex jsFunc = util::Regex::must(R"re((?m)(?:function|export\s+function)\s+(\w+))re");
  static const util::Regex jsType = util::Regex::must(R"re((?m)(?:interface|export\s+interface)\s+(\w+))re");
  static const util::Regex jsClass = util::Regex::must(R"re((?m)class\s+(\w+))re");
  if (ext == ".py") return {&pyFunc, nullptr, &pyClass};
  if (ext == ".go") return {&goFunc, &goType, nullptr};
  if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") return {&jsFunc, &jsType, &jsClass};
  return {};
}

// Returns the first capture group of each match, without duplicates, in order of first appearance.
// A pattern without a group yields nothing.
std::vector<std::string> matchesOf(std::string_view text, const util::Regex& re) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& m : re.findAllSubmatch(text)) {
    if (m.size() < 2) continue;
    if (seen.insert(m[1]).second) out.push_back(m[1]);
  }
  return out;
}

// "a, b, c" with a list longer than `max` keeping its first max−1 names and a "+N" in last place.
std::string joinCapped(const std::vector<std::string>& names, size_t max) {
  if (names.size() <= max) return util::join(names, ", ");
  // Ten names with max 8 show seven and "+3". max must be at least 1, or max − 1 wraps around.
  std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(max - 1));
  shown.push_back("+" + std::to_string(names.size() - (max - 1)));
  return util::join(shown, ", ");
}

// The extension of a path from its last dot, unless a separator comes after that dot.
std::string lowerExtension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return util::toLower(path.substr(i));
  }
  return "";
}

}  // namespace

std::string encodeToolInput(const util::Json& input) { return util::dumpJsonHtmlSafe(input); }

// Each part is divided and rounded down on its own: a 7-character text and a 3-character tool name
// count 1 + 0, not 10 / 4 = 2. Many tiny parts can therefore add up to nothing.
int64_t calculateMessagesTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += static_cast<int64_t>(util::runeCount(m.Content) / 4);
    for (const auto& r : m.ToolResults) total += static_cast<int64_t>(util::runeCount(r.Content) / 4);
    for (const auto& u : m.ToolUses) {
      total += static_cast<int64_t>(util::runeCount(u.Name) / 4);
      total += static_cast<int64_t>(util::runeCount(encodeToolInput(u.Input)) / 4);
    }
  }
  return total;
}

MessagesStats getMessagesStats(const std::vector<Message>& messages, int64_t limit) {
  MessagesStats s;
  s.count = static_cast<int64_t>(messages.size());
  s.tokens = calculateMessagesTokens(messages);
  s.limit = limit;
  // A limit of zero or less reports 0 instead of dividing by it; a history over the limit reports
  // more than 100.
  s.percent = limit > 0 ? static_cast<double>(s.tokens) / static_cast<double>(limit) * 100.0 : 0;
  return s;
}

// Counts bytes where calculateMessagesTokens counts characters, so accented text weighs more here.
// The two results must not be compared with each other.
int64_t contextPressure(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += static_cast<int64_t>(m.Content.size());
    for (const auto& r : m.ToolResults) total += static_cast<int64_t>(r.Content.size());
    for (const auto& u : m.ToolUses) {
      total += static_cast<int64_t>(u.Name.size());
      total += static_cast<int64_t>(encodeToolInput(u.Input).size());
    }
  }
  return total;
}

// `limit` decides whether to cut and `keep` how much stays before the three dots: 60 and 57 hold
// the result within 60 bytes.
std::string cutWithEllipsis(std::string_view s, size_t limit, size_t keep) {
  if (s.size() <= limit) return std::string(s);
  std::string out(util::cutBytes(s, keep));
  out += "...";
  return out;
}

// Content alone decides, so a pass that strips a message's lists but wants to keep the message
// must leave some text in it.
void sweepEmptyMessages(std::vector<Message>& messages) {
  std::erase_if(messages, [](const Message& m) { return m.Content.empty(); });
}

void ageSystemInjections(std::vector<Message>& messages, int64_t currentTurn) {
  int aged = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    // The comparison is strict: a note exactly kInjectionMaxAgeTurns old stays, and one a turn
    // older goes.
    if (m.Aged || m.Kind != types::KindSystemInjection || !(m.TurnID < currentTurn - kInjectionMaxAgeTurns)) continue;
    bool betweenAssistants = i > 0 && i + 1 < messages.size() && messages[i - 1].Role == "assistant" &&
                             messages[i + 1].Role == "assistant";
    if (betweenAssistants) {
      // Removing it would leave two assistant turns side by side, which gateways reject.
      m.Content = "[...]";
      // Neither marked Aged nor counted, so a later call looks at it again and can remove it once
      // its neighbours have changed.
      continue;
    }
    // Only emptied here and erased after the loop, so indices and neighbours stay put while the
    // loop runs.
    m.Content.clear();
    m.Aged = true;
    ++aged;
  }
  if (aged >= 1) {
    sweepEmptyMessages(messages);
    util::logf("[context-aging] turn={} aged {} system injections", currentTurn, aged);
  }
}

// The light counterpart of Compactor::MicroCompact: it keeps a short form of each old result
// instead of just the tool's name.
void microAge(std::vector<Message>& messages) {
  int64_t before = contextPressure(messages);
  std::vector<size_t> positions;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].Kind == types::KindToolResults && !messages[i].Aged) positions.push_back(i);
  // Returns when there is nothing beyond the newest kMicroAgeKeep, which also keeps the
  // subtraction below from wrapping.
  if (positions.size() < static_cast<size_t>(kMicroAgeKeep) + 1) return;
  size_t compress = positions.size() - kMicroAgeKeep;
  for (size_t k = 0; k < compress; ++k) {
    size_t idx = positions[k];
    auto& m = messages[idx];
    size_t oldLen = m.Content.size();
    m.Content = ageToolResultMessage(m.Content);
    // The short form lives in Content; keeping the structured copies would keep the full text in
    // the history.
    m.ToolResults.clear();
    if (idx > 0) {
      auto& prev = messages[idx - 1];
      if (prev.Role == "assistant" && !prev.ToolUses.empty()) {
        // The calls go together with the results they produced. The placeholder set below also
        // saves a message without text from the sweep at the end.
        prev.ToolUses.clear();
        prev.Aged = true;
        if (prev.Content.empty() || prev.Content == kToolsExecuted) prev.Content = kToolsAged;
      }
    }
    m.Aged = true;
    util::logf("[micro-aging] idx={} saved={}B", idx,
               static_cast<int64_t>(oldLen) - static_cast<int64_t>(m.Content.size()));
  }
  sweepEmptyMessages(messages);
  int64_t after = contextPressure(messages);
  util::logf("[micro-aging] compressed={} kept={} before={} after={} saved={} bytes", compress, kMicroAgeKeep, before,
             after, before - after);
}

// Rebuilds the message from its tagged results, so text outside the tags is dropped. Without a
// complete tag pair the older untagged form is tried.
std::string ageToolResultMessage(std::string_view content) {
  auto matches = taggedResultRe().findAllSubmatch(content);
  if (matches.empty()) return ageOldFormatToolResults(content);
  std::string out = "Tool results:\n\n";
  for (auto& m : matches) {
    out += ageToolContent(m[1], m[2]);
    out += "\n\n";
  }
  return out;
}

// Handles results separated by blank lines; text without the heading comes back unchanged. Piece 0
// is the heading, so the loop starts at 1, and each later piece is shortened on its own.
std::string ageOldFormatToolResults(std::string_view content) {
  if (!content.starts_with("Tool results:")) return std::string(content);
  auto pieces = util::split(content, "\n\n");
  std::string out = "Tool results:\n\n";
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto piece = util::trimSpace(pieces[i]);
    if (piece.empty()) continue;
    out += ageToolContent(extractToolNameFromResult(piece), piece);
    out += "\n\n";
  }
  return out;
}

// The tag is tried first, because a result's own text may hold bracketed words that are not tool
// names.
std::string extractToolNameFromContent(std::string_view content) {
  if (auto m = taggedNameRe().findSubmatch(content)) return (*m)[1];
  return extractToolNameFromResult(content);
}

std::string extractToolNameFromResult(std::string_view result) {
  if (auto m = bracketNameRe().findSubmatch(result)) return (*m)[1];
  return "";
}

std::string ageToolContent(std::string_view name, std::string_view text) {
  switch (tools::toolSpecs().ageForm(name)) {
    case tools::AgeForm::Read:
      return ageReadResult(text);
    case tools::AgeForm::Search:
      return ageSearchResult(name, text);
    case tools::AgeForm::Exec:
      return ageExecResult(text);
    case tools::AgeForm::Web:
      return ageWebResult(name, text);
    case tools::AgeForm::Whole:
      // Leaves the switch for the return below, which keeps the full text and only puts the name
      // in front.
      break;
  }
  return fmt::format("[{}] {}", name, text);
}

std::string ageReadResult(std::string_view text) {
  std::string path = extractPathFromContent(text);
  // Counts line breaks plus one, so a text ending in a newline counts one more line than it shows.
  size_t lineCount = util::countSubstr(text, "\n") + 1;
  std::string symbols = extractSymbols(text, lowerExtension(path));
  if (symbols.empty()) symbols = previewLines(util::split(text, "\n"), 3);
  return fmt::format("[Read {} — {} lines | {}]", path, lineCount, symbols);
}

std::string ageSearchResult(std::string_view name, std::string_view text) {
  auto lines = util::split(util::trimSpace(text), "\n");
  std::vector<std::string> shown;
  // Seven lines show the first five, followed by ", ... +2 more" from the tail.
  for (size_t i = 0; i < lines.size() && i < 5; ++i) shown.push_back(cutWithEllipsis(util::trimSpace(lines[i]), 60, 57));
  std::string tail = lines.size() > 5 ? fmt::format(", ... +{} more", lines.size() - 5) : "";
  return fmt::format("[{} — {} results: {}{}]", name, lines.size(), util::join(shown, ", "), tail);
}

std::string ageExecResult(std::string_view text) {
  // Failed runs are never shortened: the model needs the whole error.
  if (text.find("ERROR:") != std::string_view::npos || text.find("FAILED") != std::string_view::npos ||
      text.find("Error:") != std::string_view::npos || text.find("FAIL") != std::string_view::npos)
    return std::string(text);
  auto lines = util::split(util::trimSpace(text), "\n");
  std::string command;
  for (const auto& l : lines) {
    // The first line with either prefix wins: "$ make test" gives "make test". The line count
    // reported below includes this line.
    if (l.starts_with("$ ") || l.starts_with("Command:")) {
      std::string_view c = util::trimPrefix(l, "$ ");
      c = util::trimPrefix(c, "Command: ");
      command = cutWithEllipsis(c, 60, 57);
      break;
    }
  }
  // Without a marked command, the first line of output stands in for it.
  if (command.empty() && !lines.empty()) command = cutWithEllipsis(lines[0], 60, 57);
  return fmt::format("[Execute {} — OK, {} lines output]", util::quote(command), lines.size());
}

std::string ageWebResult(std::string_view name, std::string_view text) {
  // Limit and keep are equal here, so a shortened preview can reach 503 bytes with its dots.
  std::string preview = cutWithEllipsis(text, 500, 500);
  // Searches the whole text, not the preview, so the link shown may come from beyond the cut.
  if (auto m = urlRe().findSubmatch(text))
    return fmt::format("[{} {} — {} chars | {}]", name, (*m)[0], text.size(), preview);
  return fmt::format("[{} — {} chars | {}]", name, text.size(), preview);
}

std::string extractPathFromContent(std::string_view text) {
  size_t start = 0;
  // The last line sets start to size + 1, which ends the loop; `<=` still lets an empty last line
  // through.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = util::trimSpace(text.substr(start, end - start));
    if (line.starts_with("File: ")) return std::string(line.substr(6));
    // 12 is the length of the prefix just tested.
    if (line.starts_with("OK | [Read] ")) return std::string(line.substr(12));
    start = end + 1;
  }
  // Only the first 500 bytes are searched, so a path mentioned deep inside a file is not taken for
  // the file's own.
  if (auto m = rootedPathRe().findSubmatch(util::cutBytes(text, 500))) return (*m)[1];
  return "<file>";
}

// Joins the groups that matched, as in "funcs: a, b | types: T". An empty result tells
// ageReadResult to show a preview instead.
std::string extractSymbols(std::string_view text, std::string_view ext) {
  auto pats = symbolPatternsFor(ext);
  std::vector<std::string> parts;
  if (pats.funcs) {
    auto names = matchesOf(text, *pats.funcs);
    if (!names.empty()) parts.push_back("funcs: " + joinCapped(names, 8));
  }
  if (pats.types) {
    auto names = matchesOf(text, *pats.types);
    if (!names.empty()) parts.push_back("types: " + joinCapped(names, 5));
  }
  if (pats.classes) {
    auto names = matchesOf(text, *pats.classes);
    if (!names.empty()) parts.push_back("classes: " + util::join(names, ", "));
  }
  return util::join(parts, " | ");
}

std::vector<std::string> extractMatches(std::string_view text, std::string_view pattern) {
  auto re = util::Regex::compile(pattern);
  // A pattern that does not compile counts as no matches.
  if (!re) return {};
  return matchesOf(text, *re);
}

std::string previewLines(const std::vector<std::string>& lines, int maxLines) {
  std::vector<std::string> kept;
  for (const auto& l : lines) {
    // Counts the lines kept, not those read, so blank lines do not use up the allowance.
    if (static_cast<int>(kept.size()) >= maxLines) break;
    auto t = util::trimSpace(l);
    if (t.empty()) continue;
    kept.push_back(cutWithEllipsis(t, 80, 77));
  }
  return util::join(kept, " | ");
}

}  // namespace solvaren::rationalizer
