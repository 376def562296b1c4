// The chat transcript of a project on disk: <project>/.solvaren/sessions/desktop-transcript.json,
// a JSON array of TranscriptEntry (oldest first, indented by two spaces, mode 0644), holding at
// most the last kTranscriptFileLimit entries. Writes are atomic: a crash leaves the old file or
// the new one. It is read and written through the project walk (util/project_fs.h): a link on
// the way, the file itself included, is refused, and a file over 64 MiB is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

// One chat transcript row.
struct TranscriptEntry {
  std::string Role;       // role: "user" or "assistant"
  std::string Content;    // content
  int64_t Timestamp = 0;  // timestamp: Unix seconds
  std::optional<agent::ToolResultEvent> ToolResult;  // tool_result, left out when absent
};
util::OrderedJson toJson(const TranscriptEntry& e);

inline constexpr size_t kTranscriptFileLimit = 200;
inline constexpr const char* kTranscriptFile = "desktop-transcript.json";

// <project>/.solvaren/sessions/desktop-transcript.json
std::string transcriptPath(const std::string& projectDir);

// Writes the last kTranscriptFileLimit entries (all of them when there are fewer). A present
// file that does not read back whole is kept aside first (see store_files.h), named by the clock's
// time.
util::Status SaveTranscript(const std::string& projectDir, const std::vector<TranscriptEntry>& entries,
                            const util::Clock& clock = *util::Clock::real());
// A missing file gives no entries and no error; another read error, invalid JSON or a document
// that is not a list is an error (logged). An entry that cannot be read is skipped with a log
// line naming its index.
util::Result<std::vector<TranscriptEntry>> LoadTranscript(const std::string& projectDir);

util::Result<TranscriptEntry> transcriptEntryFromJson(const util::Json& j);

}  // namespace solvaren::desktop
