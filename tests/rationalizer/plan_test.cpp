// Plans: the concreteness test, the step list, keeping and writing delivered plans, compressing
// an executed plan and finding the last plan.
#include "rationalizer/plans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "rationalizer/context_test_util.h"
#include "rationalizer/engine_fixture.h"
#include "rationalizer/runner/checklist.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::rationalizer::testing {
namespace {

using types::Message;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// s followed by a filler line that brings it to exactly n bytes (s must be shorter).
std::string padTo(std::string s, size_t n) {
  // The newline goes in before the filler is measured, so it counts towards n: a text of 68 bytes
  // and n = 200 gives 1 newline and 131 fillers. With s already n bytes long, n - s.size() would
  // wrap around. The filler has a line of its own so that it cannot lengthen the last numbered
  // line.
  s += "\n";
  s += repeat('x', n - s.size());
  return s;
}

// Two numbered lines long enough to count, with no path hint and no change verb in them.
const std::string kLine1 = "1. " + repeat('x', 20);
// Twenty bytes after the marker is the shortest that counts; the case with 19 below is rejected.
const std::string kLine2 = "2. " + repeat('x', 20);

// The head carries the path hint and the change verb, so a case can leave out either one while the
// numbered lines and the length stay sufficient. The default size of 200 is the smallest accepted
// length.
std::string planWith(const std::string& head, const std::string& l1 = kLine1, const std::string& l2 = kLine2,
                     size_t size = 200) {
  return padTo(head + "\n" + l1 + "\n" + l2, size);
}

// A plan that passes the test, with a changes section.
const std::string kValidPlan =
    "# Plano\nArquivo: internal/engine/loop.go\n\n## Mudanças\n"
    "1. Add a guard before the retry in internal/engine/loop.go\n"
    "2) Update the retry counter in internal/engine/retry.go\n"
    "3. Rename waitFor to waitForIdle in internal/engine/wait.go\n\n"
    "## Verificação\n1. Run the engine tests with the race detector on\n";

// Builds the time from local calendar fields, so the digits in the expected file names hold in any
// time zone. tm_year counts from 1900 and tm_mon from 0, which makes March 2024 124 and 2;
// tm_isdst = -1 leaves daylight saving to mktime.
util::WallTime localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return util::WallClock::from_time_t(std::mktime(&tm));
}

// A folder that cannot be opened gives an empty list because the error goes into ec. The names are
// sorted since directory iteration has no fixed order.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An empty element matches any text, even an empty one, while an empty list matches nothing. The
// comparison is case-sensitive.
TEST(ContainsAny, EmptyElementsAndEmptyLists) {
  EXPECT_TRUE(containsAny("abc", {"x", "bc"}));
  EXPECT_FALSE(containsAny("abc", {"x", "B"}));
  EXPECT_TRUE(containsAny("abc", {""}));
  EXPECT_TRUE(containsAny("", {""}));
  EXPECT_FALSE(containsAny("abc", {}));
}

// A plan passes with at least 200 bytes, a path hint, a change verb and two numbered lines of
// sufficient length. Apart from the empty text, each rejected case misses one of these conditions.
// Verbs match inside longer words, so "address" passes, and a capital does not matter for
// "Refactor"; path hints are stricter, so "Internal/" fails.
TEST_F(EngineTest, PlanValidityFollowsLengthPathsVerbsAndNumberedLines) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"200 bytes", planWith("internal/loop.go add"), true},
      {"199 bytes", planWith("internal/loop.go add", kLine1, kLine2, 199), false},
      {"empty", "", false},
      {"cmd path", planWith("cmd/main.go remove"), true},
      {"pkg path", planWith("pkg/x.go remove"), true},
      {"capital Internal is no path", planWith("Internal/loop.go add"), false},
      {"File colon", planWith("File: loop.go add"), true},
      {"arquivo word", planWith("arquivo loop.go add"), true},
      {"no path at all", planWith("loop.go add"), false},
      {"verb inside address", planWith("internal/loop.go address"), true},
      {"verb inside cached", planWith("internal/loop.go cached"), true},
      {"capitalised verb", planWith("internal/loop.go Refactor"), true},
      {"no verb", planWith("internal/loop.go"), false},
      {"1) and 2. forms", planWith("internal/loop.go add", "1) " + repeat('x', 20), kLine2), true},
      {"indented numbered lines", planWith("internal/loop.go add", "   " + kLine1, "\t" + kLine2), true},
      {"19 bytes after the marker", planWith("internal/loop.go add", kLine1, "2. " + repeat('x', 19)), false},
      {"10. and 0. never count",
       planWith("internal/loop.go add\n10. " + repeat('x', 30), kLine1, "0. " + repeat('x', 30)), false},
      {"one numbered line", planWith("internal/loop.go add", kLine1, "- " + repeat('x', 30)), false},
      {"the example plan", kValidPlan, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPlan(c.text), c.want) << c.name << " (" << c.text.size() << " bytes)";
}

