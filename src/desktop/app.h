// App: the one object the window binds to the page, composed of the window's services (chat,
// transcript, projects, canvases, settings, skills, images and viewer libraries, templates, the
// window's own methods, the file tree and the file viewer; see service.h). Each service owns its
// state behind its own lock and contributes its page methods; App keeps only what they share
// (AppCore: the store, the engine, the event sink, the worker pool, the clock), binds the methods
// of all services as the one object "App", and runs the window's lifecycle callbacks, which call
// the services' named operations in their fixed order. Bound methods run on the host's worker
// threads, several at once.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "agent/engine.h"
#include "desktop/app_core.h"
#include "desktop/canvas_service.h"
#include "desktop/chat_service.h"
#include "desktop/file_tree_service.h"
#include "desktop/media_service.h"
#include "desktop/pipeline_service.h"
#include "desktop/project.h"
#include "desktop/projects_service.h"
#include "desktop/runtime_service.h"
#include "desktop/service.h"
#include "desktop/settings_service.h"
#include "desktop/skills_service.h"
#include "desktop/store.h"
#include "desktop/templates_service.h"
#include "desktop/transcript_service.h"
#include "desktop/viewer_service.h"
#include "desktop/voice_service.h"
#include "desktop/window_service.h"
#include "platform/window/window_host.h"
#include "util/clock.h"
#include "util/context.h"


namespace solvaren::desktop {

class DialogObserver;
class ProjectManager;

// How long Shutdown waits for chat workers after cancelling them.
inline constexpr util::Duration kShutdownJoinLimit = std::chrono::seconds(3);

struct AppDeps {
  std::shared_ptr<agent::Engine> engine;  // none without a key or when building it failed
  std::shared_ptr<DialogObserver> obs;
  std::shared_ptr<ProjectManager> pm;
  std::shared_ptr<Store> store;
  std::shared_ptr<runtime::RuntimeManager> rtm;
  std::shared_ptr<preview::PreviewManager> previewM;
  std::shared_ptr<util::Clock> clock = util::Clock::real();
  bool NeedsApiKey = true;
};

class App {
 public:
  explicit App(AppDeps deps);
  // Joins the worker pool, then lets the services go, the last composed first.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- lifecycle callbacks of the window (not page functions) ----
  // In this order: the window context (events reach the page from now on), the saved language,
  // the voice events' forwarder (with a voice service attached), the active project (engine
  // folder and transcript), the saved model.
  void Startup(const platform::WindowContextPtr& ctx);
  void DomReady(const platform::WindowContextPtr& ctx);
  // Cancels the running answer, denies pending approvals, waits for the chat worker and a
  // project switch within the join limit, saves the transcript to the active project.
  void Shutdown(const platform::WindowContextPtr& ctx);

  // The bound object "App" with the page methods of every service.
  platform::BoundObject Binding();

  // The composed service of type S (every type named here is composed in the constructor).
  template <class S>
  S& service() {
    static_assert(std::is_base_of_v<Service, S>);
    auto it = byType.find(std::type_index(typeid(S)));
    if (it == byType.end()) std::abort();  // a service type App does not compose
    return static_cast<S&>(*it->second);
  }

  // Starts a task in the worker pool; Shutdown waits for the pool within its limit.
  void spawnWorker(std::function<void()> fn);

  // Tests and the entry.
  void setShutdownJoinLimit(util::Duration d) { shutdownJoinLimit = d; }
  // False when Shutdown gave up waiting for a worker: the process must then end without
  // destroying the App (the entry does so).
  bool shutdownComplete() const { return shutdownDone.load(); }

  const bool NeedsApiKey;

 private:
  // Builds a service of type S over the shared core and keeps it (one of each type).
  template <class S, class... Args>
  S& compose(Args&&... args) {
    auto s = std::make_unique<S>(core, std::forward<Args>(args)...);
    S& ref = *s;
    byType.emplace(std::type_index(typeid(S)), s.get());
    services.push_back(std::move(s));
    return ref;
  }

  AppCore core;
  std::vector<std::unique_ptr<Service>> services;  // in the order composed
  std::unordered_map<std::type_index, Service*> byType;

  util::Duration shutdownJoinLimit = kShutdownJoinLimit;
  std::atomic<bool> shutdownDone{true};
};

// NewApp: the application object with an empty transcript.
std::unique_ptr<App> NewApp(AppDeps deps);

}  // namespace solvaren::desktop
