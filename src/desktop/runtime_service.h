// RuntimeService: the page methods of the office runtime (the settings screen's install button):
// its status, its installation on one of the App's worker tasks with the "runtime_progress"
// events, and its removal. Lock: none; everything lives in the runtime manager, which may be
// absent (then the status is empty and install and uninstall do nothing).
#pragma once

#include <memory>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"
#include "runtime/manager.h"
#include "util/error.h"

namespace solvaren::desktop {

class RuntimeService : public Service {
 public:
  RuntimeService(AppCore& core, std::shared_ptr<runtime::RuntimeManager> rtm);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  runtime::RuntimeStatus GetRuntimeStatus();
  // Starts the installation on a worker task and returns at once; the outcome reaches the page as
  // "runtime_progress" events only (a failure ends with one more event carrying the error).
  util::Status InstallRuntime();
  util::Status UninstallRuntime();

 private:
  void emitProgress(double progress, const std::string& phase, const std::string& error);

  AppCore& core;
  std::shared_ptr<runtime::RuntimeManager> rtm;
};

}  // namespace solvaren::desktop