// Steps are trimmed, lose their number, need at least 10 bytes and are cut to 80: "123456789" is
// dropped, "1234567890" is kept and the 120 y's become 80. A second changes heading continues the
// list, but another heading after the section ends the search for good, so step 7 is not found.
TEST(ParsePlanSteps, TakesNumberedLinesOfTheChangesSectionsOnly) {
  const std::string plan = "# Plano\n1. outside the changes section\n## Mudanças\n"
                           "1. Add a guard in internal/a.go\n"
                           "  2) Update the counter in b.go  \n"
                           "3. 123456789\n"
                           "4. 1234567890\n"
                           "- not numbered at all, skipped\n"
                           "5. " + repeat('y', 120) + "\n"
                           "## Changes\n"
                           "6. Still inside after a second changes heading\n"
                           "## Verificação\n"
                           "1. Run the tests after the change\n"
                           "## Mudanças\n"
                           "7. Never reached after another heading\n";
  EXPECT_EQ(parsePlanSteps(plan),
            (std::vector<std::string>{"Add a guard in internal/a.go", "Update the counter in b.go", "1234567890",
                                      repeat('y', 80), "Still inside after a second changes heading"}));
  // Numbered lines alone are not enough: without a changes heading there are no steps.
  EXPECT_TRUE(parsePlanSteps("# Plano\n1. Add a guard in internal/a.go\n2. Update b.go everywhere\n").empty());
  // The singular heading opens the section too.
  EXPECT_EQ(parsePlanSteps("## Mudança\n1. a single change\n"), (std::vector<std::string>{"a single change"}));
  EXPECT_TRUE(parsePlanSteps("").empty());
}

TEST(ParsePlanSteps, LongStepsAreNeverCutInsideACharacter) {
  // 79 ASCII bytes, then a two-byte character across the 80-byte limit.
  auto steps = parsePlanSteps("## Mudanças\n1. " + repeat('a', 79) + "é and more\n");
  // The é takes bytes 80 and 81, so a plain cut at 80 would leave half a character; the step ends
  // at 79 instead.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], repeat('a', 79));
}

TEST_F(EngineTest, SeedingFromAPlanAppendsItsStepsAsPendingItems) {
  // An item made beforehand takes number 1, which shows that seeding appends and continues the
  // numbering instead of replacing the list.
  handleTaskWrite(r->session(), r->services().events(), types::ToolCall{"t", "TodoWrite", util::Json{{"subject", "existing"}}})
      .value();
  util::LogCapture logs;
  r->SeedChecklistFromPlan(kValidPlan);
  auto items = r->ChecklistItems();
  // One existing item plus the three lines under the changes heading; the numbered line under the
  // verification heading is not seeded.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items["1"].Subject, "existing");
  EXPECT_EQ(items["2"].Subject, "Add a guard before the retry in internal/engine/loop.go");
  EXPECT_EQ(items["3"].Subject, "Update the retry counter in internal/engine/retry.go");
  EXPECT_EQ(items["4"].Subject, "Rename waitFor to waitForIdle in internal/engine/wait.go");
  for (auto id : {"2", "3", "4"}) EXPECT_EQ(items[id].Status, "pending");
  EXPECT_TRUE(logs.contains("[checklist] seeded 3 items from plan/prompt"));
}

