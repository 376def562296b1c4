#include "desktop/app.h"

#include <algorithm>

#include "util/log.h"

namespace solvaren::desktop {

App::App(AppDeps deps) : NeedsApiKey(deps.NeedsApiKey) {
  core.store = std::move(deps.store);
  core.engine = std::move(deps.engine);
  core.clock = deps.clock ? std::move(deps.clock) : util::Clock::real();

  // The window's services, each after those it uses.
  auto& transcript = compose<TranscriptService>(deps.pm);
  auto& chat = compose<ChatService>(deps.obs, transcript);
  compose<ProjectsService>(deps.pm, chat, transcript);
  compose<CanvasService>(deps.pm);
  auto& settings = compose<SettingsService>(deps.NeedsApiKey);
  compose<SkillsService>(deps.pm);
  compose<MediaService>(deps.pm, settings);
  compose<TemplatesService>(settings);
  compose<WindowService>();
  compose<FileTreeService>(deps.pm);
  compose<ViewerService>(deps.pm, deps.previewM);
  compose<RuntimeService>(deps.rtm);
  compose<PipelineService>(deps.pm, settings, chat);
  compose<VoiceService>();
}

App::~App() {
  core.workers.joinAll();
  // A service may use those composed before it (the chat worker records into the transcript).
  while (!services.empty()) services.pop_back();
}

std::unique_ptr<App> NewApp(AppDeps deps) { return std::make_unique<App>(std::move(deps)); }

platform::BoundObject App::Binding() {
  platform::BoundObject o;
  o.name = "App";
  for (auto& s : services) s->bind(o.methods);
  std::sort(o.methods.begin(), o.methods.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return o;
}

void App::spawnWorker(std::function<void()> fn) { core.workers.spawn(std::move(fn)); }

// ---- lifecycle ----

void App::Startup(const platform::WindowContextPtr& ctx) {
  core.events.attach(ctx);
  service<ChatService>().attachWindow(ctx);
  service<SettingsService>().restoreLanguage();
  service<VoiceService>().startForwarder(ctx);
  service<ProjectsService>().restoreActive();
  service<SettingsService>().restoreModel();
}

void App::DomReady(const platform::WindowContextPtr&) {}

void App::Shutdown(const platform::WindowContextPtr&) {
  shutdownDone = false;
  auto& chat = service<ChatService>();
  chat.close();

  // The worker ends at its next check once cancelled; waiting for it is bounded so a stuck
  // model request never holds the window open.
  auto deadline = std::chrono::steady_clock::now() + shutdownJoinLimit;
  bool chatDone = chat.waitWorker(shutdownJoinLimit);
  // Saved once the cancelled answer has been recorded (or as it stands when it did not end),
  // and never in the middle of a project switch, which saves what it leaves itself (no new
  // switch starts once the window is closing).
  // A chat that cannot be saved is lost with the window: the log says so.
  if (!chat.waitSwitchEnd(shutdownJoinLimit)) {
    util::logf("[desktop] closing: a project switch did not end in time; the open chat was not saved");
  } else if (auto st = service<TranscriptService>().saveToActive(); !st) {
    util::logf("[desktop] closing: {}", st.error().message);
  }
  bool othersDone =
      core.workers.waitFor(std::max<util::Duration>(deadline - std::chrono::steady_clock::now(), util::Duration{0}));
  if (chatDone) chat.joinWorker();
  if (othersDone) core.workers.joinAll();
  shutdownDone = chatDone && othersDone;
}

}  // namespace solvaren::desktop
