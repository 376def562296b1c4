/*
 * Exercises the App and its settings, window, chat and transcript services through the calls the
 * page and the window make. Fixture builds an App over a store in a temporary folder. A test seeds
 * that store, calls Startup with a recording context, and then reads back events, engine records,
 * the stored state or the log file. The order matters, because Startup is where the saved language
 * and model are applied and where events begin to reach the context. HOME, the versions and the
 * current language are shared by the whole process, so tests set the versions or language they
 * depend on.
 */
#include "desktop/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "config/site.h"
#include "config/version.h"
#include "fakes/fake_engine/fake_engine.h"
#include "i18n/i18n.h"
#include "platform/window/call_pool.h"
#include "test_home.h"
#include "util/files.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::TempDir;

// Every test of this binary runs with HOME in a folder of its own.
class HomeEnvironment : public ::testing::Environment {
 public:
  // Environments are set up before the first test starts, so code that looks up HOME while a test
  // runs finds the temporary folder. The last argument, 1, replaces a HOME that is already set.
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  TempDir home;
};
// Registered while statics are initialised, ahead of the test run. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Keeps every emitted event in order of arrival. The mutex lets emit() run on one thread while a
// test reads on another, and readers should go through all() rather than touch the vector.
class RecordingContext : public platform::WindowContext {
 public:
  void emit(std::string_view name, const util::Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(name), payload);
  }
  const util::Context& done() const override { return ctx; }
  // Returns a copy made under the lock, so a test can walk the result while later events are still
  // being added.
  std::vector<std::pair<std::string, util::Json>> all() {
    std::lock_guard lk(mu);
    return events;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, util::Json>> events;
  util::Context ctx;
};

// The folder is declared first and is therefore destroyed last, after the fixture has let go of
// the store that lives inside it.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Store> store = std::make_shared<Store>(dir / "desktop");
  std::shared_ptr<fakes::FakeEngine> engine = std::make_shared<fakes::FakeEngine>(util::Json::object(), nullptr);
  std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();

  // Each call builds a new App over the same store, so two Apps in one test share saved state. The
  // API key flag is the opposite of withEngine, which is how a test picks either answer of
  // CheckNeedsApiKey().
  std::unique_ptr<App> app(bool withEngine) {
    AppDeps d;
    d.store = store;
    if (withEngine) d.engine = engine;
    d.NeedsApiKey = !withEngine;
    auto a = NewApp(std::move(d));
    a->service<WindowService>().setJSLogPath(dir / "js.log");
    return a;
  }
};

TEST(App, VersionsAndKeyFlag) {
  // The versions have to be set before GetVersions() is read. The expected map spells the values
  // out, so a change to the constants means a change to this test.
  config::SetVersions(config::kDesktopVersion, config::kClientVersion, config::kCodename);
  Fixture f;
  auto app = f.app(false);
  EXPECT_EQ(app->service<SettingsService>().GetVersions(),
            (std::map<std::string, std::string>{{"desktop", "0.3.0"}, {"engine", "1.6.3"}, {"codename", "Varnholt"}}));
  EXPECT_TRUE(app->service<SettingsService>().CheckNeedsApiKey());
  EXPECT_FALSE(f.app(true)->service<SettingsService>().CheckNeedsApiKey());
}

TEST(App, EventsOnlyAfterStartup) {
  Fixture f;
  auto app = f.app(false);
  // With no context yet the event is dropped rather than queued: after Startup and a second call
  // the log holds one event, not two.
  app->service<WindowService>().EmitFilesChanged();
  EXPECT_TRUE(f.ctx->all().empty());
  app->Startup(f.ctx);
  app->service<WindowService>().EmitFilesChanged();
  auto ev = f.ctx->all();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "files_changed");
  EXPECT_TRUE(ev[0].second.is_null());
}

TEST(App, StartupAppliesTheSavedLanguage) {
  struct Case {
    std::string saved, want;
  };
  // Startup takes a stored code by exact match. "pt-BR" on disk therefore gives "en", although
  // SetLanguage("pt-BR") further down gives "pt" and stores it in that short form.
  for (const auto& c : std::vector<Case>{{"pt", "pt"}, {"pt-BR", "en"}, {"en", "en"}, {"xx", "en"}}) {
    Fixture f;
    i18n::SetLanguage(c.want == "pt" ? "en" : "pt");  // the opposite, so the change shows
    ASSERT_TRUE(f.store->SaveUIState(UIState{"", "", false, c.saved}));
    f.app(false)->Startup(f.ctx);
    EXPECT_EQ(i18n::GetLanguage(), c.want) << "saved " << c.saved;
  }
  Fixture f;
  i18n::SetLanguage("pt");
  f.app(false)->Startup(f.ctx);
  EXPECT_EQ(i18n::GetLanguage(), "pt") << "no saved language leaves the language alone";
}