TEST_F(EngineTest, SeedingFromAPlanWithoutStepsChangesNothing) {
  util::LogCapture logs;
  r->SeedChecklistFromPlan("# Plano\n1. Add a guard in internal/a.go and more\n");
  r->SeedChecklistFromPlan("");
  EXPECT_TRUE(r->ChecklistItems().empty());
  EXPECT_FALSE(logs.contains("[checklist] seeded"));
  // Failed seeding uses up no numbers, so the next item would still be the first.
  EXPECT_EQ(r->session().lastChecklistNumber(), 0);
}

// Saving needs the .solvaren folder in the project, so it is made first. The clock stands still at
// 2024-03-05 07:08:09, which makes the file names predictable, and stays reachable through fake so
// that a test can move it on.
class PlanFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    util::mkdirAll(util::joinPath(project, ".solvaren")).value();
    fake = std::make_shared<util::FakeClock>(localTime(2024, 3, 5, 7, 8, 9));
    rebuild(fake);
    r->SetPhase(types::Phase::Plan);
  }
  std::shared_ptr<util::FakeClock> fake;
  // Not created by SetUp: the first save makes the folder, and tests may first put a link in its
  // place.
  std::string plansDir() const { return util::joinPath(project, ".solvaren", "plans"); }
};

TEST_F(PlanFileTest, ValidDeliveredPlanIsSavedVerifiedAndEndsTheRun) {
  // The Read shares the answer with the delivery. It needs a result of its own as well, or its
  // call would be left as an orphan in the history.
  client->pushCalls({call("r1", "Read", {{"path", "a.go"}}), call("p1", "DeliverPlan", {{"plan", kValidPlan}})});
  util::LogCapture logs;

  auto res = run("planeje");

  EXPECT_EQ(res.stop, "plan_delivered");
  EXPECT_TRUE(obs->has("done|success|Plan delivered|"));
  const std::string name = "plan-2024-03-05-070809-verified.md";
  ASSERT_EQ(listDir(plansDir()), (std::vector<std::string>{name}));
  const std::string path = util::joinPath(plansDir(), name);
  EXPECT_EQ(util::readFile(path).value(), kValidPlan);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(plansDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(r->LastPlanText(), kValidPlan);
  EXPECT_EQ(r->LastPlanPath(), path);
  EXPECT_TRUE(logs.contains("[persistPlan] saved to " + name + " (" + std::to_string(kValidPlan.size()) +
                            " bytes, verified=true)"));
  // Every call of the answer gets the delivery result; the model is asked once.
  auto ms = r->Messages();
  const Message& results = ms.back();
  ASSERT_EQ(results.ToolResults.size(), 2u);
  for (auto& tr : results.ToolResults) EXPECT_EQ(tr.Content, "Plan delivered for review.");
  EXPECT_EQ(client->requests().size(), 1u);
  EXPECT_EQ(r->session().lastPlan().second, kValidPlan);
}

// The first of the three keys that holds a non-empty string supplies the text, and that text alone
// is tested. An empty string or a number is passed over, so 5 under "content" leads on to "text",
// but "curto" under "plan" wins and is rejected although "text" holds a valid plan.
TEST_F(PlanFileTest, PlanTextIsTakenFromPlanThenContentThenText) {
  struct Case {
    util::Json params;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{{"plan", kValidPlan}}, true},
      {{{"content", kValidPlan}}, true},
      {{{"text", kValidPlan}}, true},
      {{{"plan", ""}, {"content", 5}, {"text", kValidPlan}}, true},
      {{{"plan", "curto"}, {"text", kValidPlan}}, false},
      {util::Json::object(), false},
      {{{"plan", 7}}, false},
  };
  for (const auto& c : cases) {
    client->pushCalls({call("p1", "DeliverPlan", c.params)});
    if (!c.accepted) client->pushText("ok");  // a rejection keeps the run going
    auto res = run("planeje");
    EXPECT_EQ(res.stop == "plan_delivered", c.accepted) << c.params.dump() << " stop=" << res.stop;
  }
}

