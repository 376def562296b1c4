#include "desktop/window_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "desktop/events.h"
#include "platform/window/binding.h"
#include "util/files.h"
#include "util/project_fs.h"
#include "util/writer.h"

namespace solvaren::desktop {

namespace {

// Appends the line to the log, whole or not at all. The log lives in a shared folder: never
// follow a planted link, never append to a file another user owns, and keep what the page logs
// readable by the user alone. A log line that cannot be written is lost: the log is where it
// would have been said.
void appendToLog(const std::string& path, const std::string& line) {
  auto log = util::RecordFile::openBelow(util::dirName(path), util::baseName(path), 0600, false, true);
  if (!log) return;
  util::ignoreResult(log->append(line), "the page's log is where a failure would be said");
  util::ignoreResult(log->close(), "nothing more is written to it");
}

}  // namespace

std::string defaultJSLogPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return (base == "/" ? "" : base) + "/solvaren-js.log";
}

WindowService::WindowService(AppCore& c) : core(c) {}

void WindowService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("EmitFilesChanged", this, &WindowService::EmitFilesChanged));
  methods.push_back(bindMethod("JSLog", this, &WindowService::JSLog));
}

void WindowService::JSLog(const std::string& message) {
  std::string line = "[JS] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  appendToLog(jsLogPath, line);
}

void WindowService::EmitFilesChanged() { core.events.emit(kEventFilesChanged, nullptr); }

}  // namespace solvaren::desktop
