#include "voice/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "util/files.h"
#include "util/project_fs.h"
#include "util/gofmt.h"

namespace solvaren::voice {

namespace {

std::mutex logMu;   // guards the file and its state
int logFd = -1;     // open once the first line arrived and the file could be opened
bool tried = false; // the open was attempted (successfully or not)

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string stamp(util::WallTime t) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  return util::formatLocal(t, "%Y/%m/%d %H:%M:%S") + fmt::format(".{:06d} ", micros);
}

// Opens the file on the first call; false when the log is off.
bool openLocked() {
  if (tried) return logFd >= 0;
  tried = true;
  std::string home = util::homeDir();
  if (home.empty()) return false;
  std::string dir = util::joinPath(home, ".solvaren");
  if (!util::mkdirAll(dir, 0755)) return false;
  auto opened = util::openProjectFile(dir, kDebugLogFile, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!opened) return false;
  logFd = opened->release();
  auto now = util::WallClock::now();
  writeAll(logFd, stamp(now) + "════ voice-debug session start: " + util::rfc3339(now) + " ════\n");
  return true;
}

}  // namespace

void debugLine(std::string_view message) {
  std::lock_guard lk(logMu);
  if (!openLocked()) return;
  std::string line = stamp(util::WallClock::now());
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(logFd, line);
}

}  // namespace solvaren::voice