TEST_F(PlanFileTest, EmptyPlanIsRejectedAndNothingIsSaved) {
  client->pushCalls({call("p1", "DeliverPlan", util::Json::object())});
  client->pushCalls({call("p2", "DeliverPlan", {{"plan", kValidPlan}})});
  util::LogCapture logs;

  auto res = run("planeje");

  // The rejection keeps the run going; the second delivery is accepted.
  EXPECT_EQ(res.stop, "plan_delivered");
  // Parameters without any plan text are treated as a plan of length 0, not as an error of their
  // own.
  EXPECT_TRUE(logs.contains("[streamLoop] turn=0 DeliverPlan invalid (len=0)"));
  auto ms = r->Messages();
  // The model is told twice: a short tool result that answers p1, and a longer text that says how
  // to resubmit.
  const Message* rej = findContent(
      ms, "rejected: plan needs concrete code changes with file paths and action verbs, minimum 200 chars");
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->ToolResults.at(0).ToolUseID, "p1");
  EXPECT_NE(findContent(ms,
                        "[DeliverPlan] Plan rejected — needs concrete code changes.\nResubmit with ## Mudanças "
                        "listing real file paths and change verbs. Total ≥200 chars."),
            nullptr);
  // Only the accepted plan reached the folder.
  EXPECT_EQ(listDir(plansDir()), (std::vector<std::string>{"plan-2024-03-05-070809-verified.md"}));
}

// A plain text answer in plan mode becomes the plan as it stands. Its 24 bytes would fail the
// validity test, so the file name and the log mark it as unverified, and the run stops with
// plan_review_ready instead of plan_delivered.
TEST_F(PlanFileTest, TextAnswerIsSavedUnverifiedWithoutTheTest) {
  client->pushText("curto demais para passar");
  util::LogCapture logs;
  auto res = run("planeje");
  EXPECT_EQ(res.stop, "plan_review_ready");
  const std::string name = "plan-2024-03-05-070809-unverified.md";
  EXPECT_EQ(util::readFile(util::joinPath(plansDir(), name)).value(), "curto demais para passar");
  EXPECT_TRUE(logs.contains("[persistPlan] saved to " + name + " (24 bytes, verified=false)"));
  EXPECT_EQ(r->LastPlanText(), "curto demais para passar");
  // The next message forgets the plan of the last one but not the saved snapshot.
  client->pushText("outro");
  run("de novo");
  EXPECT_EQ(r->session().lastPlan().second, "outro");
}

// File names resolve to one second and carry no counter, so with the clock standing still the
// second plan overwrites the first.
TEST_F(PlanFileTest, TwoPlansInOneSecondShareOneFileHoldingTheSecond) {
  const std::string second = kValidPlan + "\nSegunda versão.";
  client->pushCalls({call("p1", "DeliverPlan", {{"plan", kValidPlan}})});
  run("planeje");
  client->pushCalls({call("p2", "DeliverPlan", {{"plan", second}})});
  run("de novo");
  ASSERT_EQ(listDir(plansDir()), (std::vector<std::string>{"plan-2024-03-05-070809-verified.md"}));
  EXPECT_EQ(util::readFile(util::joinPath(plansDir(), "plan-2024-03-05-070809-verified.md")).value(), second);
  // A later second is a file of its own.
  fake->advance(std::chrono::seconds(1));
  // The verified flag comes from the caller and just chooses the suffix; savePlanText does not
  // test the text, so this short one is still saved as verified.
  savePlanText(r->session(), r->services(), "terceiro", true);
  EXPECT_EQ(listDir(plansDir()).size(), 2u);
  EXPECT_EQ(r->LastPlanPath(), util::joinPath(plansDir(), "plan-2024-03-05-070810-verified.md"));
}

// Without .solvaren the text and the stop reason are still recorded, but no folder is created, no
// path is set and nothing is logged: a missing folder is no failure.
TEST_F(EngineTest, WithoutAProjectFolderThePlanIsKeptButNotWritten) {
  util::LogCapture logs;
  savePlanText(r->session(), r->services(), kValidPlan, true);
  EXPECT_EQ(r->LastPlanText(), kValidPlan);
  EXPECT_EQ(r->LastStopReason(), "plan_review_ready");
  EXPECT_EQ(r->LastPlanPath(), "");
  EXPECT_FALSE(util::fileExists(util::joinPath(project, ".solvaren")));
  EXPECT_FALSE(logs.contains("[persistPlan]"));
}

