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
#include "desktop/app.h"
#include "desktop/dialog_observer.h"
#include "desktop/project_manager.h"
#include "desktop/store.h"
#include "i18n/i18n.h"
#include "input/input.h"
#include "memory/memory.h"
#include "platform/window/call_pool.h"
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

// The user's message the sessions below hold.
void askToRemember(rationalizer::Rationalizer& engine) {
  types::Message m;
  m.Role = "user";
  m.Content = "lembre do número 4711";
  m.Timestamp = engine.session().now();
  engine.session().append(m);
}

// The session's end as the console ends it, with what it prints: saved when it says so or when
// the save worked.
Outcome endedSession(rationalizer::Rationalizer& engine) {
  ::testing::internal::CaptureStdout();
  util::Status st = engine.SaveContext();
  const std::string out = ::testing::internal::GetCapturedStdout();
  return {out.find("[Contexto salvo para próxima sessão]") != std::string::npos || st.has_value(), out};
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
  askToRemember(*engine);
  return endedSession(*engine);
}

// A session whose answers folded the hot memory into a digest while the disk was full: the
// digest waits in memory (warm.json as it was), and the session's end writes it or says why.
std::shared_ptr<rationalizer::Rationalizer>& openSession() {
  static std::shared_ptr<rationalizer::Rationalizer> engine;
  return engine;
}
void foldWhileTheDiskIsFull(const std::string& home) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Memory.StoragePath = home + "/.solvaren/memory";
  cfg->Memory.MaxContextHot = 1;
  auto engine = rationalizer::Rationalizer::New(cfg);
  auto mem = std::shared_ptr<memory::Memory>(memory::New(cfg->Memory).value());
  engine->services().setMemory(mem);
  askToRemember(*engine);
  {
    util::WriteFaultScope full(cfg->Memory.StoragePath, util::WriteFault::NoSpace);
    util::Status folded = util::ok();
    for (const char* answer : {"a primeira resposta", "a segunda resposta", "a terceira resposta"}) {
      types::ContextEntry e;
      e.Content = answer;
      folded = mem->Add(std::move(e));
    }
    EXPECT_FALSE(folded) << "the third answer folds the first two into a digest, which a full disk refuses";
  }
  openSession() = engine;
}
Outcome endSession(const std::string&) {
  auto engine = std::exchange(openSession(), nullptr);
  if (!engine) return {false, "no session"};
  return endedSession(*engine);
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

// The window over the home's desktop folder, its projects "alpha" and "beta" beside it (Alpha
// active), as set up before the failure; the row's action then calls one of its methods as the
// page does. What the page reads is the answer: a rejection's text, or the value.
struct Window {
  explicit Window(const std::string& home)
      : store(std::make_shared<desktop::Store>(home + "/.solvaren-desktop")), pm(desktop::NewProjectManager(store)) {
    desktop::AppDeps deps;
    deps.store = store;
    deps.obs = desktop::NewDialogObserver();
    deps.pm = pm;
    app = desktop::NewApp(std::move(deps));
    std::filesystem::create_directories(home + "/alpha");
    std::filesystem::create_directories(home + "/beta");
    alpha = pm->AddExisting("Alpha", home + "/alpha").value();
    beta = pm->AddExisting("Beta", home + "/beta").value();
    EXPECT_TRUE(call("SelectProject", util::Json::array({alpha.ID})).claimsSaved);
  }
  Outcome call(const std::string& method, util::Json args) {
    platform::CallTable table({app->Binding()});
    auto r = table.call(method, args);
    return {r.has_value(), r ? *r : r.error().message};
  }
  std::shared_ptr<desktop::Store> store;
  std::shared_ptr<desktop::ProjectManager> pm;
  std::unique_ptr<desktop::App> app;
  desktop::Project alpha, beta;
};
std::unique_ptr<Window>& openWindow() {
  static std::unique_ptr<Window> window;
  return window;
}
void startWindow(const std::string& home) { openWindow() = std::make_unique<Window>(home); }
// One call of the window set up before, which then closes.
std::function<Outcome(const std::string&)> windowCall(std::string method, std::function<util::Json(Window&)> args) {
  return [method = std::move(method), args = std::move(args)](const std::string&) {
    auto window = std::exchange(openWindow(), nullptr);
    if (!window) return Outcome{false, "no window"};
    return window->call(method, args(*window));
  };
}
std::function<Outcome(const std::string&)> windowCall(std::string method, util::Json args) {
  return windowCall(std::move(method), [args = std::move(args)](Window&) { return args; });
}
// The language is the process's as well: it is put back after the call.
Outcome setLanguage(const std::string& home) {
  const std::string was = i18n::GetLanguage();
  Outcome out = windowCall("SetLanguage", util::Json::array({"pt"}))(home);
  i18n::SetLanguage(was);
  return out;
}

const std::string kTranscript = R"([{"role":"user","content":"earlier question","timestamp":1}])";
const std::string kCanvas =
    R"({"id":"c1","title":"Old","created_at":1,"updated_at":1,"viewport":{"x":0,"y":0,"zoom":1},"elements":[]})";

const std::string kNotebook =
    R"({"cells":[{"cell_type":"code","execution_count":null,"metadata":{},"outputs":[],"source":["x = 1\n"]}],)"
    R"("metadata":{},"nbformat":4,"nbformat_minor":5})";

std::vector<Store> stores() {
  return {
      {"config", ".solvaren/config.yaml", "cloud:\n  api_key: OLD\n", Route::Replace,
       [](const std::string&) { return fromStatus(config::SaveConfigText("cloud:\n  api_key: NEW\n")); }},
      {"memory", ".solvaren/memory/exchange.json", "[]", Route::Replace, saveSessionContext},
      {"memory digest", ".solvaren/memory/warm.json", "[]", Route::Replace, endSession, foldWhileTheDiskIsFull},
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
      // The window's stores. Leaving Alpha saves its chat: the switch fails when it cannot.
      {"transcript", "alpha/.solvaren/sessions/desktop-transcript.json", kTranscript, Route::Replace,
       windowCall("SelectProject", [](Window& w) { return util::Json::array({w.beta.ID}); }),
       [](const std::string& home) {
         startWindow(home);
         openWindow()->call("AppendTranscript", util::Json::array({"user", "a question of this session"}));
       }},
      {"SetLanguage", ".solvaren-desktop/ui-state.json", R"({"language":"en"})", Route::Replace, setLanguage, startWindow},
      {"SetShowHiddenFiles", ".solvaren-desktop/ui-state.json", "{}", Route::Replace,
       windowCall("SetShowHiddenFiles", util::Json::array({true})), startWindow},
      {"SetCurrentModel", ".solvaren-desktop/ui-state.json", "{}", Route::Replace,
       windowCall("SetCurrentModel", util::Json::array({"kordexis-r1"})), startWindow},
      {"SaveUserInfo", ".solvaren-desktop/user-info.json", R"({"name":"Old","organization":"","role":""})",
       Route::Replace, windowCall("SaveUserInfo", util::Json::array({"New", "Org", "dev"})), startWindow},
      {"SetDisabledSkills", ".solvaren-desktop/disabled-skills.json", "[]", Route::Replace,
       windowCall("SetDisabledSkills", util::Json::array({util::Json::array({"review"})})), startWindow},
      {"SetDisabledPlugins", ".solvaren-desktop/disabled-plugins.json", "[]", Route::Replace,
       windowCall("SetDisabledPlugins", util::Json::array({util::Json::array({"viewer"})})), startWindow},
      {"SetFavoriteTemplates", ".solvaren-desktop/favorite-templates.json", "[]", Route::Replace,
       windowCall("SetFavoriteTemplates", util::Json::array({util::Json::array({"modern"})})), startWindow},
      {"SaveApiKey", ".solvaren/config.yaml", "cloud:\n  api_key: OLD\n", Route::Replace,
       windowCall("SaveApiKey", util::Json::array({"NEW"})), startWindow},
      {"CreateProject", ".solvaren-desktop/projects.json", "[]", Route::Replace,
       windowCall("CreateProject", util::Json::array({"Gamma"})), startWindow},
      {"DeleteProject", ".solvaren-desktop/projects.json", "[]", Route::Replace,
       windowCall("DeleteProject", [](Window& w) { return util::Json::array({w.beta.ID}); }), startWindow},
      {"SaveCanvas", "alpha/generated-canvas/c1.json", kCanvas, Route::Replace,
       windowCall("SaveCanvas", util::Json::array({util::parseJson(R"({"id":"c1","title":"New","elements":[]})").value()})),
       startWindow},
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
