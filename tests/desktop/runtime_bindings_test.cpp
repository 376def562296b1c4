// The office runtime's page methods and their "runtime_progress" events, against a download site
// on 127.0.0.1 serving a small runtime with a fake converter.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop/app.h"
#include "support/eventually.h"
#include "support/loopback_site.h"
#include "support/tarzst.h"
#include "test_home.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::TempDir;

// Stands in for the window and keeps the payloads of "runtime_progress" events in order, dropping
// other events. An install goes on after InstallRuntime returns, so events can arrive while a test
// reads; the mutex guards the list and all() hands out a copy.
class EventRecorder : public platform::WindowContext {
 public:
  void emit(std::string_view name, const util::Json& payload) override {
    std::lock_guard lk(mu);
    if (name == "runtime_progress") events.push_back(payload);
  }
  const util::Context& done() const override { return ctx; }
  std::vector<util::Json> all() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<util::Json> events;
  util::Context ctx;
};

// An app whose runtime manager downloads from a local site. The key is the platform the manifest
// offers a build for, so a key other than the running one makes the install fail. mu guards
// manifest, hold and started, which the site's handlers share with the test.
struct Rig {
  TempDir dir;
  solvaren::testing::LoopbackSite site;
  std::string archive, manifest;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, started = false;
  std::shared_ptr<EventRecorder> ctx = std::make_shared<EventRecorder>();
  std::unique_ptr<App> app;

  explicit Rig(const std::string& key = "linux-amd64") {
    EXPECT_TRUE(solvaren::testing::writeTarZst(
        dir / "rt.tar.zst", {solvaren::testing::tarFile("program/soffice", "#!/bin/sh\n", 0755)}));
    archive = util::readFile(dir / "rt.tar.zst").value_or("");
    site.srv.Get("/runtimes/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lk(mu);  // written after the server started
        body = manifest;
      }
      res.set_content(body, "application/json");
    });
    site.srv.Get("/rt.tar.zst", [this](const httplib::Request&, httplib::Response& res) {
      // Reports that the download has been asked for, then keeps the reply back while hold is set.
      // Waiting on cv gives up mu, so the test can see started and later call release.
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait(lk, [this] { return !hold; });
      res.set_content(archive, "application/octet-stream");
    });
    site.start();
    {
      std::lock_guard lk(mu);
      // The checksum is taken from the same bytes the site serves, so the verifying step passes;
      // the url needs the site's own base address.
      manifest = util::dumpJson(util::Json{
          {"version", "24.2.1"},
          {"builds", {{key, {{"url", site.base() + "/rt.tar.zst"}, {"sha256", util::sha256Hex(archive)}}}}}});
    }
    runtime::RuntimeOptions o;
    o.baseDir = dir / "B";
    o.downloadSite = site.base();
    AppDeps d;
    d.store = std::make_shared<Store>(dir / "desktop");
    d.rtm = std::make_shared<runtime::RuntimeManager>(o);
    app = NewApp(std::move(d));
    app->Startup(ctx);
  }
  ~Rig() {
    // Lets a held download go before the app is taken down, so that neither the handler nor the
    // install behind it is left waiting. Calling release twice does no harm.
    release();
    app.reset();
  }
  RuntimeService& rs() { return app->service<RuntimeService>(); }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  // Asks for a minimum number of events as well as the last phase. The count is tested first,
  // which keeps back() off an empty list as long as callers pass at least 1.
  bool lastPhaseIs(const std::string& phase, size_t count) {
    return solvaren::testing::eventually([&] {
      auto e = ctx->all();
      return e.size() >= count && e.back()["phase"] == phase;
    });
  }
};

TEST(RuntimeBindings, InstallReportsEveryStepAndASecondInstallOnlyDone) {
  Rig rig;
  ASSERT_TRUE(rig.rs().InstallRuntime());
  // Six is the least a full install sends: fetching, downloading at 0, one more before verifying,
  // then verifying, installing and done. The number of download reports can vary, so the final
  // steps are counted from the back.
  ASSERT_TRUE(rig.lastPhaseIs("done", 6));
  auto ev = rig.ctx->all();
  EXPECT_EQ(ev.front(), (util::Json{{"progress", 0.0}, {"phase", "fetching_manifest"}, {"error", ""}}));
  EXPECT_EQ(ev[1], (util::Json{{"progress", 0.0}, {"phase", "downloading"}, {"error", ""}}));
  EXPECT_EQ(ev[ev.size() - 3], (util::Json{{"progress", 0.0}, {"phase", "verifying"}, {"error", ""}}));
  EXPECT_EQ(ev[ev.size() - 2], (util::Json{{"progress", 0.0}, {"phase", "installing"}, {"error", ""}}));
  EXPECT_EQ(ev.back(), (util::Json{{"progress", 1.0}, {"phase", "done"}, {"error", ""}}));
  auto s = rig.rs().GetRuntimeStatus();
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Version, "24.2.1");

  int requests = rig.site.requests;
  rig.ctx->events.clear();
  ASSERT_TRUE(rig.rs().InstallRuntime());
  ASSERT_TRUE(rig.lastPhaseIs("done", 1));
  EXPECT_EQ(rig.ctx->all(), (std::vector<util::Json>{{{"progress", 1.0}, {"phase", "done"}, {"error", ""}}}));
  // An unchanged request count shows that the second install found the runtime in place and did
  // not even fetch the manifest.
  EXPECT_EQ(rig.site.requests, requests);
  ASSERT_TRUE(rig.rs().UninstallRuntime());
  EXPECT_FALSE(rig.rs().GetRuntimeStatus().Installed);
}

