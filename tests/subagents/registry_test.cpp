// The registry of active and completed subagents and its history file.
#include <gtest/gtest.h>

#include "subagents/registry.h"
#include "subagents_fixture.h"
#include "util/files.h"
#include "util/json.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

SubagentPtr instance(const std::string& id, const std::string& status = kStatusPending) {
  auto s = std::make_shared<Subagent>();
  s->ID = id;
  s->Type = id.substr(0, id.find('-'));
  s->Task = "task of " + id;
  s->InitChannels();
  s->SetStatus(status);
  return s;
}

class RegistryTest : public SubagentsTest {};

TEST_F(RegistryTest, RegisteringNeedsAnIdOnceAmongTheActive) {
  Registry r(project);
  EXPECT_EQ(r.Register(instance("")).error().message, "subagent ID é obrigatório");
  ASSERT_TRUE(r.Register(instance("explorer-000001")));
  EXPECT_EQ(r.Register(instance("explorer-000001")).error().message, "subagent explorer-000001 já existe");
  EXPECT_EQ(r.Update(instance("nope-1")).error().message, "subagent nope-1 não encontrado");
  EXPECT_EQ(r.Remove("nope-1").error().message, "subagent nope-1 não encontrado");
  ASSERT_TRUE(r.Remove("explorer-000001"));
  EXPECT_EQ(r.Count(), (std::pair<int64_t, int64_t>{0, 0}));  // removed without a result
}

TEST_F(RegistryTest, ShortIdsFindOneActiveSubagentOrNone) {
  Registry r(project);
  auto a = instance("analyzer-3fa91c");
  ASSERT_TRUE(r.Register(a));
  EXPECT_EQ(r.GetByShortID("analyzer-3f"), a);
  EXPECT_EQ(r.GetByShortID("a91c"), a);
  EXPECT_EQ(r.GetByShortID("analyzer-3fa91c"), a);
  EXPECT_EQ(r.GetByShortID("zzz"), nullptr);
  EXPECT_EQ(r.GetByShortID(""), nullptr);  // an empty text names nobody
  EXPECT_EQ(r.Get("analyzer-3f"), nullptr);  // Get takes whole ids only

  // Two that both end in "a91c": the short id does not say which, so it finds none.
  ASSERT_TRUE(r.Register(instance("explorer-00a91c")));
  EXPECT_EQ(r.GetByShortID("a91c"), nullptr);
  EXPECT_EQ(r.GetByShortID("analyzer"), a);

  r.Complete(*a);
  EXPECT_EQ(r.GetByShortID("analyzer-3f"), nullptr);  // completed ones are not searched
  EXPECT_TRUE(r.GetResult("analyzer-3fa91c"));
}

TEST_F(RegistryTest, CompletingRecordsTheLatestResult) {
  Registry r(project);
  auto s = instance("explorer-aaaaaa", kStatusRunning);
  ASSERT_TRUE(r.Register(s));
  s->SetStatus(kStatusError);
  s->SetError("first");
  r.Complete(*s);
  s->SetStatus(kStatusCompleted);
  s->SetOutput("second");
  s->SetError("");
  r.Complete(*s);  // no longer active: still recorded
  EXPECT_EQ(r.Count(), (std::pair<int64_t, int64_t>{0, 1}));
  auto res = r.GetResult("explorer-aaaaaa");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, "completed");
  EXPECT_EQ(res->Output, "second");
  EXPECT_EQ(res->Task, "task of explorer-aaaaaa");

  for (int i = 0; i < 4; ++i) r.Complete(*instance("tester-00000" + std::to_string(i), kStatusCompleted));
  EXPECT_EQ(r.ListResults(0).size(), 5u);
  EXPECT_EQ(r.ListResults(2).size(), 2u);
  EXPECT_EQ(r.ListResults(9).size(), 5u);
  r.Cleanup(std::chrono::hours(1));
  EXPECT_EQ(r.ListResults(0).size(), 5u);
  r.Cleanup(util::Duration(-std::chrono::hours(1)));  // everything is older than an hour from now
  EXPECT_EQ(r.ListResults(0).size(), 0u);
}

TEST_F(RegistryTest, CancellingAllKeepsThemActive) {
  Registry r(project);
  auto a = instance("explorer-000001", kStatusRunning);
  auto b = instance("explorer-000002", kStatusWaiting);
  ASSERT_TRUE(r.Register(a));
  ASSERT_TRUE(r.Register(b));
  r.CancelAll();
  EXPECT_EQ(r.Count().first, 2);
  EXPECT_TRUE(a->CancelChan()->closed());
  EXPECT_EQ(b->GetStatus(), "cancelled");
  EXPECT_EQ(r.CountByStatus(), (std::map<std::string, int64_t>{{"cancelled", 2}}));
  EXPECT_EQ(r.ListByStatus("cancelled").size(), 2u);
  r.CancelAll();  // a second time closes nothing twice
}

