#include "desktop/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "config/site.h"
#include "config/version.h"
#include "desktop/dialog_observer.h"
#include "desktop/events.h"
#include "desktop/project_manager.h"
#include "desktop/transcripts.h"
#include "i18n/i18n.h"
#include "platform/window/binding.h"
#include "util/log.h"

namespace solvaren::desktop {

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
    r["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(e.ToolResult->Duration).count();
    j["tool_result"] = std::move(r);
  }
  return j;
}

bool isKnownModelKey(const std::string& key) {
  return key == "kordexis" || key == "kordexis-r1" || key == "kordexis-code";
}

std::string normalizeGatewayEndpoint(const std::string& endpoint) {
  const std::string& former = config::FormerGatewayBase();
  auto pos = endpoint.find(former);
  if (pos == std::string::npos) return endpoint;
  std::string out = endpoint;
  out.replace(pos, former.size(), config::DefaultGatewayBase());
  return out;
}

App::App(AppDeps deps)
    : engine(std::move(deps.engine)),
      obs(std::move(deps.obs)),
      pm(std::move(deps.pm)),
      store(std::move(deps.store)),
      rtm(std::move(deps.rtm)),
      previewM(std::move(deps.previewM)),
      NeedsApiKey(deps.NeedsApiKey) {}

App::~App() {
  workers.joinAll();
  std::lock_guard lk(workerMu);
  if (chatWorker.joinable()) chatWorker.join();
}

std::unique_ptr<App> NewApp(AppDeps deps) { return std::make_unique<App>(std::move(deps)); }

platform::WindowContextPtr App::windowContext() {
  std::lock_guard lk(ctxMu);
  return ctx;
}

void App::emit(const char* name, const util::Json& payload) {
  if (auto c = windowContext()) c->emit(name, payload);
}

void App::spawnWorker(std::function<void()> fn) { workers.spawn(std::move(fn)); }

// ---- lifecycle ----

void App::Startup(const platform::WindowContextPtr& windowCtx) {
  {
    std::lock_guard lk(ctxMu);
    ctx = windowCtx;
  }
  if (obs) obs->SetContext(windowCtx);

  if (store) {
    if (auto ui = store->LoadUIState(); ui && !ui->Language.empty())
      i18n::SetLanguage(ui->Language == "pt" ? "pt" : "en");
  }

  if (pm) {
    if (auto active = pm->GetActive()) {
      if (engine) (void)engine->SwitchWorkspace(active->Path);
      if (auto loaded = LoadTranscript(active->Path)) {
        std::lock_guard lk(mu);
        transcript = std::move(*loaded);
      }
    }
  }

  if (engine) {
    std::string model = kDefaultModelKey;
    if (store) {
      if (auto ui = store->LoadUIState(); ui && isKnownModelKey(ui->SelectedModel)) model = ui->SelectedModel;
    }
    engine->SetModel(model);
  }
}

void App::DomReady(const platform::WindowContextPtr&) {}

void App::Shutdown(const platform::WindowContextPtr&) {
  shutdownDone = false;
  {
    std::lock_guard lk(mu);
    closing = true;
    if (cancelFn) cancelFn();
  }
  // Nobody can answer a dialog once the window is gone: deny what waits, so the engine's run
  // ends instead of holding its task for the rest of the approval limit.
  if (obs) obs->Close();

  // The worker ends at its next check once cancelled; waiting for it is bounded so a stuck
  // model request never holds the window open.
  auto deadline = std::chrono::steady_clock::now() + shutdownJoinLimit;
  bool chatDone = chatRunning.waitFor(shutdownJoinLimit);
  // Saved once the cancelled answer has been recorded (or as it stands when it did not end),
  // and never in the middle of a project switch, which saves what it leaves itself (no new
  // switch starts once the window is closing).
  bool switchDone;
  {
    std::unique_lock lk(mu);
    switchDone = streamIdle.wait_for(lk, shutdownJoinLimit, [&] { return !switching; });
  }
  if (switchDone) saveTranscriptToActive();
  bool othersDone = workers.waitFor(std::max<util::Duration>(deadline - std::chrono::steady_clock::now(), util::Duration{0}));
  if (chatDone) {
    std::lock_guard lk(workerMu);
    if (chatWorker.joinable()) chatWorker.join();
  }
  if (othersDone) workers.joinAll();
  shutdownDone = chatDone && othersDone;
}

