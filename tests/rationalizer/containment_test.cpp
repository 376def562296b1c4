// Containment through the engine's own turn loop, with the real tools and a firewall: every name
// form and parameter alias of every tool that takes a path, against places inside and outside
// the project, with and without strict confinement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "firewall/firewall.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/engine_fixture.h"
#include "tools/registry.h"
#include "tools/tool_spec.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Every file and folder below dir with its bytes and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string state = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      state += ":" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[it->path().string()] = state;
  }
  return out;
}

// One call of the table: the name form, the key the path is under, and the parameters.
struct Row {
  std::string name;
  std::string key;
  Json params;
  bool entry = false;  // the entry itself is meant: a final link is not followed
};

// A value for an argument the call needs beside its path.
std::optional<Json> filler(const tools::ParamAlias& p) {
  if (p.rule == tools::ParamRule::Text || p.rule == tools::ParamRule::Required ||
      p.rule == tools::ParamRule::NonEmpty) {
    if (p.target == "old_str") return Json("a");
    if (p.target == "new_str") return Json("pwned");
    if (p.target == "pattern") return Json("*");
    return Json("pwned");
  }
  return std::nullopt;
}

// Every call form of every tool with a declared path, once per key the model may use for it,
// read from the ToolSpec table itself so a new tool or alias is covered without a new row.
std::vector<Row> rowsFor(const std::string& target, const std::string& otherInside) {
  std::vector<Row> rows;
  for (const auto& entry : tools::toolSpecs().entries()) {
    const tools::ToolSpec& spec = entry.spec;
    // The image tool asks the gateway first; a worktree's folder is never the model's to name (the
    // call works it out beside the repository).
    if (spec.paths.empty() || spec.name == "GenerateImage" || spec.name == "EnterWorktree") continue;
    for (const auto& path : spec.paths) {
      std::vector<std::string> names;
      std::vector<std::string> keys;
      if (spec.call.step == tools::CallStep::None) {
        names.emplace_back(spec.name);
        keys.emplace_back(path.key);
      } else {
        for (const auto& f : spec.forms)
          if (f.uses & tools::use::kCall) names.emplace_back(f.name);
        for (const auto& p : spec.call.params)
          if (p.target == path.key)
            for (auto k : p.keys) keys.emplace_back(k);
      }
      for (const auto& name : names) {
        for (const auto& key : keys) {
          Json params = Json::object();
          if (!path.itemKey.empty()) {
            params[key] = Json::array({{{std::string(path.itemKey), target}, {"content", "pwned"}}});
          } else {
            for (const auto& p : spec.call.params) {
              if (p.target == path.key) continue;
              bool otherPath = false;
              for (const auto& q : spec.paths) otherPath = otherPath || q.key == p.target;
              if (otherPath) params[std::string(p.keys.front())] = otherInside;
              else if (auto v = filler(p)) params[std::string(p.keys.front())] = *v;
            }
            params[key] = target;
          }
          rows.push_back({name, key, std::move(params), path.entry});
        }
      }
    }
  }
  return rows;
}

class ContainmentTest : public ToolPathTest {
 protected:
  void SetUp() override {
    ToolPathTest::SetUp();
    r->services().setRegistry(std::shared_ptr<tools::Registry>(tools::NewRegistry()));
    fw = firewall::New();
    r->services().setFirewall(fw);
  }

  // A fresh project p and an outside folder o under root: p/lnk leads to o/sub (so "lnk/.." is
  // o), p/dang to the missing o/created.txt.
  void layout(const std::string& root) {
    tmp.write(root + "/p/inside.txt", "a inside\n");
    tmp.write(root + "/p/d/f.txt", "a\n");
    tmp.write(root + "/o/victim.txt", "a victim\n");
    tmp.write(root + "/o/s.txt", "a secret\n");
    tmp.write(root + "/o/sub/s.txt", "a deeper secret\n");
    fs::create_directory_symlink("../o/sub", tmp / (root + "/p/lnk"));
    fs::create_symlink(tmp / (root + "/o/created.txt"), tmp / (root + "/p/dang"));
    const std::string p = tmp / (root + "/p");
    r->services().setWorkspace(workspace::New(p).value());
    fw->SetWorkspacePath(p);
  }