TEST_F(PlanFileTest, AFileThatCannotBeWrittenIsReportedAndNotRecorded) {
  savePlanText(r->session(), r->services(), "primeiro", true);
  const std::string first = r->LastPlanPath();
  ASSERT_FALSE(first.empty());
  // A regular file where the plans folder belongs.
  std::filesystem::remove_all(plansDir());
  // The first save created the folder, so it had to go before a file could take its name.
  util::atomicWrite(plansDir(), "x").value();
  util::LogCapture logs;

  savePlanText(r->session(), r->services(), "segundo", false);

  EXPECT_EQ(r->LastPlanText(), "segundo");
  // After a failed save the text is the new one while the path still names the last file written,
  // so the two can belong to different plans.
  EXPECT_EQ(r->LastPlanPath(), first);
  EXPECT_TRUE(logs.contains("[persistPlan] saving plan-2024-03-05-070809-unverified.md failed: "));
  EXPECT_FALSE(logs.contains("saved to"));
  EXPECT_EQ(util::readFile(plansDir()).value(), "x");
}

// The plans folder of a cloned project may be a link: one that stays inside the project is
// followed, one that leads out gets nothing (the plan stays in memory, the failure is logged).
TEST_F(PlanFileTest, APlansFolderLinkedOutOfTheProjectGetsNothing) {
  const std::string outside = util::joinPath(tmp.path, "outside");
  util::mkdirAll(outside).value();
  std::filesystem::create_directory_symlink(outside, plansDir());
  util::LogCapture logs;
  savePlanText(r->session(), r->services(), "o plano", false);
  EXPECT_EQ(r->LastPlanText(), "o plano");
  EXPECT_EQ(r->LastPlanPath(), "");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // The message names the folder as seen from the project and the place the link leads to.
  EXPECT_TRUE(logs.contains("[persistPlan] saving plan-2024-03-05-070809-unverified.md failed: .solvaren/plans "
                            "leads outside the project, to " + outside))
      << logs.text();

  // Removes the link itself, not the folder it leads to.
  std::filesystem::remove(plansDir());
  util::mkdirAll(util::joinPath(project, "docs/plans")).value();
  // A relative link target is resolved from the folder that holds the link, here .solvaren, so
  // ../docs/plans is docs/plans in the project.
  std::filesystem::create_directory_symlink("../docs/plans", plansDir());
  savePlanText(r->session(), r->services(), "o plano", true);
  EXPECT_EQ(util::readFile(util::joinPath(project, "docs/plans/plan-2024-03-05-070809-verified.md")).value(), "o plano");
  // Saving writes through the link and does not replace it with a real folder.
  EXPECT_TRUE(std::filesystem::is_symlink(plansDir()));
}

class ReleaseTest : public EngineTest {
 protected:
  // The system message takes index 0, so the first entry of ms lands at index 1. Of the three
  // checklist items two are completed, which is where the 2/3 in the expected text comes from.
  void load(std::vector<std::pair<types::MessageKind, std::string>> ms) {
    r->session().clearConversation();
    Message sys;
    sys.Role = "system";
    sys.Content = "prompt";
    r->session().append(sys);
    for (auto& [kind, content] : ms) {
      Message m;
      // Any kind other than assistant text gets the user role, so an injected message differs from
      // a typed one by its kind alone.
      m.Role = kind == types::KindAssistantText ? "assistant" : "user";
      m.Kind = kind;
      m.Content = content;
      r->session().append(m);
    }
    for (const char* subject : {"a", "b", "c"}) r->session().addChecklistItem(subject);
    r->session().updateChecklistItem("1", "completed");
    r->session().updateChecklistItem("2", "completed");
  }
  std::vector<Message> release() {
    r->session().releasePlanContext();
    return r->session().snapshot();
  }
};

