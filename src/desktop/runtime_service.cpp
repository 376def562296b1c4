/*
 * Answers the page's calls about the office runtime by passing them to a shared runtime manager,
 * and turns the manager's progress callbacks into page events. Status and removal are answered
 * within the call, while installation runs on a worker task and reports only through events.
 * Without a manager the calls return an empty status or plain success.
 */
#include "desktop/runtime_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/window/binding.h"

namespace solvaren::desktop {

namespace {
// The page asks for the status often; its trace goes to standard output only when SOLVAREN_DEBUG is
// exactly "1".
bool debugOn() {
  const char* v = std::getenv("SOLVAREN_DEBUG");
  return v && std::strcmp(v, "1") == 0;
}
}  // namespace

RuntimeService::RuntimeService(AppCore& c, std::shared_ptr<runtime::RuntimeManager> r) : core(c), rtm(std::move(r)) {}

void RuntimeService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("GetRuntimeStatus", this, &RuntimeService::GetRuntimeStatus));
  methods.push_back(bindMethod("InstallRuntime", this, &RuntimeService::InstallRuntime));
  methods.push_back(bindMethod("UninstallRuntime", this, &RuntimeService::UninstallRuntime));
}

runtime::RuntimeStatus RuntimeService::GetRuntimeStatus() {
  if (!rtm) {
    if (!debugOn()) return {};
    std::printf("[DEBUG] GetRuntimeStatus: rtm is nil\n");
    // Flushed at once, since standard output to a pipe or file is block-buffered and the line
    // would otherwise show up late.
    std::fflush(stdout);
    return {};
  }
  auto s = rtm->Status();
  if (!debugOn()) return s;
  std::string soffice = rtm->SofficePath();
  std::printf("[DEBUG] GetRuntimeStatus: installed=%s version=%s downloading=%s phase=%s soffice=%s\n",
              s.Installed ? "true" : "false", s.Version.c_str(), s.Downloading ? "true" : "false", s.Phase.c_str(),
              soffice.c_str());
  std::fflush(stdout);
  return s;
}

void RuntimeService::emitProgress(double progress, const std::string& phase, const std::string& error) {
  core.events.emit("runtime_progress", util::Json{{"progress", progress}, {"phase", phase}, {"error", error}});
}

util::Status RuntimeService::InstallRuntime() {
  if (!rtm) return util::ok();
  // The task uses rtm and core through this after the call has returned, so the service must
  // outlive it.
  core.workers.spawn([this] {
    auto st = rtm->Install(util::Context::background(), [this](const runtime::RuntimeStatus& s) {
      emitProgress(s.Progress, s.Phase, s.Error);
    });
    // The page already got success when the task started, so a failure travels as an event with
    // phase "error" and progress back at 0.
    if (!st) emitProgress(0, "error", st.error().message);
  });
  return util::ok();
}

util::Status RuntimeService::UninstallRuntime() {
  if (!rtm) return util::ok();
  return rtm->Uninstall();
}

}  // namespace solvaren::desktop