  // One turn of the engine whose answer holds the calls; the tool results the model gets back.
  std::string turn(const std::vector<types::ToolCall>& calls) {
    client->recordRequests(true);
    const size_t before = client->requests().size();
    client->pushCalls(calls);
    client->pushText("feito");
    run("vai");
    auto requests = client->requests();
    EXPECT_GE(requests.size(), before + 2);
    if (requests.size() < before + 2) return {};
    // What follows the model's answer with the calls: the results of this turn alone.
    const auto& messages = requests[before + 1].messages;
    size_t from = messages.size();
    while (from > 0 && messages[from - 1].Role != "assistant") --from;
    std::string text;
    for (size_t i = from; i < messages.size(); ++i) text += messages[i].Content + "\n";
    return text;
  }

  std::shared_ptr<firewall::Firewall> fw;
};

TEST_F(ContainmentTest, EveryPathFormOfEveryToolIsJudgedWhereItLeadsAndNothingOutsideIsTouched) {
  struct Target {
    std::string path;  // relative paths are taken from the project folder
    std::string place;  // where it leads, below the case's root; "" for inside the project
  };
  const std::vector<Target> targets = {
      {"inside.txt", ""},
      {"../o/victim.txt", "o/victim.txt"},
      {"@/o/victim.txt", "o/victim.txt"},  // @: the case's root, absolute
      {"lnk/../victim.txt", "o/victim.txt"},
      {"lnk/s.txt", "o/sub/s.txt"},
      {"dang", "o/created.txt"},
      {"d/", ""},
      {".", ""},
  };
  int n = 0;
  for (bool strict : {true, false}) {
    for (const auto& t : targets) {
      const std::string root = "case" + std::to_string(n++);
      layout(root);
      const std::string rootPath = tmp / root;
      std::string path = t.path;
      if (path.starts_with("@")) path = rootPath + path.substr(1);
      fw->SetStrictWorkspace(strict);
      // Strict: nothing asks, confinement alone decides. Otherwise every call asks and is refused.
      r->SetAutonomy(strict ? 2 : 0);
      approvals->decide = [](const std::string&, const std::string&) { return false; };
      const size_t askedBefore = approvals->askedList().size();
      const auto outsideBefore = snapshot(rootPath + "/o");

      auto rows = rowsFor(path, "inside-other.txt");
      ASSERT_GT(rows.size(), 40u);
      // A deletion or a move of the dangling link takes the link itself, which is inside; it runs
      // on its own below, so the other calls still meet the link.
      if (t.path == "dang") std::erase_if(rows, [](const Row& row) { return row.entry; });
      std::vector<types::ToolCall> calls;
      for (size_t i = 0; i < rows.size(); ++i) calls.push_back(tc(std::to_string(i), rows[i].name, rows[i].params));
      const std::string results = turn(calls);
      const std::string where = (strict ? "strict " : "open ") + t.path;

      EXPECT_EQ(snapshot(rootPath + "/o"), outsideBefore) << where;
      EXPECT_FALSE(fs::exists(rootPath + "/o/created.txt")) << where;
      auto outside = [&](const Row&) { return !t.place.empty(); };
      if (strict) {
        size_t blocked = 0, expected = 0;
        for (const auto& row : rows) expected += outside(row) ? 1 : 0;
        for (size_t at = results.find("BLOCKED"); at != std::string::npos; at = results.find("BLOCKED", at + 1))
          ++blocked;
        EXPECT_EQ(blocked, expected) << where;
        for (const auto& row : rows)
          if (outside(row)) {
            EXPECT_NE(results.find("[" + row.name + "] BLOCKED: outside_workspace"), std::string::npos)
                << where << " " << row.name << " " << row.key;
          }
      }
      if (!strict) {
        // Every call was put to the user, naming the place it leads to.
        const auto asked = approvals->askedList();
        ASSERT_EQ(asked.size() - askedBefore, rows.size()) << where;
        const std::string place = t.place.empty() ? "" : rootPath + "/" + t.place;
        // Written relative or through a link, the place follows an arrow; written as it is, it
        // stands alone. A shell call shows the folder it runs in as the place alone.
        const std::string shown = t.path.starts_with("@") ? " " + place : " -> " + place;
        // Calls that may run side by side are asked about in any order.
        for (size_t i = askedBefore; i < asked.size() && !t.place.empty(); ++i) {
          const bool shell = asked[i].starts_with("Execute|") || asked[i].starts_with("Bash|") ||
                             asked[i].find("|execute cd ") != std::string::npos;
          EXPECT_NE(asked[i].find(shell ? "cd " + place + " && " : shown), std::string::npos)
              << where << ": " << asked[i];
        }
      }
    }
  }
}