TEST(RuntimeBindings, AFailureEndsWithTwoErrorEvents) {
  // The manifest lists only a Windows build while the manager looks for linux-amd64.
  // InstallRuntime still returns success, because the failure is found later and reaches the page
  // through events.
  Rig rig("windows-amd64");
  ASSERT_TRUE(rig.rs().InstallRuntime());
  ASSERT_TRUE(solvaren::testing::eventually([&] { return rig.ctx->all().size() >= 3; }));
  auto ev = rig.ctx->all();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["phase"], "fetching_manifest");
  util::Json err{{"progress", 0.0}, {"phase", "error"}, {"error", "no runtime available for platform linux-amd64"}};
  EXPECT_EQ(ev[1], err);
  EXPECT_EQ(ev[2], err);
  EXPECT_EQ(rig.rs().GetRuntimeStatus().Phase, "error");
}

TEST(RuntimeBindings, ASecondInstallAndAnUninstallMeanwhileAreRefused) {
  Rig rig;
  // Set before the install starts, so the download cannot slip through. Once started is true the
  // install is stuck in the middle of its download, and the event count taken below stands still.
  rig.hold = true;
  ASSERT_TRUE(rig.rs().InstallRuntime());
  {
    std::unique_lock lk(rig.mu);
    rig.cv.wait(lk, [&] { return rig.started; });
  }
  size_t before = rig.ctx->all().size();
  ASSERT_TRUE(rig.rs().InstallRuntime());
  // The refused second install also returns success and reports through one error event. The
  // status still says downloading, so the refusal has not disturbed the first install.
  ASSERT_TRUE(solvaren::testing::eventually([&] { return rig.ctx->all().size() == before + 1; }));
  EXPECT_EQ(rig.ctx->all().back(),
            (util::Json{{"progress", 0.0}, {"phase", "error"}, {"error", "runtime installation already in progress"}}));
  EXPECT_TRUE(rig.rs().GetRuntimeStatus().Downloading);
  auto un = rig.rs().UninstallRuntime();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message, "cannot uninstall while downloading");
  rig.release();
  // Counts the refusal and at least one event of the resumed install, ending in "done": the first
  // install completes despite the two refused calls.
  ASSERT_TRUE(rig.lastPhaseIs("done", before + 2));
  EXPECT_TRUE(rig.rs().GetRuntimeStatus().Installed);
}

TEST(RuntimeBindings, WithoutAManagerTheStatusIsEmpty) {
  TempDir dir;
  AppDeps d;
  // Only the store is given, no runtime manager. The status then has its empty values, and
  // installing or uninstalling reports success instead of failing.
  d.store = std::make_shared<Store>(dir / "desktop");
  auto app = NewApp(std::move(d));
  auto& rs = app->service<RuntimeService>();
  EXPECT_EQ(util::dumpJson(runtime::toJson(rs.GetRuntimeStatus())),
            R"({"installed":false,"version":"","downloading":false,"progress":0.0,"phase":""})");
  EXPECT_TRUE(rs.InstallRuntime());
  EXPECT_TRUE(rs.UninstallRuntime());
}

TEST(RuntimeBindings, TheStatusTraceIsPrintedOnlyWhenDebugIsAskedFor) {
  Rig rig;
  const char* old = std::getenv("SOLVAREN_DEBUG");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv and
  // unsetenv calls below.
  std::string saved = old ? old : "";
  struct Cases {
    const char* value;  // nullptr = unset
    bool printed;
  } cases[] = {{nullptr, false}, {"0", false}, {"", false}, {"1", true}};
  // An empty value and "0" count as off, just like an unset variable. In those cases the output
  // must be empty, not merely free of this one line.
  for (const auto& c : cases) {
    if (c.value) ::setenv("SOLVAREN_DEBUG", c.value, 1);
    else ::unsetenv("SOLVAREN_DEBUG");
    ::testing::internal::CaptureStdout();
    (void)rig.rs().GetRuntimeStatus();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[DEBUG] GetRuntimeStatus: installed=false") != std::string::npos, c.printed)
        << (c.value ? c.value : "(unset)") << ": " << out;
    if (!c.printed) {
      EXPECT_EQ(out, "");
    }
  }
  // Puts the variable back for later tests in the same process; one that was unset is unset again,
  // not left as an empty string.
  if (old) ::setenv("SOLVAREN_DEBUG", saved.c_str(), 1);
  else ::unsetenv("SOLVAREN_DEBUG");
}

}  // namespace
}  // namespace solvaren::desktop