TEST_F(RegistryTest, AWaiterIsReleasedOnlyWhenEveryDependencyCompleted) {
  Registry r(project);
  auto w = instance("tester-000003", kStatusWaiting);
  w->DependsOn = {"explorer-000001", "explorer-000002"};
  ASSERT_TRUE(r.Register(w));
  EXPECT_EQ(r.GetWaitingFor("explorer-000001").size(), 1u);
  r.NotifyComplete("explorer-000001");
  EXPECT_EQ(w->GetStatus(), "waiting");
  r.NotifyComplete("explorer-000002");
  EXPECT_EQ(w->GetStatus(), "pending");
  EXPECT_TRUE(w->DependsOn.empty());
}

TEST_F(RegistryTest, StatisticsCountActiveAndCompleted) {
  Registry r(project);
  auto a = instance("explorer-000001", kStatusRunning);
  a->AddTokens(10);
  ASSERT_TRUE(r.Register(a));
  auto ok = instance("explorer-000002", kStatusCompleted);
  ok->AddTokens(5);
  r.Complete(*ok);
  r.Complete(*instance("tester-000001", kStatusError));
  r.Complete(*instance("tester-000002", kStatusCancelled));
  RegistryStats st = r.Stats();
  EXPECT_EQ(st.ActiveCount, 1);
  EXPECT_EQ(st.CompletedCount, 3);
  EXPECT_EQ(st.SuccessCount, 1);
  EXPECT_EQ(st.ErrorCount, 1);
  EXPECT_EQ(st.CancelledCount, 1);
  EXPECT_EQ(st.TotalTokens, 15);
  EXPECT_EQ(st.ByStatus, (std::map<std::string, int64_t>{{"running", 1}}));
  EXPECT_EQ(st.ByType["explorer"].Count, 2);
  EXPECT_EQ(st.ByType["explorer"].Success, 1);
  EXPECT_EQ(st.ByType["tester"].Errors, 2);
  EXPECT_EQ(r.TotalTokensUsed(), 15);
}

TEST_F(RegistryTest, TheHistoryFileHoldsCompletedResultsInIdOrder) {
  Registry r(project);
  auto b = instance("reviewer-bbbbbb", kStatusCompleted);
  b->SetOutput("ok");
  b->AddTokens(7);
  auto a = instance("analyzer-aaaaaa", kStatusError);
  a->SetError("boom");
  a->AddFileChanged("/p/x.go");
  r.Complete(*b);
  r.Complete(*a);
  ASSERT_TRUE(r.Register(instance("explorer-cccccc", kStatusRunning)));  // active: never stored
  ASSERT_TRUE(r.Save());
  EXPECT_EQ(r.historyPath(), historyFile());
  EXPECT_EQ(home.dir.mode(".solvaren/projects/proj/subagents_history.json"), 0644u);

  const std::string text = util::readFile(historyFile()).value();
  EXPECT_LT(text.find("\"analyzer-aaaaaa\""), text.find("\"reviewer-bbbbbb\""));
  EXPECT_EQ(text.find("explorer-cccccc"), std::string::npos);
  EXPECT_NE(text.find("\n  \"analyzer-aaaaaa\": {\n    \"id\": \"analyzer-aaaaaa\",\n    \"type\": \"analyzer\","),
            std::string::npos)
      << text;
  auto doc = util::parseOrderedJson(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["reviewer-bbbbbb"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "task", "status", "output", "files_changed", "tokens_used",
                                            "duration", "completed_at"}));
  EXPECT_TRUE(doc["reviewer-bbbbbb"]["files_changed"].is_null());
  EXPECT_EQ(doc["analyzer-aaaaaa"]["error"], "boom");
  EXPECT_EQ(doc["analyzer-aaaaaa"]["files_changed"], util::OrderedJson::array({"/p/x.go"}));
  EXPECT_TRUE(doc["reviewer-bbbbbb"]["duration"].is_number_integer());

  // Read back into another registry of the same project.
  Registry back(project);
  ASSERT_TRUE(back.Load());
  auto res = back.GetResult("reviewer-bbbbbb");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->TokensUsed, 7);
  EXPECT_EQ(res->CompletedAt, r.GetResult("reviewer-bbbbbb")->CompletedAt);
  EXPECT_EQ(back.GetResult("analyzer-aaaaaa")->FilesChanged, (std::vector<std::string>{"/p/x.go"}));
}

