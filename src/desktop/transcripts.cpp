/*
 * Turns transcript entries into a JSON array and back, and reads and writes that array below the
 * project folder. Loading forgives single entries but not the document: a bad entry is skipped,
 * while text that does not parse or is not an array is an error. Saving runs the same decoder over
 * the file already there, so one with unreadable parts is put aside before the new array takes its
 * place.
 */
#include "desktop/transcripts.h"

#include <fmt/format.h>

#include "desktop/json_fields.h"
#include "desktop/store_files.h"
#include "util/files.h"
#include "util/log.h"
#include "util/project_fs.h"

namespace solvaren::desktop {

namespace {
// The transcript's folder below the project folder.
constexpr std::string_view kSessionsRel = ".solvaren/sessions";
// 200 entries with their tool outputs; a file far larger is not one the window wrote.
constexpr size_t kMaxTranscriptBytes = 64u << 20;
}  // namespace

util::OrderedJson toJson(const TranscriptEntry& e) {
  util::OrderedJson j = util::OrderedJson::object();
  j["role"] = e.Role;
  j["content"] = e.Content;
  j["timestamp"] = e.Timestamp;
  if (e.ToolResult) {
    util::OrderedJson r = util::OrderedJson::object();
    r["name"] = e.ToolResult->ToolName;
    r["success"] = e.ToolResult->Success;
    r["output"] = e.ToolResult->Output;
    r["error"] = e.ToolResult->Error;
    // Any part below a millisecond is cut, not rounded: 1,999 microseconds is stored as 1.
    r["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.ToolResult->Duration).count();
    j["tool_result"] = std::move(r);
  }
  return j;
}

namespace {

util::Result<agent::ToolResultEvent> toolResultFromJson(const util::Json& j) {
  if (!j.is_object()) return util::failf("cannot decode tool_result: want object, got {}", j.type_name());
  agent::ToolResultEvent r;
  int64_t ms = 0;
  // The list is filled in order before the loop starts, so all five reads run and the first
  // failure in this order is the one returned. The half-filled `r` is dropped with it.
  for (auto st : {readString(j, "name", r.ToolName), readString(j, "output", r.Output),
                  readString(j, "error", r.Error), readInt(j, "duration_ms", ms), readBool(j, "success", r.Success)})
    if (!st) return util::fail(st.error());
  r.Duration = std::chrono::milliseconds(ms);
  return r;
}

}  // namespace

std::string transcriptPath(const std::string& projectDir) {
  return util::joinPath(projectDir, kSessionsRel, kTranscriptFile);
}

util::Result<TranscriptEntry> transcriptEntryFromJson(const util::Json& j) {
  if (!j.is_object()) return util::failf("cannot decode transcript entry: want object, got {}", j.type_name());
  TranscriptEntry e;
  for (auto st :
       {readString(j, "role", e.Role), readString(j, "content", e.Content), readInt(j, "timestamp", e.Timestamp)})
    if (!st) return util::fail(st.error());
  // A missing key and an explicit null both leave ToolResult empty. A tool_result that is present
  // but cannot be decoded fails the whole entry, not just this field.
  if (auto it = j.find("tool_result"); it != j.end() && !it->is_null()) {
    auto r = toolResultFromJson(*it);
    if (!r) return util::fail(r.error());
    e.ToolResult = std::move(*r);
  }
  return e;
}

namespace {

// The entries of a stored transcript; an entry that cannot be read is skipped and noted.
util::Result<std::vector<TranscriptEntry>> entriesFromJson(const util::Json& j, Skipped& skipped) {
  std::vector<TranscriptEntry> out;
  // A stored null counts as an empty transcript, not as a document of the wrong type.
  if (j.is_null()) return out;
  if (!j.is_array()) return util::failf("cannot decode transcript: want array, got {}", j.type_name());
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    auto e = transcriptEntryFromJson(j[i]);
    if (!e) {
      // The index is the position in the stored array, not in the result: with three entries and a
      // bad second one, the note says index 1 and two entries are returned.
      skipped.push_back(fmt::format("entry at index {}: {}", i, e.error().message));
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// Decodes the stored document only to learn what would be lost; the entries themselves are thrown
// away. SaveTranscript hands it to keepAsideIfNotWhole.
util::Result<Skipped> checkTranscript(const util::Json& j) {
  Skipped skipped;
  auto entries = entriesFromJson(j, skipped);
  if (!entries) return util::fail(entries.error());
  return skipped;
}

}  // namespace

util::Status SaveTranscript(const std::string& projectDir, const std::vector<TranscriptEntry>& entries,
                            const util::Clock& clock) {
  const std::string path = transcriptPath(projectDir);
  // The folder through the project walk: a cloned project's .solvaren or sessions folder that
  // is a link leading elsewhere gets nothing.
  if (auto dir = util::openProjectFolder(projectDir, kSessionsRel, true); !dir) return util::fail(dir.error());
  // With 250 entries this is 50, so entries 50 to 249 are written. The comparison also keeps the
  // unsigned subtraction from wrapping when the list is shorter than the limit.
  size_t first = entries.size() > kTranscriptFileLimit ? entries.size() - kTranscriptFileLimit : 0;
  util::OrderedJson a = util::OrderedJson::array();
  for (size_t i = first; i < entries.size(); ++i) a.push_back(toJson(entries[i]));
  // Has to come before the write, which replaces the file. If this step fails the save ends here,
  // with nothing written over the old transcript.
  if (auto st = keepAsideIfNotWhole(path, checkTranscript, clock); !st) return st;
  return util::writeProjectFile(projectDir, util::joinPath(kSessionsRel, kTranscriptFile), util::dumpJsonIndented(a),
                                util::kFileMode);
}

util::Result<std::vector<TranscriptEntry>> LoadTranscript(const std::string& projectDir) {
  const std::string path = transcriptPath(projectDir);
  auto data = util::readProjectFile(projectDir, util::joinPath(kSessionsRel, kTranscriptFile), kMaxTranscriptBytes);
  if (!data) {
    if (data.error().is(util::ErrorCode::NotFound)) return std::vector<TranscriptEntry>{};
    return util::fail(data.error());
  }
  auto j = util::parseJson(*data);
  if (!j) {
    util::logf("[desktop] {} cannot be read: {}", path, j.error().message);
    return util::fail(j.error());
  }
  Skipped skipped;
  auto entries = entriesFromJson(*j, skipped);
  if (!entries) util::logf("[desktop] {} cannot be read: {}", path, entries.error().message);
  logSkipped(path, skipped);
  return entries;
}

}  // namespace solvaren::desktop
