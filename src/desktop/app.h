// App: the one object the window binds to the page. It holds the engine (or none), the desktop
// store and the window's services, the in-memory chat transcript, and the window context through
// which every page event is emitted. Bound methods run on the host's worker threads, several at
// once; `mu` guards transcript, streaming, cancelFn and lastStrategyOutput and is never held
// while the engine, a file or the page is called. `switchMu` serialises the project switches
// with each other and with the acceptance of a message; it is taken before `mu`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine.h"
#include "agent/events.h"
#include "desktop/canvases.h"
#include "desktop/project.h"
#include "desktop/store.h"
#include "platform/window/window_host.h"
#include "util/context.h"
#include "util/json.h"
#include "util/task.h"

namespace solvaren::runtime {
class RuntimeManager;
}
namespace solvaren::preview {
class PreviewManager;
}
namespace solvaren::voice {
class Service;
}

namespace solvaren::desktop {

class DialogObserver;
class ProjectManager;

// One chat transcript row.
struct TranscriptEntry {
  std::string Role;       // role: "user" or "assistant"
  std::string Content;    // content
  int64_t Timestamp = 0;  // timestamp: Unix seconds
  std::optional<agent::ToolResultEvent> ToolResult;  // tool_result, left out when absent
};
util::OrderedJson toJson(const TranscriptEntry& e);

// The model keys the window knows; Startup restores a saved model only when it is one of them.
inline constexpr const char* kDefaultModelKey = "kordexis";
bool isKnownModelKey(const std::string& key);

// Where the page's console lines are appended.
inline constexpr const char* kJSLogPath = "/tmp/solvaren-js.log";

// How long Shutdown waits for chat workers after cancelling them.
inline constexpr util::Duration kShutdownJoinLimit = std::chrono::seconds(3);
// How long a project switch waits for the answer it stopped to end before it gives up (and
// changes nothing).
inline constexpr util::Duration kSwitchStopLimit = std::chrono::seconds(60);

struct AppDeps {
  std::shared_ptr<agent::Engine> engine;  // none without a key or when building it failed
  std::shared_ptr<DialogObserver> obs;
  std::shared_ptr<ProjectManager> pm;
  std::shared_ptr<Store> store;
  std::shared_ptr<runtime::RuntimeManager> rtm;
  std::shared_ptr<preview::PreviewManager> previewM;
  bool NeedsApiKey = true;
};

class App {
 public:
  explicit App(AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- lifecycle callbacks of the window (not page functions) ----
  void Startup(const platform::WindowContextPtr& ctx);
  void DomReady(const platform::WindowContextPtr& ctx);
  void Shutdown(const platform::WindowContextPtr& ctx);

  // The bound object "App" with every page method.
  platform::BoundObject Binding();

  // ---- bound methods ----
  bool CheckNeedsApiKey();
  std::map<std::string, std::string> GetVersions();
  std::string GetLanguage();
  std::string SetLanguage(const std::string& code);
  bool IsDevMode();
  void JSLog(const std::string& message);
  void EmitFilesChanged();

  // Chat (chat.cpp): accepts or drops a message (never fails); the answer arrives as events.
  util::Status SendMessage(const std::string& text);
  void CancelStream();
  std::string GetLastStrategyOutput();
  // The page's answer to an approval dialog.
  util::Status ApproveAction(const std::string& id, bool approved);

  // Transcript (transcripts.cpp).
  std::vector<TranscriptEntry> GetTranscript();
  void AppendTranscript(const std::string& role, const std::string& content);

  // Projects (projects.cpp).
  std::vector<Project> ListProjects();
  util::Result<Project> CreateProject(const std::string& name);
  util::Result<Project> AddExistingProject(const std::string& name, const std::string& path);
  util::Status SelectProject(const std::string& id);
  util::Status DeleteProject(const std::string& id);
  std::string GetActiveProjectID();

  // Canvases of the active project (canvases.cpp); "no active project" without one.
  util::Result<std::optional<std::vector<CanvasSummary>>> ListCanvases();
  util::Result<Canvas> LoadCanvas(const std::string& id);
  util::Status SaveCanvas(const Canvas& canvas);
  util::Status DeleteCanvas(const std::string& id);

  // Endpoint and key of the window's own gateway calls; the endpoint after the gateway
  // endpoint normalisation.
  void SetCloudConfig(const std::string& endpoint, const std::string& key);

  // Emits a page event when the window context is set; does nothing before Startup.
  void emit(const char* name, const util::Json& payload);

  // Starts a chat worker owned by the App; Shutdown joins the workers within a bounded time.
  void spawnWorker(std::function<void()> fn);

  // Tests and the entry.
  void setJSLogPath(std::string path) { jsLogPath = std::move(path); }
  void setShutdownJoinLimit(util::Duration d) { shutdownJoinLimit = d; }
  void setSwitchStopLimit(util::Duration d) { switchStopLimit = d; }
  std::vector<TranscriptEntry> transcriptCopy();
  void setTranscript(std::vector<TranscriptEntry> t);
  // The cancel function of a running answer (the chat bridge sets and clears it).
  void setCancelFn(std::function<void()> fn);
  std::string cloudEndpointValue();
  std::string cloudAPIKeyValue();
  // False when Shutdown gave up waiting for a chat worker: the process must then end without
  // destroying the App (the entry does so).
  bool shutdownComplete() const { return shutdownDone.load(); }
  bool isStreaming();

 private:
  platform::WindowContextPtr windowContext();
  // The chat worker of one accepted message.
  void doStream(const std::string& text);
  void startChatWorker(std::string text);
  // Saves the in-memory transcript to the active project (failures ignored). Takes `mu`.
  void saveTranscriptToActive();
  // A run belongs to the project it started in. Before a switch: cancels the running answer,
  // denies the approvals it waits for, and waits until its worker has recorded the (partial)
  // answer in the transcript. An error when it did not end within switchStopLimit. Callers hold
  // switchMu.
  util::Status stopStreamAndWait();
  // The exchange is over: clears streaming and the cancel function and wakes a waiting switch.
  // Takes `mu`.
  void endStreaming();
  // Marks a project switch as running (refused once the window is closing) and, when the
  // returned guard goes, as ended. Callers hold switchMu.
  util::Result<std::shared_ptr<void>> beginSwitch();
  // The canvas folder of the active project, or "no active project".
  util::Result<std::string> activeCanvasDir();

  std::mutex ctxMu;  // guards ctx only
  platform::WindowContextPtr ctx;

  std::shared_ptr<agent::Engine> engine;
  std::shared_ptr<DialogObserver> obs;
  std::shared_ptr<ProjectManager> pm;
  std::shared_ptr<Store> store;
  std::shared_ptr<runtime::RuntimeManager> rtm;
  std::shared_ptr<preview::PreviewManager> previewM;

  std::mutex switchMu;  // held across a project switch; before mu

  std::mutex mu;
  std::condition_variable streamIdle;  // with mu: streaming became false
  std::vector<TranscriptEntry> transcript;
  bool streaming = false;
  bool stopRequested = false;  // a switch stops this answer: cancel it as soon as it starts
  bool switching = false;      // a project switch is in progress (streamIdle tells its end)
  std::function<void()> cancelFn;
  std::string lastStrategyOutput;
  bool closing = false;  // set by Shutdown: no message is accepted any more

  std::mutex cloudMu;  // guards cloudEndpoint and cloudAPIKey
  std::string cloudEndpoint;
  std::string cloudAPIKey;

 public:
  const bool NeedsApiKey;

 private:
  std::shared_ptr<voice::Service> voice;

  std::string jsLogPath = kJSLogPath;
  util::Duration shutdownJoinLimit = kShutdownJoinLimit;
  util::Duration switchStopLimit = kSwitchStopLimit;
  util::TaskGroup workers;

  // One chat worker at a time: a new one is started only once the previous one has cleared
  // `streaming`, and joins it first so finished threads never pile up.
  std::mutex workerMu;  // guards chatWorker
  std::jthread chatWorker;
  util::WaitGroup chatRunning;
  std::atomic<bool> shutdownDone{true};
};

// NewApp: the application object with an empty transcript.
std::unique_ptr<App> NewApp(AppDeps deps);

// The gateway endpoint normalisation: the former API-host base is replaced, first occurrence
// only, by the product site's "/api" base.
std::string normalizeGatewayEndpoint(const std::string& endpoint);

}  // namespace solvaren::desktop
