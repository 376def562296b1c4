/*
 * Answers a read from the conversation when it can, and otherwise runs the tool and notes how far
 * it got. executeReadCall asks the session about the path, which leads to a short notice, a
 * resumed read or a plain one; after a success the progress found in the output is recorded for
 * the next call. The path as written is the key throughout, while the tool may open a different
 * place. readNotFoundNote serves the failure side by searching for the same base name elsewhere.
 */
#include "rationalizer/runner/read_dedup.h"

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "rationalizer/runner/dispatch.h"
#include "rationalizer/session.h"
#include "tools/files/read_header.h"
#include "tools/registry.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::rationalizer {

namespace {

constexpr size_t kNotFoundListMax = 5;

// Bytes from 0x80 up count as well, so a UTF-8 letter next to a name makes it part of a longer
// name.
bool isPathByte(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == '\\' || c == '~' || c >= 0x80;
}

std::string baseNameOf(std::string_view path) {
  size_t i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

}  // namespace

std::optional<lastReadInfo> parseReadHeader(std::string_view out) {
  auto header = tools::files::parseReadHeader(out);
  if (!header || header->last >= header->total) return std::nullopt;
  return lastReadInfo{header->last, header->total};
}

bool containsWholePath(std::string_view text, std::string_view path) {
  if (path.empty()) return false;
  // Moves on by one byte after a rejected hit, so a later whole one is still found: in "src/a.go
  // a.go" the first "a.go" follows a slash and is passed over, the second counts.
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

bool isFileInContext(const std::vector<types::Message>& messages, std::string_view path) {
  std::string c = canonPath(path);
  if (c.empty()) return false;
  auto shows = [&](std::string_view text) {
    return text.find("[Read") != std::string_view::npos && containsWholePath(text, c);
  };
  // Both marks must stand in the same text: "[Read" in one block and the path in another do not
  // count together.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != "user" || it->Aged) continue;
    for (const auto& b : it->ToolResults)
      if (shows(b.Content)) return true;
    if (shows(it->Content)) return true;
  }
  return false;
}

util::Result<std::string> executeReadCall(Session& session, agent::EventBus& events, const util::Context& ctx,
                                          tools::Registry& reg, const types::ToolCall& call,
                                          const std::string& place) {
  auto mapped = mapAliasedCall(call);
  if (!mapped || !*mapped) return util::fail(mapped ? mapped->error() : util::Error("read_file requires 'path' param"));
  const AliasedCall& row = **mapped;
  const std::string path = row.args["path"].get<std::string>();
  util::Json args = util::Json::object();
  // Read from the place judged when one is given; the path as written keys what the
  // conversation already holds.
  args["path"] = place.empty() ? path : place;

  // The row passes on an offset or a limit only when one is given and not null.
  const bool hasOffset = row.args.contains("offset");
  Session::ReadLookup found;
  // An explicit offset skips the lookup, so such a read runs the tool even when the file is in the
  // conversation.
  if (!hasOffset)
    found = session.lookupRead(path, [&](const std::vector<types::Message>& ms) { return isFileInContext(ms, path); });
  if (found.inContext) {
    const std::string c = canonPath(path);
    util::logf("[executeTool] READ_DEDUP path={} (already in context)", c);
    return fmt::format(
        "[ALREADY IN CONTEXT] {} was already read and its content is still in the conversation. Use the existing "
        "content instead of re-reading.",
        c);
  }
  if (hasOffset) {
    args["offset"] = row.args["offset"];
  } else if (found.resume) {
    args["offset"] = found.resume->ShownEnd;
    util::logf("[executeTool] auto-continue Read path={} offset={} total={}", path, found.resume->ShownEnd,
               found.resume->TotalLines);
  }
  if (row.args.contains("limit")) args["limit"] = row.args["limit"];

  // Comes after the early answer above, so a read served from the conversation shows no activity.
  events.Emit(row.eventType, "running", row.eventMessage, row.eventDetail);
  // The place that was judged, run under the confinement the caller set.
  auto outcome = reg.ExecuteMapped(ctx, row.tool, std::move(args), util::confinementRoot());
  // Must come before the fold, which moves the output away. A file shown to its end is recorded
  // with no progress.
  if (outcome && outcome->Success) session.recordRead(path, parseReadHeader(outcome->Output));
  return foldToolResult(std::move(outcome));
}

std::string readNotFoundNote(Session& session, tools::Registry* reg, const util::Context& ctx,
                             const types::ToolCall& call, std::string_view error) {
  if (!isReadAlias(call.Name) || error.find("not found") == std::string_view::npos) return "";
  std::string path = call.getParam({"path", "file_path", "file"});
  if (path.empty()) return "";
  // The count goes to the log alone; it does not change the note on a repeated miss.
  const int64_t count = session.countNotFound(path);
  const std::string base = baseNameOf(path);
  const std::string pattern = "**/" + base;

  std::vector<std::string> found;
  if (reg) {
    // The engine's own search, with the Glob tool's own arguments.
    auto outcome = reg->ExecuteMapped(ctx, "Glob", util::Json{{"pattern", pattern}}, util::confinementRoot());
    if (outcome && outcome->Success) {
      auto text = util::trimSpace(outcome->Output);
      if (!text.empty() && text != "No files found") found = util::split(text, "\n");
    }
  }
  // A search that failed, a missing registry and an empty result all end here with the same note.
  if (found.empty()) {
    util::logf("[executeToolCalls] READ_NOT_FOUND path={} count={} autoGlob={} matches=0", util::quote(path), count,
               util::quote(pattern));
    return fmt::format(" (AUTO-GLOB **/{}: nenhum resultado)", base);
  }
  std::string list;
  // Eight matches give the first five and then "... (+3)".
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
