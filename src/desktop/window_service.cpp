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

namespace solvaren::desktop {

namespace {

// Appends the line to the log. The log lives in a shared folder: never follow a planted link,
// never append to a file another user owns, and keep what the page logs readable by the user
// alone.
void appendToLog(const std::string& path, const std::string& line) {
  auto opened = util::openProjectFile(util::dirName(path), util::baseName(path), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK,
                                      0600);
  if (!opened) return;
  int fd = opened->release();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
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
