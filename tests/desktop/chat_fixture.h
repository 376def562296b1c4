// Shared pieces of the chat, observer, project, transcript and canvas tests: a window context
// that records events and can be closed, and an App wired with the scripted engine.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app.h"
#include "desktop/dialog_observer.h"
#include "desktop/project_manager.h"
#include "desktop/store.h"
#include "fakes/fake_engine/fake_engine.h"
#include "platform/window/window_host.h"
#include "test_home.h"
#include "util/clock.h"
#include "util/json.h"

namespace solvaren::testing {

using Event = std::pair<std::string, util::Json>;

class EventLog : public platform::WindowContext {
 public:
  EventLog() {
    auto [c, cancel] = util::Context::withCancel(util::Context::background());
    ctx = c;
    close = cancel;
  }
  void emit(std::string_view name, const util::Json& payload) override {
    {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), payload);
    }
    cv.notify_all();
  }
  const util::Context& done() const override { return ctx; }

  std::vector<Event> all() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.first == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events of this name arrived; false after the limit.
  bool waitFor(const std::string& name, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (auto& e : events) n += e.first == name;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard lk(mu);
    events.clear();
  }

  std::function<void()> close;  // ends done(): the window closed

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  util::Context ctx;
};

// An App over a store in a temporary folder, the dialog observer and (optionally) the scripted
// engine with the given script; the store and the App read the time from `clock`.
struct ChatRig {
  explicit ChatRig(util::Json script = util::Json::object(), bool withEngine = true,
                   std::shared_ptr<util::Clock> withClock = util::Clock::real())
      : clock(std::move(withClock)) {
    store = std::make_shared<desktop::Store>(dir / "desktop", clock);
    obs = desktop::NewDialogObserver();
    pm = desktop::NewProjectManager(store);
    if (withEngine) engine = std::make_shared<fakes::FakeEngine>(std::move(script), obs);
    makeApp();
  }
  void makeApp() {
    desktop::AppDeps d;
    d.store = store;
    d.obs = obs;
    d.pm = pm;
    d.engine = engine;
    d.previewM = previewM;
    d.clock = clock;
    d.NeedsApiKey = engine == nullptr;
    app = desktop::NewApp(std::move(d));
    app->service<desktop::WindowService>().setJSLogPath(dir / "js.log");
    app->setShutdownJoinLimit(std::chrono::seconds(2));
  }
  void start() { app->Startup(log); }
  // The preview chain the next makeApp() hands the App (none: the registry previews).
  std::shared_ptr<preview::PreviewManager> previewM;
  // The App's services.
  desktop::ChatService& chat() { return app->service<desktop::ChatService>(); }
  desktop::TranscriptService& transcript() { return app->service<desktop::TranscriptService>(); }
  desktop::ProjectsService& projects() { return app->service<desktop::ProjectsService>(); }
  desktop::CanvasService& canvases() { return app->service<desktop::CanvasService>(); }
  // The records of one kind the engine made.
  std::vector<util::Json> records(const std::string& op) {
    std::vector<util::Json> out;
    if (!engine) return out;
    for (auto& r : engine->records())
      if (r.value("op", "") == op) out.push_back(r);
    return out;
  }
  // Waits until the App is idle again after an accepted message.
  bool waitIdle() {
    for (int i = 0; i < 500; ++i) {
      if (!app->service<desktop::ChatService>().isStreaming()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<util::Clock> clock;
  TempDir dir;
  std::shared_ptr<desktop::Store> store;
  std::shared_ptr<desktop::DialogObserver> obs;
  std::shared_ptr<desktop::ProjectManager> pm;
  std::shared_ptr<fakes::FakeEngine> engine;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::unique_ptr<desktop::App> app;
};

}  // namespace solvaren::testing
