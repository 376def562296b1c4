// WindowService: the page methods that belong to the window itself: the page's console lines
// (JSLog) and the page's own "files_changed" (EmitFilesChanged).
// Lock: none; the log path is set before the window opens, and each JSLog call opens, appends
// to and closes the log by itself, so lines from several threads are appended whole.
#pragma once

#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"

namespace solvaren::desktop {

// Where the page's console lines are appended: "solvaren-js.log" in the system's temporary
// folder, "/tmp" unless TMPDIR names another (absolute) one.
std::string defaultJSLogPath();

class WindowService : public Service {
 public:
  explicit WindowService(AppCore& core);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // Prints "[JS] <message>" on standard output and appends the same line to the page log (a
  // log that cannot be opened safely is skipped); always succeeds.
  void JSLog(const std::string& message);
  // "files_changed" with a null argument, once the window context is set.
  void EmitFilesChanged();

  // Tests and the entry: another page log.
  void setJSLogPath(std::string path) { jsLogPath = std::move(path); }

 private:
  AppCore& core;
  std::string jsLogPath = defaultJSLogPath();
};

}  // namespace solvaren::desktop