TEST(App, StartupSelectsTheSavedModelOnlyWhenKnown) {
  struct Case {
    std::string saved, want;
  };
  // Matching is by exact spelling, so "Kordexis-R1" falls back to the default "kordexis", and so
  // does an empty name. The engine is told a model in each case, even when nothing was saved.
  for (const auto& c : std::vector<Case>{{"kordexis-r1", "kordexis-r1"},
                                         {"kordexis-code", "kordexis-code"},
                                         {"Kordexis-R1", "kordexis"},
                                         {"gpt-4", "kordexis"},
                                         {"", "kordexis"}}) {
    Fixture f;
    ASSERT_TRUE(f.store->SaveUIState(UIState{"", c.saved, false, ""}));
    f.app(true)->Startup(f.ctx);
    // Compares the complete record list, so a second set_model or any other engine call during
    // Startup fails the test as well.
    EXPECT_EQ(f.engine->records(), (std::vector<util::Json>{{{"op", "set_model"}, {"model", c.want}}}))
        << "saved " << c.saved;
  }
}

TEST(App, SetLanguageNormalisesAndKeepsTheOtherSettings) {
  struct Case {
    std::string code, want;
  };
  Fixture f;
  // Gives the other three fields values that differ from empty and false, so a language change
  // that rewrote the state from scratch would show.
  ASSERT_TRUE(f.store->SaveUIState(UIState{"p1", "kordexis-code", true, ""}));
  auto app = f.app(false);
  // "PT", "pt-BR" and "pt_BR" become "pt", but "pt-br" does not and ends as "en", as does the
  // empty code. Lower-casing the input before matching would change that answer.
  for (const auto& c : std::vector<Case>{
           {"pt", "pt"}, {"PT", "pt"}, {"pt-BR", "pt"}, {"pt_BR", "pt"}, {"pt-br", "en"}, {"en", "en"}, {"", "en"}}) {
    EXPECT_EQ(app->service<SettingsService>().SetLanguage(c.code).value(), c.want) << c.code;
    EXPECT_EQ(app->service<SettingsService>().GetLanguage(), c.want);
    // Read from the store instead of the App, which proves that the choice is on disk by the time
    // SetLanguage returns.
    auto u = f.store->LoadUIState().value();
    EXPECT_EQ(u.Language, c.want);
    EXPECT_EQ(u.ActiveProjectID, "p1");
    EXPECT_EQ(u.SelectedModel, "kordexis-code");
    EXPECT_TRUE(u.ShowHiddenFiles);
  }
}

TEST(App, DevModeOnlyForTheExactRole) {
  for (auto [role, want] : std::vector<std::pair<std::string, bool>>{{"dev", true}, {"Dev", false}, {"", false}, {"developer", false}}) {
    Fixture f;
    ASSERT_TRUE(f.store->SaveUserInfo({"Ana", "", role}));
    EXPECT_EQ(f.app(false)->service<SettingsService>().IsDevMode(), want) << role;
  }
  Fixture f;
  EXPECT_FALSE(f.app(false)->service<SettingsService>().IsDevMode()) << "no profile";
}

