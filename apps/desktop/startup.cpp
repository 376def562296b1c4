#include "startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/engine.h"
#include "config/config.h"
#include "config/version.h"
#include "desktop/app.h"
#include "desktop/dialog_observer.h"
#include "desktop/project_manager.h"
#include "desktop/store.h"
#include "engine/engine.h"
#include "i18n/i18n.h"
#include "page_assets.h"
#include "platform/process.h"
#include "preview/preview.h"
#include "runtime/manager.h"
#include "skills/core/core_skills.h"
#include "util/log.h"
#include "util/context.h"
#include "util/process.h"
#include "voice/service.h"

namespace solvaren::app {

namespace {

// Bound calls still running when the window has closed get this long to finish; a call that
// is stuck (a gateway request without an answer) must not keep the process alive.
constexpr auto kCallDrainLimit = std::chrono::seconds(5);

// Voice, with a key only: the service from the environment gets the credentials; without a
// capture backend it is dropped, and only a test program's own service is started and attached.
std::shared_ptr<voice::Service> startVoice(const config::Config& cfg, desktop::App& app, const VoiceFactory& makeVoice) {
  if (cfg.Cloud.APIKey.empty()) return nullptr;
  voice::LangFunc lang = [] { return i18n::GetLanguage(); };
  auto svc = voice::NewFromEnv(lang);
  if (!svc) {
    if (svc.error().message != voice::kCaptureBackendError)
      util::logf("[desktop voice] init failed: {}", svc.error().message);
    return nullptr;
  }
  (*svc)->SetCredentials(cfg.Cloud.APIKey, desktop::normalizeGatewayEndpoint(cfg.Cloud.Endpoint));
  std::shared_ptr<voice::Service> run;
  if (auto missing = voice::CaptureBackendError()) {
    util::logf("[desktop voice] disabled in this build: {}", missing->message);
    if (!makeVoice) return nullptr;
    run = makeVoice(lang);
    if (!run) return nullptr;
    run->SetCredentials(cfg.Cloud.APIKey, desktop::normalizeGatewayEndpoint(cfg.Cloud.Endpoint));
  } else {
    run = *svc;
  }
  if (auto st = run->Start(util::Context::background()); !st) {
    util::logf("[desktop voice] start failed, continuing without voice: {}", st.error().message);
    return nullptr;
  }
  app.service<desktop::VoiceService>().SetVoice(run);
  return run;
}

}  // namespace

int runDesktop(platform::WindowHost& host, const EngineFactory& makeEngine, const VoiceFactory& makeVoice,
               bool useSystemOffice) {
  config::SetVersions(config::kDesktopVersion, config::kClientVersion, config::kCodename);
  // The window's calls run on many worker threads and pass answers of many MiB (an extraction, a
  // preview): none of them stays with its thread once answered.
  if (auto st = util::returnLargeBlocksWhenFreed(); !st) util::logf("[desktop] {}", st.error().message);
  skills::core::RegisterCoreSkills();

  config::EnsureDefaultsOrWarn();
  auto cfg = config::Load("");
  if (!cfg) {
    util::logf("Failed to load config: {}", cfg.error().message);
    return 1;
  }

  desktop::AppDeps deps;
  deps.obs = desktop::NewDialogObserver();
  deps.store = desktop::NewStore();
  deps.pm = desktop::NewProjectManager(deps.store);

  // The engine only with a key; without one (or when it cannot be built or wired) the window
  // runs without it and the page asks for a key.
  if (makeEngine) {
    deps.engine = makeEngine(*cfg, deps.obs);
  } else if (cfg->Cloud.APIKey.empty()) {
    util::logf("[desktop] No API key configured — will prompt user");
  } else if (auto eng = engine::Open(std::make_shared<config::Config>(*cfg), deps.obs); !eng) {
    util::logf("[desktop] Engine init warning: {}", eng.error().message);
  } else {
    deps.engine = std::move(*eng);
  }
  deps.NeedsApiKey = deps.engine == nullptr;

  // The office runtime and the preview chain. Building them cannot fail: a missing or damaged
  // runtime state only means "not installed". The advanced preview follows the plug-in switch,
  // read afresh at each preview.
  std::string downloadSite;
  if (auto site = config::DownloadSite(*cfg)) downloadSite = *site;
  else util::logf("[desktop] runtime downloads disabled: {}", site.error().message);
  deps.rtm = runtime::NewRuntimeManager(downloadSite, useSystemOffice);
  deps.previewM = preview::NewPreviewManager(deps.rtm, nullptr, [store = deps.store] {
    return !store || store->IsPluginEnabled(preview::kAdvancedPreviewPlugin);
  });

  auto app = desktop::NewApp(std::move(deps));
  if (!cfg->Cloud.Endpoint.empty() && !cfg->Cloud.APIKey.empty())
    app->service<desktop::SettingsService>().SetCloudConfig(cfg->Cloud.Endpoint, cfg->Cloud.APIKey);
  // A refused address leaves the service without one: its requests then fail with the reason.
  auto catalog = config::SkillCatalogBase(*cfg);
  if (!catalog) util::logf("[desktop] skill catalogue disabled: {}", catalog.error().message);
  app->service<desktop::SkillsService>().setCatalogBase(catalog.value_or(""));
  auto cdn = config::ScriptCdn(*cfg);
  if (!cdn) util::logf("[desktop] viewer library downloads disabled: {}", cdn.error().message);
  app->service<desktop::MediaService>().setScriptCdn(cdn.value_or(""));
  app->service<desktop::TemplatesService>().setDownloadSite(downloadSite);
  auto voiceSvc = startVoice(*cfg, *app, makeVoice);

  platform::WindowOptions opts;
  opts.title = kWindowTitle;
  opts.width = kWindowWidth;
  opts.height = kWindowHeight;
  opts.background = kWindowBackground;
  opts.assets = &pageAssets();
  opts.contextMenu = true;
  opts.bind = {app->Binding()};
  opts.onStartup = [&app](const platform::WindowContextPtr& ctx) { app->Startup(ctx); };
  opts.onDomReady = [&app](const platform::WindowContextPtr& ctx) { app->DomReady(ctx); };
  opts.onShutdown = [&app](const platform::WindowContextPtr& ctx) { app->Shutdown(ctx); };

  if (auto st = host.run(opts); !st) {
    util::logf("{}", st.error().message);
    if (voiceSvc) util::ignoreResult(voiceSvc->Stop(), "stopping the voice service never fails");
    return 1;
  }
  if (voiceSvc) util::ignoreResult(voiceSvc->Stop(), "stopping the voice service never fails");
  // Closed by a request to end the process: saved as a close, ended with the signal's status.
  const int status = host.endSignal() != 0 ? 128 + host.endSignal() : 0;
  const bool drained = host.drain(kCallDrainLimit) && app->shutdownComplete();
  // The programs the session started in the background end with the window.
  platform::endBackgroundProcesses();
  if (!drained) {
    // A bound call or the chat worker is still busy and holds the App: end the process as
    // closing the window would, without waiting for it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace solvaren::app
