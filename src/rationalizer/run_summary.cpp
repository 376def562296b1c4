/*
 * Reduces tool calls to signature strings and builds a run's summary line from a set of them.
 * toolCallNormalizedSig chooses the form by the tool's spec, and saveSummarySimple recognises
 * writes and commands by the "Write:", "Edit:" and "Exec:" prefixes, so the two must change
 * together. The parameter helpers accept several key names per value, which lets differently
 * worded calls share a signature.
 */
#include "rationalizer/run_summary.h"

#include <cmath>

#include <fmt/format.h>

#include "rationalizer/records.h"
#include "rationalizer/session.h"
#include "tools/tool_spec.h"
#include "tools/tool.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/lookup.h"
#include "util/strings.h"

namespace solvaren::rationalizer {

namespace {

using util::firstText;

// "#" + the first 4 bytes of SHA-256 as 8 hex digits.
std::string hashSuffix(std::string_view data) { return "#" + util::sha256Hex(data).substr(0, 8); }

}  // namespace

std::string collapseSpaces(std::string_view s) { return util::join(util::fields(s), " "); }

int64_t intParam(const types::ToolCall& call, std::initializer_list<std::string_view> keys) {
  const util::Json* v = call.getRawParam(keys);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Casting a double outside the int64_t range is undefined, so NaN, infinities and values near
    // or past 2^63 (about 9.22e18) become 0.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return 0;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    if (i == s.size()) return 0;
    int64_t n = 0;
    for (size_t j = i; j < s.size(); j++) {
      if (s[j] < '0' || s[j] > '9') return 0;
      // Tested before multiplying, since signed overflow is undefined. With n at
      // 922337203685477580 a further 7 still fits and gives INT64_MAX, while an 8 makes the whole
      // text count as 0.
      if (n > (INT64_MAX - (s[j] - '0')) / 10) return 0;
      n = n * 10 + (s[j] - '0');
    }
    return s[0] == '-' ? -n : n;
  }
  return 0;
}

// classifyToolConcurrencyFallback judges this same text, so a change here also affects which shell
// calls may run side by side.
std::string execCmdSig(const util::Json& params) {
  std::string cmd = firstText(params, {"command", "cmd", "script"});
  if (!cmd.empty()) return cmd;
  std::string prog = firstText(params, {"program", "bin"});
  if (prog.empty()) return {};
  if (params.is_object()) {
    auto it = params.find("args");
    if (it != params.end()) return prog + " " + tools::valueText(*it);
  }
  return prog;
}

std::string toolCallNormalizedSig(const std::string& /*id*/, const std::string& name, const util::Json& params) {
  auto path = [&](std::initializer_list<std::string_view> keys) { return canonPath(firstText(params, keys)); };
  switch (tools::toolSpecs().signature(name)) {
    case tools::Signature::LS:
      return "LS:" + path({"path", "dir", "directory"});
    case tools::Signature::Glob:
      return "Glob:" + collapseSpaces(firstText(params, {"pattern", "glob"}));
    case tools::Signature::Grep: {
      std::string sig = "Grep:" + collapseSpaces(firstText(params, {"pattern", "query", "regex"}));
      std::string p = path({"path", "dir", "directory"});
      if (!p.empty()) sig += "@" + p;
      return sig;
    }
    case tools::Signature::Read: {
      std::string p = path({"path", "file_path", "file"});
      types::ToolCall c;
      c.Params = params;
      int64_t offset = intParam(c, {"offset", "line", "start_line"});
      int64_t limit = intParam(c, {"limit", "count", "num_lines"});
      // The range is part of the signature, so reads of different parts stay distinct: offset 10
      // without a limit gives "@10+0". With neither value at 1 or more, the plain form is used.
      if (offset >= 1 || limit >= 1) return fmt::format("Read:{}@{}+{}", p, offset, limit);
      return "Read:" + p;
    }
    case tools::Signature::Write:
      return "Write:" + path({"path", "file_path", "file"});
    case tools::Signature::Edit: {
      std::string oldS = firstText(params, {"old_string", "old", "search", "find"});
      std::string newS = firstText(params, {"new_string", "new", "replace", "replacement"});
      std::string p = path({"path", "file_path", "file"});
      if (oldS.empty() && newS.empty()) return "Edit:" + p;
      std::string joined = oldS;
      // The NUL keeps the two texts apart; without it, replacing "ab" by "c" and "a" by "bc" would
      // hash alike.
      joined.push_back('\0');
      joined += newS;
      return "Edit:" + p + hashSuffix(joined);
    }
    case tools::Signature::Exec: {
      std::string cmd = execCmdSig(params);
      // Commands of up to 80 bytes stay whole. Longer ones keep 40 bytes plus a hash of the full
      // command, so two that differ only near the end still get different signatures.
      if (cmd.size() < 81) return "Exec:" + cmd;
      return "Exec:" + cmd.substr(0, 40) + hashSuffix(cmd);
    }
    case tools::Signature::Params:
      break;
  }
  // util::Json keeps object keys in sorted order, so this is the sorted compact form.
  std::string js = util::dumpJsonHtmlSafe(params);
  // Fewer than 3 bytes means an empty form such as "{}", which leaves the name alone as the
  // signature.
  if (js.size() < 3) return name;
  return name + ":" + util::sha256Hex(js).substr(0, 8);
}

// turn counts from zero, so turn 0 is shown as 1. The tool figure is the count passed in, while
// writes and commands are counted from the set: "Write:a", "Edit:a" and "Exec:ls" give 2 writes
// and 1 command.
void saveSummarySimple(Session& session, int64_t turn, int64_t toolCallCount, const std::set<std::string>& sigs) {
  const size_t touched = session.filesTouchedCount();
  std::string summary;
  if (toolCallCount > 0) {
    int64_t writes = 0, commands = 0;
    for (const auto& s : sigs) {
      if (s.starts_with("Write:") || s.starts_with("Edit:")) writes++;
      else if (s.starts_with("Exec:")) commands++;
    }
    summary = fmt::format("✓ {} tools em {} turnos", toolCallCount, turn + 1);
    if (touched > 0) summary += fmt::format(" · {} arquivos", touched);
    if (writes > 0) summary += fmt::format(" · {} escritas", writes);
    if (commands > 0) summary += fmt::format(" · {} comandos", commands);
  }
  // Also set when empty, so a run without tool calls does not keep an earlier summary.
  session.setSummary(summary);
}

}  // namespace solvaren::rationalizer
