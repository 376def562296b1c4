#include "startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <regex>
#include <set>

#include "page_assets.h"
#include "support/address_limit.h"
#include "platform/window/call_pool.h"
#include "test_home.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::app {
namespace {

using solvaren::testing::TempDir;

// Stands in for the window: records the options, runs the callbacks in the shell's order and
// lets the test call bound methods in between.
class FakeHost : public platform::WindowHost {
 public:
  util::Status run(const platform::WindowOptions& o) override {
    ran = true;
    opts = o;
    if (fail) return util::fail("cannot open the window: no display available");
    o.onStartup(nullptr);
    o.onDomReady(nullptr);
    platform::CallTable table(o.bind);
    needsKey = table.call("CheckNeedsApiKey", util::Json::array()).value_or("error");
    voiceAvailable = table.call("App.VoiceAvailable", util::Json::array()).value_or("error");
    if (whileOpen) whileOpen(table);
    o.onShutdown(nullptr);
    return util::ok();
  }
  bool drain(util::Duration) override { return true; }
  int endSignal() const override { return signal; }

  bool fail = false;
  int signal = 0;  // the window "closed" by this signal
  std::function<void(platform::CallTable&)> whileOpen;  // the page's calls while the window is open
  bool ran = false;
  platform::WindowOptions opts;
  std::string needsKey;
  std::string voiceAvailable;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) oldHome = h;
    ::setenv("HOME", home.path().c_str(), 1);
    // The engine opens the working folder as its workspace.
    oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(home.path());
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd);
    ::setenv("HOME", oldHome.c_str(), 1);
  }
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(util::mkdirAll(home / ".solvaren"));
    ASSERT_TRUE(util::atomicWrite(home / ".solvaren/config.yaml", text, 0600));
  }
  TempDir home;
  std::string oldHome;
  std::filesystem::path oldCwd;
};

TEST_F(StartupTest, FreshHomeOpensTheWindowWithoutAnEngine) {
  util::LogCapture log;
  FakeHost host;
  EXPECT_EQ(runDesktop(host), 0);
  EXPECT_TRUE(log.contains("[desktop] No API key configured — will prompt user\n")) << log.text();
  EXPECT_EQ(host.needsKey, "true");
  EXPECT_FALSE(log.contains("voice")) << "no key, no voice service: " << log.text();
  EXPECT_FALSE(util::fileExists(home / ".solvaren/voice-debug.log"));
  EXPECT_EQ(host.voiceAvailable, "false");

  const auto& o = host.opts;
  EXPECT_EQ(o.title, "Solvaren Desktop");
  EXPECT_EQ(o.width, 1200);
  EXPECT_EQ(o.height, 800);
  EXPECT_EQ((std::array<int, 4>{o.background.r, o.background.g, o.background.b, o.background.a}),
            (std::array<int, 4>{30, 30, 46, 255}));
  EXPECT_TRUE(o.contextMenu);
  ASSERT_EQ(o.bind.size(), 1u);
  EXPECT_EQ(o.bind[0].name, "App");
  ASSERT_NE(o.assets, nullptr);
  for (auto [path, type] : {std::pair{"/index.html", "text/html; charset=utf-8"},
                            std::pair{"/style.css", "text/css; charset=utf-8"},
                            std::pair{"/app.js", "text/javascript; charset=utf-8"}}) {
    const auto* a = o.assets->find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->contentType, type);
    EXPECT_EQ(a->data, util::readFile(std::string(SOLVAREN_SOURCE_DIR "/frontend") + path).value()) << path;
  }
  EXPECT_EQ(o.assets->find("/"), o.assets->find("/index.html"));
  EXPECT_EQ(o.assets->find("/missing.js"), nullptr);

  struct stat st {};
  ASSERT_EQ(::stat((home / ".solvaren/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The page script is a module that imports the others: each one it reaches must be a page file
// served as JavaScript, or the page would stop at a failed import.
TEST(PageModules, EveryModuleThePageImportsIsEmbeddedAsJavaScript) {
  const auto& assets = pageAssets();
  const auto* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<script type=\"module\" src=\"app.js\" blocking=\"render\"></script>"), std::string_view::npos);

  const std::regex importFrom(R"((?:\bfrom|\bimport)\s*['"](\.{1,2}/[^'"]+)['"])");
  std::vector<std::string> todo{"/app.js"};
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    if (!seen.insert(path).second) continue;
    const auto* a = assets.find(path);
    ASSERT_NE(a, nullptr) << path << " is imported but not embedded";
    EXPECT_EQ(a->contentType, "text/javascript; charset=utf-8") << path;
    std::string text(a->data);
    std::string dir = path.substr(0, path.rfind('/') + 1);
    for (std::sregex_iterator it(text.begin(), text.end(), importFrom), end; it != end; ++it)
      todo.push_back(std::filesystem::path(dir + (*it)[1].str()).lexically_normal().string());
  }
  EXPECT_TRUE(seen.count("/core/bridge.js") && seen.count("/screens/chat.js")) << "the imports were followed";
}

TEST_F(StartupTest, AKeyBuildsAndWiresTheEngine) {
  writeConfig("cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-test-1\n");
  util::LogCapture log;
  FakeHost host;
  EXPECT_EQ(runDesktop(host), 0);
  EXPECT_EQ(host.needsKey, "false");
  EXPECT_FALSE(log.contains("[desktop]")) << log.text();
  // Voice: the service gets the credentials, then stays out, since no capture backend is built in.
  EXPECT_TRUE(log.contains(
      "[desktop voice] disabled in this build: voice: capture backend not compiled in this build\n"))
      << log.text();
  EXPECT_EQ(host.voiceAvailable, "false");
  auto debug = util::readFile(home / ".solvaren/voice-debug.log").value_or("");
  EXPECT_NE(debug.find("[voice] SetCredentials: apiKeyLen=9 endpoint=\"http://127.0.0.1:9\" resolved "
                       "relayURL=\"ws://127.0.0.1:9/stt/v1/stream\""),
            std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("sk-test-1"), std::string::npos);
}

// A figure of /proc/self/status in kB ("VmRSS"); -1 when it cannot be read.
long statusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The window's calls run on many worker threads. An extraction's answer is bounded (tens of MiB
// for a 2 GiB sparse text: 5 MiB of NULs, each written out as \u0000), and once answered nothing
// of it stays: 48 extractions, one after another on threads that stay (as the pool's idle threads
// do), leave the process larger by less than two answers. Before, each thread's arena kept the last answer it
// had held, and the window grew by about 30 MiB per thread, to GiBs.
TEST_F(StartupTest, AnsweredExtractionsLeaveNothingBehindOnTheirThreads) {
  // A sanitizer's allocator holds freed blocks in a quarantine of its own: its figures say nothing here.
  if (!solvaren::testing::kAddressLimitWorks) GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks";
  FakeHost host;
  long before = -1, after = -1;
  std::string failure;
  host.whileOpen = [&](platform::CallTable& table) {
    auto made = table.call("CreateProject", util::Json::array({"big"}));
    if (!made) {
      failure = made.error().message;
      return;
    }
    const std::string folder = util::parseJson(*made).value()["path"].get<std::string>();
    if (!solvaren::testing::makeSparseFile(folder + "/big.md", solvaren::testing::kTwoGibibytes)) {
      failure = "no sparse file";
      return;
    }
    // Threads that stay, as the pool's idle threads do, each taking one call in turn.
    constexpr int kThreads = 48;
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    before = statusKb("VmRSS");
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return turn == i; });
        lk.unlock();
        {
          auto text = table.call("ExtractFileText", util::Json::array({"big.md"}));
          std::lock_guard held(mu);
          if (!text || text->size() < (30u << 20)) failure = text ? "a short answer" : text.error().message;
        }
        lk.lock();
        ++turn;
        cv.notify_all();
        cv.wait(lk, [&] { return turn > kThreads; });
      });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return turn == kThreads; });
      after = statusKb("VmRSS");
      ++turn;
    }
    cv.notify_all();
  };
  EXPECT_EQ(runDesktop(host), 0);
  ASSERT_EQ(failure, "");
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << "grew from " << before << " kB to " << after << " kB";
}