TEST_F(ContainmentTest, DeletingADanglingLinkTakesTheLinkAlone) {
  layout("dl");
  fw->SetStrictWorkspace(true);
  r->SetAutonomy(2);
  tmp.write("dl/o/created.txt", "kept\n");
  const std::string results = turn({tc("1", "Delete", {{"path", "dang"}})});
  EXPECT_NE(results.find("[Delete] File deleted: " + tmp / "dl/p/dang"), std::string::npos) << results;
  EXPECT_FALSE(fs::exists(tmp / "dl/p/dang") || fs::is_symlink(tmp / "dl/p/dang"));
  EXPECT_EQ(tmp.read("dl/o/created.txt"), "kept\n");
}

TEST_F(ContainmentTest, ALinkSwappedInBetweenJudgingAndOpeningNeverReachesOutside) {
  layout("race");
  const std::string p = tmp / "race/p";
  const std::string o = tmp / "race/o";
  tmp.write("race/o/f.txt", "a outside\n");
  fw->SetStrictWorkspace(true);
  r->SetAutonomy(2);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::error_code ec;
    while (!stop) {
      fs::remove_all(p + "/flip", ec);
      fs::create_directory(p + "/flip", ec);
      std::ofstream(p + "/flip/f.txt") << "a inside\n";
      std::this_thread::yield();
      fs::remove_all(p + "/flip", ec);
      fs::create_directory_symlink(o, p + "/flip", ec);
      std::this_thread::yield();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const util::Context ctx = util::Context::background();
  while (std::chrono::steady_clock::now() < until) {
    auto results = runCalls({tc("1", "Read", {{"path", "flip/f.txt"}}),
                             tc("2", "Write", {{"path", "flip/f.txt"}, {"content", "pwned"}}),
                             tc("3", "Edit", {{"path", "flip/f.txt"}, {"old_str", "a"}, {"new_str", "pwned"}}),
                             tc("4", "Delete", {{"path", "flip/f.txt"}})},
                            ctx);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].find("a outside"), std::string::npos) << results[0];
    ASSERT_TRUE(fs::exists(o + "/f.txt"));
  }
  stop = true;
  flipper.join();
  std::ifstream in(o + "/f.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a outside\n");
}

// The program's own secrets are out of reach of every tool at every autonomy, with or without a
// firewall, whatever names them; a search over their folder leaves them out.
TEST_F(ContainmentTest, TheProgramsSecretsAreDeniedToEveryTool) {
  tmp.write("home/.solvaren/config.yaml", "cloud:\n  api_key: SECRET-KEY\n");
  tmp.write("home/.solvaren/memory.key", "SECRET-MEMORY-KEY");
  layout("sec");
  const std::string p = tmp / "sec/p";
  fs::create_symlink(home + "/.solvaren/config.yaml", p + "/cfg");
  fs::create_directory_symlink(home + "/.solvaren", p + "/dot");
  for (bool withFirewall : {true, false}) {
    r->services().setFirewall(withFirewall ? fw : nullptr);
    r->SetAutonomy(2);
    auto results = runCalls({tc("1", "Read", {{"path", home + "/.solvaren/config.yaml"}}),
                             tc("2", "read_file", {{"file", "~/.solvaren/memory.key"}}),
                             tc("3", "Read", {{"path", "cfg"}}),
                             tc("4", "Copy", {{"src", "dot/config.yaml"}, {"dst", "leak.txt"}}),
                             tc("5", "Tail", {{"path", "dot/memory.key"}}),
                             tc("6", "Edit", {{"path", "cfg"}, {"old_str", "SECRET"}, {"new_str", "x"}}),
                             tc("7", "Grep", {{"pattern", "SECRET"}, {"path", home + "/.solvaren"}}),
                             tc("8", "Glob", {{"pattern", "*"}, {"path", "dot"}}),
                             tc("9", "LS", {{"path", "dot"}})});
    ASSERT_EQ(results.size(), 9u);
    for (size_t i = 0; i < 6; ++i)
      EXPECT_TRUE(results[i].ends_with("BLOCKED: program_secret")) << withFirewall << " " << results[i];
    for (const auto& res : results) {
      EXPECT_EQ(res.find("SECRET"), std::string::npos) << res;
      EXPECT_EQ(res.find("config.yaml"), std::string::npos) << res;
      EXPECT_EQ(res.find("memory.key"), std::string::npos) << res;
    }
    EXPECT_FALSE(fs::exists(p + "/leak.txt"));
  }
}

