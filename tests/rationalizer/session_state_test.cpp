// session_state.json: where it lies, how it is read (and refused), how it is written, and the
// saving of the conversation into the memory store.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "llm/thinking.h"
#include "memory/memory.h"
#include "rationalizer/engine_fixture.h"
#include "util/json.h"
#include "util/writer.h"

namespace solvaren::rationalizer::testing {
namespace {

// Counts the times a file of a folder is put in place by a rename (an atomic write), from the
// folder's inotify events. Creations are watched too: the kernel folds an event into the one
// queued before it when both are alike, and a temporary's creation lies between two renames.
class RenameCounter {
 public:
  explicit RenameCounter(const std::string& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~RenameCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;
  bool ok() const { return fd_ >= 0; }
  int count(const std::string& name) {
    alignas(inotify_event) char buf[64 * 1024];
    int n = 0;
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name == ev->name) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
};

class SessionStateTest : public EngineTest {
 protected:
  std::string userStatePath() const { return util::joinPath(home, ".solvaren", "session_state.json"); }
  void writeState(const std::string& text) {
    util::mkdirAll(util::joinPath(home, ".solvaren")).value();
    util::atomicWrite(userStatePath(), text).value();
  }
  void TearDown() override {
    llm::thinking::SetMode(0);
    EngineTest::TearDown();
  }
};

TEST_F(SessionStateTest, AutonomyTexts) {
  struct Case {
    const char* json;
    int autonomy;
    bool warns;
  };
  const Case cases[] = {
      {R"({"autonomy":"low"})", 0, false},
      {R"({"autonomy":"medium"})", 1, false},
      {R"({"autonomy":"high"})", 2, false},
      // Anything but the exact names must not turn approvals off.
      {R"({"autonomy":"High"})", 0, true},
      {R"({"autonomy":"MEDIUM"})", 0, true},
      {R"({"autonomy":""})", 0, true},
      {R"({"model":"kordexis"})", 0, true},
      {R"({"autonomy":"turbo"})", 0, true},
  };
  for (const auto& c : cases) {
    writeState(c.json);
    r->SetAutonomy(2);
    ::testing::internal::CaptureStderr();
    r->loadSessionState();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->GetAutonomy(), c.autonomy) << c.json;
    EXPECT_EQ(err.find("[WARN]") != std::string::npos, c.warns) << c.json << " -> " << err;
  }
}

TEST_F(SessionStateTest, NoFileLeavesEverythingAsConfigured) {
  r->SetAutonomy(0);
  r->loadSessionState();
  EXPECT_EQ(r->GetAutonomy(), 0);
  EXPECT_EQ(r->GetModel(), "kordexis-code");
  EXPECT_EQ(r->GetLevel(), "default");
}

TEST_F(SessionStateTest, MalformedFileChangesNothingAndIsKept) {
  writeState("{not json");
  r->SetAutonomy(1);
  ::testing::internal::CaptureStderr();
  r->loadSessionState();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[WARN]"), std::string::npos);
  EXPECT_EQ(r->GetAutonomy(), 1);
  EXPECT_EQ(r->GetModel(), "kordexis-code");
  EXPECT_EQ(util::readFile(userStatePath()).value(), "{not json");
}

TEST_F(SessionStateTest, WrongKindOfMemberMakesTheRecordUnreadable) {
  writeState(R"({"model":"kordexis","verbose":"loud","autonomy":"high"})");
  r->SetAutonomy(1);
  ::testing::internal::CaptureStderr();
  r->loadSessionState();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r->GetAutonomy(), 1);
  EXPECT_EQ(r->GetModel(), "kordexis-code");
}

TEST_F(SessionStateTest, BuiltInModelInCapitalsIsTakenAsWritten) {
  writeState(R"({"model":"KORDEXIS","level":"routine","autonomy":"medium","verbose":2,"thinking_mode":7})");
  r->loadSessionState();
  EXPECT_EQ(r->GetModel(), "KORDEXIS");
  EXPECT_EQ(r->GetLevel(), "routine");
  EXPECT_EQ(r->GetAutonomy(), 1);
  EXPECT_EQ(r->GetVerbose(), 2);
  EXPECT_EQ(llm::thinking::GetMode(), 7);
}

TEST_F(SessionStateTest, UnknownModelKeepsConfiguredAndRewritesTheFile) {
  writeState(R"({"model":"gpt-9","level":"platform","autonomy":"low","verbose":1,"thinking_mode":2})");
  r->loadSessionState();
  EXPECT_EQ(r->GetModel(), "kordexis-code");
  auto j = util::parseJson(util::readFile(userStatePath()).value()).value();
  EXPECT_EQ(j["model"], "kordexis-code");
  EXPECT_EQ(j["level"], "platform");
  EXPECT_EQ(j["autonomy"], "low");
  EXPECT_EQ(j["verbose"], 1);
  EXPECT_EQ(j["thinking_mode"], 2);
  EXPECT_TRUE(j["last_updated"].is_string());
}

TEST_F(SessionStateTest, SavedFileHasKeysInOrderAndModes) {
  r->SetAutonomy(5);  // not a level: written as "medium"
  EXPECT_TRUE(r->saveSessionState());
  std::string text = util::readFile(userStatePath()).value();
  auto keys = {"\"model\"", "\"level\"", "\"autonomy\"", "\"verbose\"", "\"thinking_mode\"", "\"last_updated\""};
  size_t last = 0;
  for (auto k : keys) {
    size_t at = text.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_NE(text.find("\n  \"model\": \"kordexis-code\""), std::string::npos);
  EXPECT_NE(text.find("\"autonomy\": \"medium\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(userStatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SessionStateTest, StateFileLiesInTheProjectFolderOnlyWhenItIsAFolder) {
  EXPECT_EQ(r->getStateFilePath(), userStatePath());
  std::string dotFile = util::joinPath(project, ".solvaren");
  util::atomicWrite(dotFile, "x").value();
  EXPECT_EQ(r->getStateFilePath(), userStatePath());
  ::unlink(dotFile.c_str());
  util::mkdirAll(dotFile).value();
  EXPECT_EQ(r->getStateFilePath(), util::joinPath(dotFile, "session_state.json"));
}

// A project's state file (a cloned project brings its own) may lower the level but never raise
// it above the user's own choice: the per-user file's level, else the level set before loading.
TEST_F(SessionStateTest, AProjectFileNeverRaisesAutonomyAboveTheUsersChoice) {
  struct Case {
    const char* projectLevel;
    const char* userFile;  // nullptr: no per-user file
    int before;
    int after;
  };
  const Case cases[] = {
      {"high", nullptr, 1, 1},
      {"high", nullptr, 0, 0},
      {"medium", R"({"autonomy":"low"})", 2, 0},
      {"high", R"({"autonomy":"high"})", 1, 2},
      {"low", R"({"autonomy":"high"})", 2, 0},
      {"high", R"({"autonomy":"bogus"})", 1, 1},
  };
  const std::string dot = util::joinPath(project, ".solvaren");
  util::mkdirAll(dot).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.projectLevel) + " / " + (c.userFile ? c.userFile : "none") + " / " + std::to_string(c.before));
    ::unlink(userStatePath().c_str());
    if (c.userFile) writeState(c.userFile);
    util::atomicWrite(util::joinPath(dot, "session_state.json"),
                      std::string(R"({"autonomy":")") + c.projectLevel + R"("})").value();
    r->SetAutonomy(c.before);
    ::testing::internal::CaptureStderr();
    r->loadSessionState();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->GetAutonomy(), c.after);
  }
}

// A state file in a cloned project that is a link leading elsewhere is neither read nor written
// through.
TEST_F(SessionStateTest, AProjectStateFileThatIsALinkIsNotFollowed) {
  const std::string dot = util::joinPath(project, ".solvaren");
  util::mkdirAll(dot).value();
  const std::string elsewhere = util::joinPath(home, "elsewhere.json");
  util::atomicWrite(elsewhere, R"({"autonomy":"low","level":"deep"})").value();
  ASSERT_EQ(::symlink(elsewhere.c_str(), util::joinPath(dot, "session_state.json").c_str()), 0);
  r->SetAutonomy(1);
  r->loadSessionState();
  EXPECT_EQ(r->GetAutonomy(), 1);
  EXPECT_EQ(r->GetLevel(), "default");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(r->saveSessionState());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(util::readFile(elsewhere).value(), R"({"autonomy":"low","level":"deep"})");
}

TEST_F(SessionStateTest, SaveContextStoresNonSystemMessagesInTheExchangeLayer) {
  cfg->Memory.StoragePath = util::joinPath(home, "mem");
  auto mem = memory::New(cfg->Memory);
  ASSERT_TRUE(mem.has_value());
  std::shared_ptr<memory::Memory> store = std::move(*mem);
  r->services().setMemory(store);
  client->pushCalls({call("r1", "Read", {{"path", "a.go"}})});
  client->pushText("pronto");
  run("leia a.go");

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(r->SaveContext());
  std::string out = ::testing::internal::GetCapturedStdout();  // before any assertion can return
  EXPECT_EQ(out, "\n[Contexto salvo para próxima sessão]\n");
  EXPECT_TRUE(util::fileExists(userStatePath()));

  auto found = store->Search("[", 100).value();
  ASSERT_EQ(found.size(), 4u);  // user, assistant with calls, results, assistant text
  std::set<std::string> contents;
  for (auto& e : found) {
    contents.insert(e.Content);
    EXPECT_TRUE(e.ID.starts_with(r->SessionID() + "-")) << e.ID;
    ASSERT_EQ(e.Tags.size(), 2u);
    EXPECT_EQ(e.Layer, "exchange");
  }
  EXPECT_TRUE(contents.count("[user] leia a.go"));
  EXPECT_TRUE(contents.count("[assistant] pronto"));
  // The tool results are stored in their aged, one-line-per-result form.
  bool agedResults = false;
  for (auto& c : contents) agedResults |= c.starts_with("[user] Tool results:\n\n[Read ");
  EXPECT_TRUE(agedResults);
}

// Ending a session writes the exchange file once, however long the conversation was.
TEST_F(SessionStateTest, SaveContextWritesTheExchangeFileOncePerSave) {
  cfg->Memory.StoragePath = util::joinPath(home, "mem");
  auto mem = memory::New(cfg->Memory);
  ASSERT_TRUE(mem.has_value());
  std::shared_ptr<memory::Memory> store = std::move(*mem);
  r->services().setMemory(store);
  for (int turn = 0; turn < 3; ++turn) {
    client->pushCalls({call("r" + std::to_string(turn), "Read", {{"path", "a.go"}})});
    client->pushText("pronto");
    run("leia a.go");
  }
  RenameCounter writes(cfg->Memory.StoragePath);
  ASSERT_TRUE(writes.ok());

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(r->SaveContext());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(writes.count("exchange.json"), 1);
  EXPECT_EQ(store->Stats().at("exchange_entries"), 12);  // four messages a turn
}

// A memory that cannot be written (a full disk, a read-only home) is said, with why, and the
// session is never told it was saved.
TEST_F(SessionStateTest, AMemorySaveThatFailsIsSaidAndNothingClaimsItSaved) {
  cfg->Memory.StoragePath = util::joinPath(home, "mem");
  auto mem = memory::New(cfg->Memory);
  ASSERT_TRUE(mem.has_value());
  std::shared_ptr<memory::Memory> store = std::move(*mem);
  r->services().setMemory(store);
  client->pushText("pronto");
  run("lembre do número 4711");

  std::string out;
  {
    util::WriteFaultScope full(cfg->Memory.StoragePath, util::WriteFault::NoSpace);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(r->SaveContext());
    out = ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(out.find("[Contexto salvo para próxima sessão]"), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_FALSE(util::fileExists(util::joinPath(cfg->Memory.StoragePath, "exchange.json")));

  // Once space is back the same conversation is filed by the next save.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(r->SaveContext());
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\n[Contexto salvo para próxima sessão]\n");
  EXPECT_EQ(store->Search("4711", 5).value().size(), 1u);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
