// Every store of the program under every failure of util's writer: a full disk, a read-only
// folder, a rename that fails. For each store and each failure its route can meet, the store's
// old file stays whole, the failure is said in words, and nothing claims the save was done.
//
// A store is one row: the file it keeps (relative to the scratch home, written with its old
// content first), the writer's route it takes, and the action that writes it as the program
// does, giving back what the user reads and whether that claims the save was done. Adding a
// store is adding a row; its action goes in a helper above the table when it takes more than a
// line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audit/trail.h"
#include "config/config.h"
#include "input/input.h"
#include "memory/memory.h"
#include "rationalizer/rationalizer.h"
#include "support/scratch.h"
#include "tools/files/edit_tools.h"
#include "tools/files/fs_tools.h"
#include "tools/files/write_tools.h"
#include "tools/notebook/notebook_tools.h"
#include "util/files.h"
#include "util/json.h"
#include "util/writer.h"

namespace solvaren {
namespace {

using testing::ScratchHome;

// What the user reads after the store's write, and whether it says the save was done.
struct Outcome {
  bool claimsSaved = false;
  std::string said;
};

// Replaced files meet every failure; records appended (the audit trail) never rename.
enum class Route { Replace, Append };

struct Store {
  const char* name;
  std::string file;     // relative to the home folder
  std::string old;      // its content before the write
  Route route;
  std::function<Outcome(const std::string& home)> write;
  std::function<void(const std::string& home)> setUp = nullptr;  // what the write needs, made first
};

// The home folder is also the working folder, so a tool's relative path names a file in it.
struct Home {
  ScratchHome home;
  std::filesystem::path cwd = std::filesystem::current_path();
  Home() { std::filesystem::current_path(home.dir.path); }
  ~Home() { std::filesystem::current_path(cwd); }
  const std::string& path() const { return home.dir.path; }
};

Outcome fromStatus(const util::Status& st) { return {st.has_value(), st ? "" : st.error().message}; }

Outcome fromTool(tools::Tool&& tool, const util::Json& params) {
  auto r = tool.Execute(util::Context::background(), params);
  if (!r) return {false, r.error().message};
  return {r->Success, r->Error + "\n" + r->Output};
}

// The console's end of a session: the state file and the conversation into the memory, with the
// closing lines it prints.
Outcome saveSessionContext(const std::string& home) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Memory.StoragePath = home + "/.solvaren/memory";
  auto engine = rationalizer::Rationalizer::New(cfg);
  auto mem = memory::New(cfg->Memory);
  if (!mem) return {false, "memory: " + mem.error().message};
  engine->services().setMemory(std::shared_ptr<memory::Memory>(std::move(*mem)));
  types::Message m;
  m.Role = "user";
  m.Content = "lembre do número 4711";
  m.Timestamp = engine->session().now();
  engine->session().append(m);
  ::testing::internal::CaptureStdout();
  util::Status st = engine->SaveContext();
  const std::string out = ::testing::internal::GetCapturedStdout();
  return {out.find("[Contexto salvo para próxima sessão]") != std::string::npos || st.has_value(), out};
}

// A trail whose file exists (its start written before the failure) logs an event and closes:
// what the console prints at the end, and the first failure told on the way.
std::shared_ptr<audit::Trail>& openTrail() {
  static std::shared_ptr<audit::Trail> trail;
  return trail;
}
std::string& trailTold() {
  static std::string told;
  return told;
}
Outcome closeTrail(const std::string&) {
  auto trail = std::exchange(openTrail(), nullptr);
  if (!trail) return {false, "no trail"};
  util::ignoreResult(trail->LogLLMRequest("model", 1, "default"), "told through OnWriteFailure, checked below");
  auto closed = trail->Close();
  return {closed.has_value(), trailTold() + "\n" + (closed ? "[Audit trail salvo]" : closed.error().message)};
}

Outcome saveHistory(const std::string& home) {
  auto reader = input::Reader::New(home + "/.solvaren/history");
  reader->addHistory("a line typed this session");
  return fromStatus(reader->Close());
}

const std::string kNotebook =
    R"({"cells":[{"cell_type":"code","execution_count":null,"metadata":{},"outputs":[],"source":["x = 1\n"]}],)"
    R"("metadata":{},"nbformat":4,"nbformat_minor":5})";

std::vector<Store> stores() {
  return {
      {"config", ".solvaren/config.yaml", "cloud:\n  api_key: OLD\n", Route::Replace,
       [](const std::string&) { return fromStatus(config::SaveConfigText("cloud:\n  api_key: NEW\n")); }},
      {"memory", ".solvaren/memory/exchange.json", "[]", Route::Replace, saveSessionContext},
      {"session state", ".solvaren/session_state.json", R"({"model":"old"})", Route::Replace, saveSessionContext},
      {"input history", ".solvaren/history", "old line", Route::Replace, saveHistory},
      {"audit trail", ".solvaren/audit/S.jsonl", "", Route::Append, closeTrail},
      {"Write", "w.txt", "old text", Route::Replace,
       [](const std::string&) { return fromTool(tools::files::WriteTool(), {{"path", "w.txt"}, {"content", "new"}}); }},
      {"Edit", "e.txt", "old text", Route::Replace,
       [](const std::string&) {
         return fromTool(tools::files::EditTool(), {{"path", "e.txt"}, {"old_str", "old"}, {"new_str", "new"}});
       }},
      {"BatchWrite", "b.txt", "old text", Route::Replace,
       [](const std::string&) {
         return fromTool(tools::files::BatchWriteTool(),
                         {{"files", util::Json::array({{{"path", "b.txt"}, {"content", "new"}}})}});
       }},
      {"Append", "a.txt", "old text", Route::Replace,
       [](const std::string&) { return fromTool(tools::files::AppendTool(), {{"path", "a.txt"}, {"content", "more"}}); }},
      {"NotebookEdit", "n.ipynb", kNotebook, Route::Replace,
       [](const std::string&) {
         return fromTool(tools::notebook::NotebookEditTool(), {{"path", "n.ipynb"},
                                                                 {"cell_number", 0},
                                                                 {"edit_mode", "replace"},
                                                                 {"new_source", "x = 2\n"}});
       }},
      {"Copy", "c.txt", "old text", Route::Replace,
       [](const std::string&) { return fromTool(tools::files::CopyTool(), {{"src", "source.txt"}, {"dst", "c.txt"}}); },
       [](const std::string& home) { util::atomicWrite(home + "/source.txt", std::string(100000, 's')).value(); }},
  };
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(Stores, EveryWriteFailureLeavesTheOldFileSaysItAndClaimsNothing) {
  struct Fault {
    util::WriteFault fault;
    const char* said;  // the system's words for it
  };
  const Fault faults[] = {
      {util::WriteFault::NoSpace, "no space left on device"},
      {util::WriteFault::ReadOnly, "read-only file system"},
      {util::WriteFault::Rename, "input/output error"},
  };
  for (const Store& store : stores()) {
    for (const Fault& f : faults) {
      if (store.route == Route::Append && f.fault == util::WriteFault::Rename) continue;  // nothing is renamed
      SCOPED_TRACE(std::string(store.name) + " / " + f.said);
      Home home;
      const std::string file = home.path() + "/" + store.file;
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      if (store.route == Route::Append) {
        trailTold().clear();
        auto made = audit::New(audit::TrailConfig{
            .StoragePath = home.path() + "/.solvaren/audit",
            .SessionID = "S",
            .OnWriteFailure = [](const util::Error& e) { trailTold() += e.message + "\n"; }});
        ASSERT_TRUE(made) << made.error().message;
        openTrail() = *made;
      } else {
        ASSERT_TRUE(util::atomicWrite(file, store.old));
      }
      if (store.setUp) store.setUp(home.path());
      const std::string before = home.home.dir.read(store.file);
      Outcome out;
      {
        util::WriteFaultScope fault(std::filesystem::path(file).parent_path().string(), f.fault);
        out = store.write(home.path());
      }
      EXPECT_EQ(home.home.dir.read(store.file), before) << "the old file is not whole";
      EXPECT_NE(lower(out.said).find(f.said), std::string::npos) << "not said: " << out.said;
      EXPECT_FALSE(out.claimsSaved) << out.said;
    }
  }
}

// The same stores with nothing in the way: each write lands and says so, so the failures above
// are the writer's and not the rows'.
TEST(Stores, WithoutAFailureEachStoreSaves) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    Home home;
    const std::string file = home.path() + "/" + store.file;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    if (store.route == Route::Append) {
      auto made = audit::New(audit::TrailConfig{.StoragePath = home.path() + "/.solvaren/audit", .SessionID = "S"});
      ASSERT_TRUE(made) << made.error().message;
      openTrail() = *made;
    } else {
      ASSERT_TRUE(util::atomicWrite(file, store.old));
    }
    if (store.setUp) store.setUp(home.path());
    const std::string before = home.home.dir.read(store.file);
    Outcome out = store.write(home.path());
    EXPECT_TRUE(out.claimsSaved) << out.said;
    EXPECT_NE(home.home.dir.read(store.file), before);
  }
}

}  // namespace
}  // namespace solvaren