TEST_F(RegistryTest, ADamagedHistoryKeepsWhatWasReadBefore) {
  Registry r(project);
  r.Complete(*instance("explorer-000001", kStatusCompleted));
  util::mkdirAll(home.dir.path + "/.solvaren/projects/proj").value();
  util::atomicWrite(historyFile(), "this is not JSON").value();
  EXPECT_FALSE(r.Load());
  EXPECT_TRUE(r.GetResult("explorer-000001"));

  util::atomicWrite(historyFile(), "null").value();
  EXPECT_TRUE(r.Load());
  EXPECT_EQ(r.Count().second, 1);

  // One bad entry: the good ones are still taken.
  util::atomicWrite(historyFile(), R"({"tester-000009": {"id":"tester-000009","status":"completed"}, "bad": 3})")
      .value();
  EXPECT_FALSE(r.Load());
  EXPECT_TRUE(r.GetResult("tester-000009"));
  EXPECT_TRUE(r.GetResult("explorer-000001"));

  // A FIFO at the path is refused, not waited on.
  std::filesystem::remove(historyFile());
  ASSERT_EQ(::mkfifo(historyFile().c_str(), 0600), 0);
  EXPECT_FALSE(r.Load());
}

// The ids of the results the history file holds.
std::set<std::string> idsInFile(const std::string& file) {
  std::set<std::string> ids;
  auto text = util::readFile(file);
  if (!text) return ids;
  auto doc = util::parseJson(*text);
  if (!doc || !doc->is_object()) return ids;
  for (const auto& [id, value] : doc->items()) ids.insert(id);
  return ids;
}

// Two registries of one project (two consoles), each built before the other wrote: each save
// merges what the file holds by then, so the results of both are kept, whichever writes last.
TEST_F(RegistryTest, RegistriesOfOneProjectSavingInTurnKeepEachOthersResults) {
  Registry one(project), two(project);
  one.Complete(*instance("analyzer-000001", kStatusCompleted));
  two.Complete(*instance("tester-000002", kStatusError));
  ASSERT_TRUE(one.Save());
  ASSERT_TRUE(two.Save());
  one.Complete(*instance("reviewer-000003", kStatusCompleted));
  ASSERT_TRUE(one.Save());
  EXPECT_EQ(idsInFile(historyFile()),
            (std::set<std::string>{"analyzer-000001", "tester-000002", "reviewer-000003"}));
  EXPECT_EQ(home.dir.mode(".solvaren/projects/proj/subagents_history.json"), 0644u);
  // What the file held was written, not taken into the saving registry.
  EXPECT_FALSE(one.GetResult("tester-000002"));
}

// Two processes saving the same project's history at once, each its own results one at a time:
// no save overwrites what the other wrote since it read the file.
TEST_F(RegistryTest, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kSaves = 25;
  std::vector<pid_t> children;
  for (const char* type : {"analyzer", "tester"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Registry r(project);
      bool ok = true;
      for (int i = 0; i < kSaves; ++i) {
        r.Complete(*instance(std::string(type) + "-" + std::to_string(100000 + i), kStatusCompleted));
        ok = r.Save().has_value() && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(idsInFile(historyFile()).size(), 2u * kSaves);
}

// What cannot be read as a history file (a link, whatever it leads to; a FIFO; a folder) is
// neither read nor replaced: what it holds could not be merged. A save says why and returns at
// once; the entry is left as it was.
TEST_F(RegistryTest, AHistoryThatIsNoFileIsNeitherReadNorReplaced) {
  namespace fs = std::filesystem;
  const std::string elsewhere = home.dir.path + "/elsewhere.json";
  const std::string kept = R"({"explorer-999999": {"id":"explorer-999999","status":"completed"}})";
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases{
      {"link", [&](const std::string& p) { fs::create_symlink(elsewhere, p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(home.dir.path + "/none.json", p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.dir.path + "/.solvaren/projects");
    fs::create_directories(home.dir.path + "/.solvaren/projects/proj");
    util::atomicWrite(elsewhere, kept).value();
    c.make(historyFile());
    const auto type = fs::symlink_status(historyFile()).type();

    Registry r(project);
    EXPECT_FALSE(r.Load());
    EXPECT_FALSE(r.GetResult("explorer-999999"));  // never read through a link
    r.Complete(*instance("analyzer-000001", kStatusCompleted));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.Save());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(fs::symlink_status(historyFile()).type(), type);
    EXPECT_EQ(util::readFile(elsewhere).value(), kept);
  }
}

TEST_F(RegistryTest, NoProjectNameNoHistory) {
  Registry r("/");
  r.Complete(*instance("explorer-000001", kStatusCompleted));
  EXPECT_EQ(r.historyPath(), "");
  EXPECT_TRUE(r.Save());
  EXPECT_FALSE(util::fileExists(home.dir.path + "/.solvaren/projects"));
  // A trailing ".." is resolved first, never used as a name.
  Registry up(project + "/sub/..");
  EXPECT_EQ(up.historyPath(), historyFile());
}

}  // namespace
}  // namespace solvaren::subagents
