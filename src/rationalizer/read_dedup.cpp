/*
 * Answers a file-read call either with a notice that the text is still in the conversation or by
 * running the Read tool, picking up where a partly shown file stopped. executeReadCall decides
 * from r.lastReads and r.messages, then updates r.lastReads from the header of the tool's output,
 * so each read steers the next one. readNotFoundNote works apart from that: it turns a failed read
 * into a hint listing files with the same base name. Both take r.mu only around the shared maps
 * and messages, not while a tool runs.
 */
#include "rationalizer/read_dedup.h"

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "rationalizer/dispatch.h"
#include "tools/files/read_header.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::rationalizer {

namespace {

constexpr size_t kNotFoundListMax = 5;

// Bytes from 0x80 up count as path bytes, so a name with UTF-8 letters is not cut in the middle.
// The parameter is unsigned because std::isalnum is undefined for negative values.
bool isPathByte(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == '\\' || c == '~' || c >= 0x80;
}

std::string baseNameOf(std::string_view path) {
  size_t i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace

// Gives nothing both when there is no header and when the read reached the end: 200 of 500 lines
// gives {200, 500}, 500 of 500 gives nullopt. executeReadCall treats both as nothing left to
// resume.
std::optional<lastReadInfo> parseReadHeader(std::string_view out) {
  auto header = tools::files::parseReadHeader(out);
  if (!header || header->last >= header->total) return std::nullopt;
  return lastReadInfo{header->last, header->total};
}

// A hit counts only when it is not part of a longer path: "a.go" is not found in "src/a.go" or
// "a.go.bak", but it is in "see a.go.". A rejected hit moves the search on by one byte, so a later
// whole occurrence still counts.
bool containsWholePath(std::string_view text, std::string_view path) {
  if (path.empty()) return false;
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    if (at > 0 && isPathByte(static_cast<unsigned char>(text[at - 1]))) continue;
    size_t end = at + path.size();
    if (end < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[end]);
      // A dot ends a sentence ("see a.go.") unless a name goes on after it ("a.go.bak").
      bool continues = next == '.' ? end + 1 < text.size() && isPathByte(static_cast<unsigned char>(text[end + 1]))
                                   : isPathByte(next);
      if (continues) continue;
    }
    return true;
  }
  return false;
}

// Looks from the newest message back through user messages that are not Aged, in their tool
// results and their own text. The "[Read" marker and the path must stand in the same text, so a
// mere mention of the path is not enough.
bool isFileInContext(const std::vector<types::Message>& messages, std::string_view path) {
  std::string c = canonPath(path);
  if (c.empty()) return false;
  auto shows = [&](std::string_view text) {
    return text.find("[Read") != std::string_view::npos && containsWholePath(text, c);
  };
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != "user" || it->Aged) continue;
    for (const auto& b : it->ToolResults)
      if (shows(b.Content)) return true;
    if (shows(it->Content)) return true;
  }
  return false;
}

