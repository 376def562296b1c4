#include "desktop/transcripts.h"

#include "desktop/json_fields.h"
#include "util/files.h"

namespace solvaren::desktop {

namespace {

util::Result<agent::ToolResultEvent> toolResultFromJson(const util::Json& j) {
  if (!j.is_object()) return util::failf("cannot decode tool_result: want object, got {}", j.type_name());
  agent::ToolResultEvent r;
  int64_t ms = 0;
  for (auto st : {readString(j, "name", r.ToolName), readString(j, "output", r.Output),
                  readString(j, "error", r.Error), readInt(j, "duration_ms", ms), readBool(j, "success", r.Success)})
    if (!st) return util::fail(st.error());
  r.Duration = std::chrono::milliseconds(ms);
  return r;
}

}  // namespace

std::string transcriptPath(const std::string& projectDir) {
  return util::joinPath(projectDir, ".solvaren", "sessions", kTranscriptFile);
}

util::Result<TranscriptEntry> transcriptEntryFromJson(const util::Json& j) {
  if (!j.is_object()) return util::failf("cannot decode transcript entry: want object, got {}", j.type_name());
  TranscriptEntry e;
  for (auto st :
       {readString(j, "role", e.Role), readString(j, "content", e.Content), readInt(j, "timestamp", e.Timestamp)})
    if (!st) return util::fail(st.error());
  if (auto it = j.find("tool_result"); it != j.end() && !it->is_null()) {
    auto r = toolResultFromJson(*it);
    if (!r) return util::fail(r.error());
    e.ToolResult = std::move(*r);
  }
  return e;
}

util::Status SaveTranscript(const std::string& projectDir, const std::vector<TranscriptEntry>& entries) {
  const std::string path = transcriptPath(projectDir);
  if (auto st = util::mkdirAll(util::dirName(path), util::kDirMode); !st) return st;
  size_t first = entries.size() > kTranscriptFileLimit ? entries.size() - kTranscriptFileLimit : 0;
  util::OrderedJson a = util::OrderedJson::array();
  for (size_t i = first; i < entries.size(); ++i) a.push_back(toJson(entries[i]));
  return util::atomicWrite(path, util::dumpJsonIndented(a), util::kFileMode);
}

util::Result<std::vector<TranscriptEntry>> LoadTranscript(const std::string& projectDir) {
  std::vector<TranscriptEntry> out;
  auto data = util::readFile(transcriptPath(projectDir));
  if (!data) {
    if (data.error().is(util::ErrorCode::NotFound)) return out;
    return util::fail(data.error());
  }
  auto j = util::parseJson(*data);
  if (!j) return util::fail(j.error());
  if (j->is_null()) return out;
  if (!j->is_array()) return util::failf("cannot decode transcript: want array, got {}", j->type_name());
  out.reserve(j->size());
  for (const auto& item : *j) {
    auto e = transcriptEntryFromJson(item);
    if (!e) return util::fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace solvaren::desktop