TEST(App, JSLogPrintsAndAppendsToAPrivateFile) {
  Fixture f;
  auto app = f.app(false);
  ::testing::internal::CaptureStdout();
  // Both calls must add the "[JS] " prefix and a newline, leave markup as it is, and append: the
  // second line follows the first in the file.
  app->service<WindowService>().JSLog("hello <b>");
  app->service<WindowService>().JSLog("ERROR: second");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[JS] hello <b>\n[JS] ERROR: second\n");
  EXPECT_EQ(util::readFile(f.dir / "js.log").value(), "[JS] hello <b>\n[JS] ERROR: second\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "js.log").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode. What remains, 0600, is read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(App, JSLogNeverFollowsALinkNorWritesAnotherUsersFile) {
  Fixture f;
  auto app = f.app(false);
  ASSERT_TRUE(util::atomicWrite(f.dir / "victim", "keep"));
  // The log path is now a link to a file the same user could write, so following it would change
  // "keep".
  std::filesystem::create_symlink(f.dir / "victim", f.dir / "js.log");
  ::testing::internal::CaptureStdout();
  app->service<WindowService>().JSLog("planted");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[JS] planted\n") << "the line still reaches standard output";
  EXPECT_EQ(util::readFile(f.dir / "victim").value(), "keep");

  std::filesystem::remove(f.dir / "js.log");
  ASSERT_TRUE(util::atomicWrite(f.dir / "js.log", "theirs\n"));
  // Giving a file away normally needs root. For an ordinary user the test is skipped from here on,
  // after the link half has already been checked.
  if (::chown((f.dir / "js.log").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file to another user here";
  ::testing::internal::CaptureStdout();
  app->service<WindowService>().JSLog("foreign");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(util::readFile(f.dir / "js.log").value(), "theirs\n");
}

// The worker ignores cancellation and loops until release is set, so Shutdown can return only by
// giving up after its 50 ms limit. The 2 second bound leaves room for a slow machine.
TEST(App, ShutdownCancelsAndWaitsOnlySoLong) {
  Fixture f;
  auto app = f.app(false);
  app->setShutdownJoinLimit(std::chrono::milliseconds(50));
  std::atomic<bool> cancelled{false}, release{false};
  // Stands in for the cancel function of a running stream, so the test sees Shutdown call it
  // without starting a chat.
  app->service<ChatService>().setCancelFn([&] { cancelled = true; });
  app->spawnWorker([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  app->service<TranscriptService>().replace({{"user", "hi", 1, std::nullopt}});
  auto t0 = std::chrono::steady_clock::now();
  app->Shutdown(f.ctx);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a stuck worker held the shut-down";
  EXPECT_EQ(app->service<TranscriptService>().GetTranscript().size(), 1u);
  release = true;  // the App's destructor joins it
}

TEST(App, BindingCarriesThePageMethods) {
  Fixture f;
  auto app = f.app(false);
  auto obj = app->Binding();
  EXPECT_EQ(obj.name, "App");
  std::set<std::string> names;
  for (const auto& m : obj.methods) names.insert(m.name);
  // Each part of the window adds its own methods; these are this part's.
  for (const char* want : {"CheckNeedsApiKey", "EmitFilesChanged", "GetLanguage", "GetVersions", "IsDevMode", "JSLog",
                           "SetLanguage"})
    EXPECT_TRUE(names.count(want)) << want;
  // The set folds equal names together, so a name bound twice makes it smaller than the method
  // list.
  EXPECT_EQ(names.size(), obj.methods.size()) << "a method is bound twice";
  // The table takes a method name with a JSON array of arguments and answers with JSON text. A
  // string therefore comes back in quotes, and a method without a result as null. Arguments are
  // counted from 1 in error messages.
  platform::CallTable table({obj});
  EXPECT_EQ(table.call("CheckNeedsApiKey", util::Json::array()).value(), "true");
  EXPECT_EQ(table.call("SetLanguage", util::Json::array({"PT"})).value(), "\"pt\"");
  EXPECT_EQ(table.call("EmitFilesChanged", util::Json::array()).value(), "null");
  EXPECT_EQ(table.call("SetLanguage", util::Json::array({1})).error().message,
            "SetLanguage: argument 1: want string, got number");
}

TEST(App, GatewayEndpointNormalisation) {
  const std::string former = config::FormerGatewayBase();
  const std::string base = config::DefaultGatewayBase();
  // The former base is replaced by the current one and the rest of the text, such as "/v1", is
  // kept. An address without the former base passes through unchanged.
  EXPECT_EQ(normalizeGatewayEndpoint(former), base);
  EXPECT_EQ(normalizeGatewayEndpoint(former + "/v1"), base + "/v1");
  EXPECT_EQ(normalizeGatewayEndpoint(former + "/" + former), base + "/" + former) << "first occurrence only";
  EXPECT_EQ(normalizeGatewayEndpoint("http://127.0.0.1:9000"), "http://127.0.0.1:9000");
  Fixture f;
  auto app = f.app(false);
  // SetCloudConfig applies the same rewriting before it keeps the endpoint, so the value read back
  // is already the current base. The key is kept as given.
  app->service<SettingsService>().SetCloudConfig(former, "k-1");
  EXPECT_EQ(app->service<SettingsService>().cloudEndpointValue(), base);
  EXPECT_EQ(app->service<SettingsService>().cloudAPIKeyValue(), "k-1");
}

}  // namespace
}  // namespace solvaren::desktop