util::Result<std::string> executeReadCall(Rationalizer& r, const util::Context& ctx, tools::Registry& reg,
                                          const ToolCall& call) {
  auto mapped = mapAliasedCall(call);
  // An empty outer value gets the missing-path message; a present but failed one passes on its own
  // error.
  if (!mapped || !*mapped) return util::fail(mapped ? mapped->error() : util::Error("read_file requires 'path' param"));
  const std::string path = (**mapped).args["path"].get<std::string>();
  util::Json args = util::Json::object();
  args["path"] = path;

  const util::Json* offset = call.getRawParam({"offset", "start_line", "line_start"});
  const bool hasOffset = offset && !offset->is_null();
  bool inContext = false;
  std::optional<lastReadInfo> resume;
  // An explicit offset skips both the notice and the resuming, so the caller can reread any part.
  // A null offset counts as none.
  if (!hasOffset) {
    const std::string c = canonPath(path);
    std::lock_guard lk(r.mu);
    // While part of the file is still unread, the stored text is not the whole file: read on.
    bool pending = false;
    // lastReads is keyed by the path as it was spelled, so the entries are compared through
    // canonPath to catch unfinished reads under another spelling.
    for (const auto& [p, info] : r.lastReads)
      if (info.ShownEnd < info.TotalLines && canonPath(p) == c) pending = true;
    if (!pending) inContext = isFileInContext(r.messages, path);
    if (auto it = r.lastReads.find(path); it != r.lastReads.end() && it->second.ShownEnd < it->second.TotalLines)
      resume = it->second;
  }
  if (inContext) {
    const std::string c = canonPath(path);
    util::logf("[executeTool] READ_DEDUP path={} (already in context)", c);
    return fmt::format(
        "[ALREADY IN CONTEXT] {} was already read and its content is still in the conversation. Use the existing "
        "content instead of re-reading.",
        c);
  }
  if (hasOffset) {
    args["offset"] = *offset;
  } else if (resume) {
    args["offset"] = resume->ShownEnd;
    util::logf("[executeTool] auto-continue Read path={} offset={} total={}", path, resume->ShownEnd,
               resume->TotalLines);
  }
  if (const util::Json* limit = call.getRawParam({"limit", "line_count", "end_line"}); limit && !limit->is_null())
    args["limit"] = *limit;

  r.events->Emit("reading", "running", "lendo", path);
  auto outcome = reg.Execute(ctx, "Read", args);
  if (outcome && outcome->Success) {
    auto info = parseReadHeader(outcome->Output);
    std::lock_guard lk(r.mu);
    if (info) r.lastReads[path] = *info;
    else r.lastReads.erase(path);
  }
  return foldToolResult(std::move(outcome));
}

// The note starts with a blank so that it can follow the error text. It is "" for calls that are
// not reads, for other errors and for a call without a path.
std::string readNotFoundNote(Rationalizer& r, const util::Context& ctx, const ToolCall& call, std::string_view error) {
  if (!isReadAlias(call.Name) || error.find("not found") == std::string_view::npos) return "";
  std::string path = call.getParam({"path", "file_path", "file"});
  if (path.empty()) return "";
  int64_t count;
  {
    std::lock_guard lk(r.mu);
    count = ++r.notFoundPaths[path];
  }
  const std::string base = baseNameOf(path);
  const std::string pattern = "**/" + base;

  std::vector<std::string> found;
  if (auto reg = r.getRegistry()) {
    util::Json args = {{"pattern", pattern}};
    auto outcome = reg->Execute(ctx, "Glob", args);
    if (outcome && outcome->Success) {
      auto text = util::trimSpace(outcome->Output);
      // The tool's "No files found" text would otherwise be listed as a match.
      if (!text.empty() && text != "No files found") found = util::split(text, "\n");
    }
  }
  // A missing registry, a failed Glob and an empty result all end here.
  if (found.empty()) {
    util::logf("[executeToolCalls] READ_NOT_FOUND path={} count={} autoGlob={} matches=0", util::quote(path), count,
               util::quote(pattern));
    return fmt::format(" (AUTO-GLOB **/{}: nenhum resultado)", base);
  }
  std::string list;
  // Seven matches give the first five and "... (+2)".
  if (found.size() > kNotFoundListMax) {
    list = util::join(std::vector<std::string>(found.begin(), found.begin() + kNotFoundListMax), "\n") +
           fmt::format("\n... (+{})", found.size() - kNotFoundListMax);
  } else {
    list = util::join(found, "\n");
  }
  util::logf("[executeToolCalls] READ_NOT_FOUND path={} count={} autoGlob={} matches={}", util::quote(path), count,
             util::quote(pattern), found.size());
  return fmt::format(" (AUTO-GLOB **/{} encontrou:\n{})", base, list);
}

}  // namespace solvaren::rationalizer