// A window closed by a request to end the process has shut down as on a close (the host runs
// the same callback) and the process ends with the signal's usual status.
TEST_F(StartupTest, AWindowClosedByASignalEndsWithThatSignalsStatus) {
  writeConfig("cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-test-1\n");
  FakeHost host;
  host.signal = SIGTERM;
  EXPECT_EQ(runDesktop(host), 143);
  host.signal = SIGHUP;
  EXPECT_EQ(runDesktop(host), 129);
}

TEST_F(StartupTest, VoiceSwitchedOffByTheEnvironmentIsNotMentioned) {
  writeConfig("cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-test-1\n");
  ::setenv("SOLVAREN_VOICE_ENABLED", "no", 1);
  util::LogCapture log;
  FakeHost host;
  EXPECT_EQ(runDesktop(host), 0);
  ::unsetenv("SOLVAREN_VOICE_ENABLED");
  EXPECT_FALSE(log.contains("voice")) << log.text();
  EXPECT_EQ(host.voiceAvailable, "false");
}

TEST_F(StartupTest, ATestProgramsVoiceServiceIsAttachedStartedAndStopped) {
  writeConfig("cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-test-1\n");
  std::shared_ptr<voice::Service> made;
  FakeHost host;
  EXPECT_EQ(runDesktop(host, nullptr,
                       [&](voice::LangFunc lang) {
                         made = std::make_shared<voice::Service>(voice::VoiceConfig{}, std::move(lang));
                         return made;
                       }),
            0);
  EXPECT_EQ(host.voiceAvailable, "true");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->APIKey(), "sk-test-1");
  EXPECT_EQ(made->RelayURL(), "ws://127.0.0.1:9/stt/v1/stream");
  // Stopped once the window closed: its bus is closed.
  EXPECT_FALSE(made->Events().Publish(voice::Event{}));
}

TEST_F(StartupTest, AnEngineThatCannotBeWiredLeavesTheWindowWithoutOne) {
  writeConfig("cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-test-1\nmemory:\n  storage_path: /dev/null/mem\n");
  util::LogCapture log;
  FakeHost host;
  EXPECT_EQ(runDesktop(host), 0);
  EXPECT_EQ(host.needsKey, "true");
  EXPECT_TRUE(log.contains("[desktop] Engine init warning: creating memory system: ")) << log.text();
  EXPECT_FALSE(log.contains("will prompt for API key")) << "that ending belongs to a failure to build, not to wire";
}

TEST_F(StartupTest, MalformedConfigurationEndsWithStatusOne) {
  writeConfig("cloud:\n  endpoint: [unclosed\n");
  util::LogCapture log;
  FakeHost host;
  EXPECT_EQ(runDesktop(host), 1);
  EXPECT_TRUE(log.contains("Failed to load config: parsing config: ")) << log.text();
  EXPECT_FALSE(host.ran) << "no window without a configuration";
}

TEST_F(StartupTest, AWindowThatCannotOpenEndsWithItsError) {
  util::LogCapture log;
  FakeHost host;
  host.fail = true;
  EXPECT_EQ(runDesktop(host), 1);
  EXPECT_TRUE(log.contains("cannot open the window: no display available\n")) << log.text();
}

}  // namespace
}  // namespace solvaren::app
