#include "voice/debug_log.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "util/files.h"
#include "util/project_fs.h"
#include "util/writer.h"
#include "util/gofmt.h"

namespace solvaren::voice {

namespace {

std::mutex logMu;                         // guards the file and its state
std::optional<util::RecordFile> logFile;  // open once the first line arrived and the file could be opened
bool tried = false;                       // the open was attempted (successfully or not)

// A debug log: a line that cannot be written (a full disk) is left out, whole, and the next is
// tried; nothing else depends on it.
void writeLine(std::string_view line) {
  util::ignoreResult(logFile->append(line), "a debug log's line that cannot be written is left out whole");
}

std::string stamp(util::WallTime t) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  return util::formatLocal(t, "%Y/%m/%d %H:%M:%S") + fmt::format(".{:06d} ", micros);
}

// Opens the file on the first call; false when the log is off.
bool openLocked() {
  if (tried) return logFile.has_value();
  tried = true;
  std::string home = util::homeDir();
  if (home.empty()) return false;
  std::string dir = util::joinPath(home, ".solvaren");
  if (!util::mkdirAll(dir, 0755)) return false;
  auto opened = util::RecordFile::openBelow(dir, kDebugLogFile, 0644);
  if (!opened) return false;
  logFile.emplace(std::move(*opened));
  auto now = util::WallClock::now();
  writeLine(stamp(now) + "════ voice-debug session start: " + util::rfc3339(now) + " ════\n");
  return true;
}

}  // namespace

void debugLine(std::string_view message) {
  std::lock_guard lk(logMu);
  if (!openLocked()) return;
  std::string line = stamp(util::WallClock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeLine(line);
}

}  // namespace solvaren::voice
