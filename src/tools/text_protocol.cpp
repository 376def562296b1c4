#include "tools/text_protocol.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "types/tool_call.h"
#include "util/strings.h"
#include "util/truncate.h"
#include "util/utf8.h"

namespace solvaren::tools {

namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr int kResultMax = 64000;

// Long labels keep their first 22 bytes and "..."; from 26 bytes up for paths and commands.
constexpr size_t kLabelKeep = 22;
constexpr size_t kLabelMax = 25;
constexpr size_t kPatternMax = 20;
constexpr size_t kPatternKeep = 17;

std::string cut(std::string_view s, size_t keep) { return std::string(util::cutBytes(s, keep)) + "..."; }

std::string capLabel(std::string_view s) { return s.size() <= kLabelMax ? std::string(s) : cut(s, kLabelKeep); }

// The value of the key matching `want` in any letter case: the exact key when present, else the
// last one. Every matching value must pass `kindOk` (null counts as absent).
template <class KindOk>
std::optional<const util::OrderedJson*> field(const util::OrderedJson& obj, std::string_view want, KindOk kindOk) {
  const util::OrderedJson* found = nullptr;
  bool exact = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!util::equalFold(it.key(), want)) continue;
    if (!it->is_null() && !kindOk(*it)) return std::nullopt;  // a wrong kind fails the block
    if (exact) continue;
    found = &*it;
    exact = it.key() == want;
  }
  return found;
}

std::optional<ToolCall> decodeBlock(std::string_view body, const CallBlockRules& rules) {
  auto parsed = util::parseOrderedJson(body);
  if (!parsed) return std::nullopt;
  ToolCall call;
  if (parsed->is_object()) {
    auto name = field(*parsed, "name", [](const util::OrderedJson& v) { return v.is_string(); });
    auto params = field(*parsed, "params", [](const util::OrderedJson& v) { return v.is_object(); });
    if (!name || !params) return std::nullopt;
    if (*name && !(*name)->is_null()) call.Name = (*name)->get<std::string>();
    if (*params && !(*params)->is_null()) {
      auto plain = util::parseJson(util::dumpJson(**params));
      if (!plain) return std::nullopt;
      call.Params = std::move(*plain);
    }
  } else if (!parsed->is_null()) {
    return std::nullopt;  // a JSON null decodes as a call without anything
  }
  if (rules.nameRequired && call.Name.empty()) return std::nullopt;
  return call;
}

std::optional<std::string> textParam(const util::Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ScannedCalls scanToolCalls(std::string_view text, const CallBlockRules& rules) {
  ScannedCalls out;
  // The text is buf[0, kept) followed by buf[at, end): the blocks taken out are the gap between
  // the two, so taking one out moves no more than the text before it (never the rest of the
  // answer), and an answer of a great many blocks that give no call costs as much as its length.
  std::string buf(text);
  size_t kept = 0;
  size_t at = 0;
  // Moves buf[at, to) to the end of the kept text.
  auto keep = [&](size_t to) {
    if (kept != at) std::memmove(buf.data() + kept, buf.data() + at, to - at);
    kept += to - at;
    at = to;
  };
  while (out.calls.size() < types::kMaxCallsPerAnswer) {
    const size_t open = buf.find(kOpenTag, at);
    if (open == std::string::npos) break;
    const size_t bodyStart = open + kOpenTag.size();
    const size_t close = buf.find(kCloseTag, bodyStart);
    if (close == std::string::npos) break;  // an unclosed block ends the scan
    const std::string_view body = util::trimSpace(std::string_view(buf).substr(bodyStart, close - bodyStart));
    if (auto call = decodeBlock(body, rules)) out.calls.push_back(std::move(*call));
    const size_t end = close + kCloseTag.size();
    if (rules.rescanAfterRemoval) {
      keep(open);
      // No opening tag lies wholly before the removed block; a new one can only span its place:
      // the kept text's last bytes go back in front of the text after the block.
      const size_t back = std::min(kept, kOpenTag.size() - 1);
      at = end - back;
      kept -= back;
      std::memmove(buf.data() + at, buf.data() + kept, back);
    } else {
      keep(end);
    }
  }
  keep(buf.size());
  buf.resize(kept);
  out.remaining = std::move(buf);
  return out;
}

std::vector<ToolCall> ParseToolCalls(std::string_view text) { return scanToolCalls(text, kConsoleCallRules).calls; }

std::string FormatToolResult(std::string_view name, const util::Json&, const Result& result) {
  std::string body = result.Success ? result.Output : fmt::format("Error: {}\n{}", result.Error, result.Output);
  if (body.size() > static_cast<size_t>(kResultMax)) body = util::TruncateMiddle(body, kResultMax);
  return fmt::format("<tool_result name=\"{}\">\n{}\n</tool_result>", name, body);
}

std::string FormatToolCallShort(std::string_view name, const util::Json& params) {
  auto labelled = [&](std::string_view key, const char* with, const char* without) {
    auto v = textParam(params, key);
    return v ? fmt::format(fmt::runtime(with), shortPath(*v)) : std::string(without);
  };
  if (name == "LS") return labelled("path", "Listing {}", "Listing directory");
  if (name == "Edit") return labelled("path", "Editing {}", "Editing file");
  if (name == "Read") return labelled("path", "Reading {}", "Reading file");
  if (name == "Create") return labelled("path", "Creating {}", "Creating file");
  if (name == "Explore") return labelled("path", "Exploring {}", "Exploring project");
  if (name == "Grep") {
    auto p = textParam(params, "pattern");
    if (!p) return "Searching files";
    return "Searching: " + (p->size() > kPatternMax ? cut(*p, kPatternKeep) : *p);
  }
  if (name == "Execute") {
    if (auto program = textParam(params, "program")) return "Running: " + capLabel(*program);
    if (auto command = textParam(params, "command")) return "Running: " + shortCmd(*command);
    return "Running command";
  }
  return fmt::format("Using {}", name);
}

std::string shortPath(std::string_view path) {
  const std::vector<std::string> pieces = util::split(path, "/");
  std::string last = pieces.back();
  if (last.empty() && pieces.size() >= 2) last = pieces[pieces.size() - 2];
  return capLabel(last);
}

std::string shortCmd(std::string_view command) {
  const std::string_view trimmed = util::trimSpace(command);
  const std::vector<std::string> words = util::fields(trimmed);
  if (words.empty()) return capLabel(trimmed);
  const size_t slash = words[0].rfind('/');
  const std::string program = slash == std::string::npos ? words[0] : words[0].substr(slash + 1);
  if (words.size() >= 2) return capLabel(program + " " + words[1]);
  return capLabel(program);
}

}  // namespace solvaren::tools