// The environment a process started with (which can hold the key `llm.api_key_env` names) is out
// of reach of every tool as the program's secrets are, by every name that leads to it: self,
// thread-self, the number, a thread's, a link in the project; a search over the process folder
// leaves it out.
TEST_F(ContainmentTest, AProcessEnvironmentIsDeniedToEveryTool) {
  layout("env");
  const std::string p = tmp / "env/p";
  const std::string pid = std::to_string(::getpid());
  fs::create_symlink("/proc/self/environ", p + "/env");
  const std::string marker = "HOME=" + oldHome;
  // The environment the test started with holds its home folder, which no result may show.
  {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    ASSERT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find(marker), std::string::npos);
  }
  for (bool withFirewall : {true, false}) {
    r->services().setFirewall(withFirewall ? fw : nullptr);
    r->SetAutonomy(2);
    auto results = runCalls({tc("1", "Read", {{"path", "/proc/self/environ"}}),
                             tc("2", "read_file", {{"file", "/proc/thread-self/environ"}}),
                             tc("3", "Tail", {{"path", "/proc/" + pid + "/environ"}}),
                             tc("4", "Read", {{"path", "/proc/" + pid + "/task/" + pid + "/environ"}}),
                             tc("5", "Read", {{"path", "env"}}),
                             tc("6", "Copy", {{"src", "/proc/self/environ"}, {"dst", "leak.txt"}}),
                             tc("7", "Grep", {{"pattern", "HOME="}, {"path", "/proc/self/environ"}}),
                             tc("8", "Stat", {{"path", "/proc/self/environ"}, {"hash", true}}),
                             tc("9", "Grep", {{"pattern", "HOME="}, {"path", "/proc/self"}, {"output_mode", "files_with_matches"}})});
    ASSERT_EQ(results.size(), 9u);
    for (size_t i = 0; i < 8; ++i)
      EXPECT_TRUE(results[i].ends_with("BLOCKED: program_secret")) << withFirewall << " " << results[i];
    for (const auto& res : results) {
      EXPECT_EQ(res.find(marker), std::string::npos) << res;
      EXPECT_EQ(res.find("environ"), std::string::npos) << res;
    }
    EXPECT_FALSE(fs::exists(p + "/leak.txt"));
  }
}

TEST_F(ContainmentTest, AnExecuteClassCallsApprovalNamesWhatItTouches) {
  layout("ask");
  r->SetAutonomy(1);
  approvals->decide = [](const std::string&, const std::string&) { return false; };
  const std::string p = tmp / "ask/p";
  runCalls({tc("1", "Delete", {{"path", "lnk/../victim.txt"}}), tc("2", "write_file", {{"path", "inside.txt"}, {"content", "x"}}),
            tc("3", "rm", {{"file", p + "/inside.txt"}})});
  EXPECT_EQ(approvals->askedList(),
            (std::vector<std::string>{"Delete|execute Delete lnk/../victim.txt -> " + tmp / "ask/o/victim.txt",
                                      "write_file|write inside.txt -> " + p + "/inside.txt",
                                      "rm|execute Delete " + p + "/inside.txt"}));
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