// ---- bound methods ----

bool App::CheckNeedsApiKey() { return NeedsApiKey; }

std::map<std::string, std::string> App::GetVersions() {
  return {{"desktop", config::DesktopVersion()}, {"engine", config::ClientVersion()}, {"codename", config::Codename()}};
}

std::string App::GetLanguage() { return i18n::GetLanguage(); }

std::string App::SetLanguage(const std::string& code) {
  std::string lang = (code == "pt" || code == "PT" || code == "pt-BR" || code == "pt_BR") ? "pt" : "en";
  i18n::SetLanguage(lang);
  if (store) (void)store->UpdateUIState([&](UIState& s) { s.Language = lang; });
  return lang;
}

bool App::IsDevMode() {
  if (!store) return false;
  auto u = store->LoadUserInfo();
  return u && u->Role == "dev";
}

void App::JSLog(const std::string& message) {
  std::string line = "[JS] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // The log lives in a shared folder: never follow a planted link, never append to a file
  // another user owns, and keep what the page logs readable by the user alone.
  int fd = ::open(jsLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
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

void App::EmitFilesChanged() { emit(kEventFilesChanged, nullptr); }

void App::SetCloudConfig(const std::string& endpoint, const std::string& key) {
  std::lock_guard lk(cloudMu);
  cloudEndpoint = normalizeGatewayEndpoint(endpoint);
  cloudAPIKey = key;
}

std::string App::cloudEndpointValue() {
  std::lock_guard lk(cloudMu);
  return cloudEndpoint;
}

std::string App::cloudAPIKeyValue() {
  std::lock_guard lk(cloudMu);
  return cloudAPIKey;
}

std::vector<TranscriptEntry> App::transcriptCopy() {
  std::lock_guard lk(mu);
  return transcript;
}

void App::setTranscript(std::vector<TranscriptEntry> t) {
  std::lock_guard lk(mu);
  transcript = std::move(t);
}

void App::setCancelFn(std::function<void()> fn) {
  std::lock_guard lk(mu);
  cancelFn = std::move(fn);
}

platform::BoundObject App::Binding() {
  using platform::bindMethod;
  platform::BoundObject o;
  o.name = "App";
  o.methods = {
      bindMethod("AddExistingProject", this, &App::AddExistingProject),
      bindMethod("AppendTranscript", this, &App::AppendTranscript),
      bindMethod("ApproveAction", this, &App::ApproveAction),
      bindMethod("CancelStream", this, &App::CancelStream),
      bindMethod("CheckNeedsApiKey", this, &App::CheckNeedsApiKey),
      bindMethod("CreateProject", this, &App::CreateProject),
      bindMethod("DeleteCanvas", this, &App::DeleteCanvas),
      bindMethod("DeleteProject", this, &App::DeleteProject),
      bindMethod("EmitFilesChanged", this, &App::EmitFilesChanged),
      bindMethod("GetActiveProjectID", this, &App::GetActiveProjectID),
      bindMethod("GetLanguage", this, &App::GetLanguage),
      bindMethod("GetLastStrategyOutput", this, &App::GetLastStrategyOutput),
      bindMethod("GetTranscript", this, &App::GetTranscript),
      bindMethod("GetVersions", this, &App::GetVersions),
      bindMethod("IsDevMode", this, &App::IsDevMode),
      bindMethod("JSLog", this, &App::JSLog),
      bindMethod("ListCanvases", this, &App::ListCanvases),
      bindMethod("ListProjects", this, &App::ListProjects),
      bindMethod("LoadCanvas", this, &App::LoadCanvas),
      bindMethod("SaveCanvas", this, &App::SaveCanvas),
      bindMethod("SelectProject", this, &App::SelectProject),
      bindMethod("SendMessage", this, &App::SendMessage),
      bindMethod("SetLanguage", this, &App::SetLanguage),
  };
  return o;
}

}  // namespace solvaren::desktop