// The plain message at index 3 comes first, but its tags sit on one line and do not count as a
// block, so index 4 is the one compressed. Both of its blocks are replaced and the text around
// them stays; the later plain message at index 5 keeps its plan.
TEST_F(ReleaseTest, CompressesThePlanBlocksOfTheFirstPlainMessageOnly) {
  const std::string first = "Siga:\n<plan>\n1. a\n2. b\n</plan>\nmeio <plan>\nc\n</plan> fim";
  const std::string later = "<plan>\nd\n</plan>";
  load({{types::KindAssistantText, later},
        {types::KindSystemInjection, later},
        {types::KindPlain, "sem plano <plan>inline</plan>"},
        {types::KindPlain, first},
        {types::KindPlain, later}});
  util::LogCapture logs;

  auto ms = release();

  const std::string want =
      "Siga:\n[Plan executed — 2/3 tasks completed]\nmeio [Plan executed — 2/3 tasks completed] fim";
  // The changed message is also marked Aged; the messages left alone are not.
  EXPECT_EQ(ms[4].Content, want);
  EXPECT_TRUE(ms[4].Aged);
  EXPECT_TRUE(logs.contains("[plan-release] compressed plan in msg[4]: " + std::to_string(first.size()) + " → " +
                            std::to_string(want.size()) + " bytes"));
  for (size_t i : {1u, 2u, 5u}) {
    EXPECT_EQ(ms[i].Content, later) << i;
    EXPECT_FALSE(ms[i].Aged) << i;
  }
  EXPECT_EQ(ms[3].Content, "sem plano <plan>inline</plan>");
}

// A block in an assistant message is no candidate, so there is neither a change nor a log line.
TEST_F(ReleaseTest, WithoutAPlanBlockNothingChanges) {
  load({{types::KindPlain, "nada aqui"}, {types::KindAssistantText, "<plan>\nx\n</plan>"}});
  auto before = r->Messages();
  util::LogCapture logs;
  auto after = release();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Content, before[i].Content);
    EXPECT_FALSE(after[i].Aged);
  }
  EXPECT_FALSE(logs.contains("[plan-release]"));
}

TEST_F(EngineTest, AFinishedChecklistReleasesThePlanAtTheNextMessage) {
  client->pushText("ok");
  run("Execute:\n<plan>\n1. Add a guard\n</plan>");
  // One item, completed, makes the checklist finished. The release happens when the next message
  // is run, not at this update.
  r->session().updateChecklistItem(r->session().addChecklistItem("a"), "completed");
  client->pushText("feito");
  run("próximo");
  auto ms = r->Messages();
  EXPECT_EQ(ms[1].Content, "Execute:\n[Plan executed — 1/1 tasks completed]");
  EXPECT_TRUE(ms[1].Aged);
  // The finished list is cleared along with the plan, after its 1/1 has gone into the text.
  EXPECT_TRUE(r->ChecklistItems().empty());
}

// lastPlan gives a message index and a text, with -1 when there is no plan. The user's own "#
// Plano" heading is ignored, and of the two marked assistant messages the later one, at index 3,
// wins.
TEST_F(EngineTest, LastPlanPrefersTheSnapshotThenMarkersOfAssistantMessages) {
  EXPECT_EQ(r->session().lastPlan(), (std::pair<int64_t, std::string>{-1, ""}));
  auto add = [&](const std::string& role, const std::string& content) {
    Message m;
    m.Role = role;
    m.Content = content;
    r->session().append(m);
  };
  add("system", "prompt");
  add("user", "# Plano do usuário");
  EXPECT_EQ(r->session().lastPlan().first, -1);
  add("assistant", "# Plano\n1. passo");
  add("assistant", "<!-- PLAN --> outro");
  add("assistant", "só texto");
  add("user", "obrigado");
  EXPECT_EQ(r->session().lastPlan(), (std::pair<int64_t, std::string>{3, "<!-- PLAN --> outro"}));
  r->session().keepPlan("plano guardado");
  // A kept plan goes before any marker. It is paired with index 4, the last assistant message
  // here, although that message holds other text.
  EXPECT_EQ(r->session().lastPlan(), (std::pair<int64_t, std::string>{4, "plano guardado"}));
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
