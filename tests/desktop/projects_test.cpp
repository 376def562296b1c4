/*
 * Drives the project list and the page's project calls on a rig with a scripted engine, and checks
 * what reaches memory, disk, the engine's records and the page's events. Projects made through
 * rig.pm are only listed, while those made through rig.projects() also switch the engine's
 * workspace and become active, so tests choose the route by the starting state they need. A switch
 * saves the transcript of the project being left and loads the next one's. The streaming tests add
 * the order to keep: the running answer ends and is filed before the engine moves. The last tests
 * load damaged lists and call the methods by name with JSON.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "chat_fixture.h"
#include "desktop/project_manager.h"
#include "desktop/transcripts.h"
#include "platform/window/call_pool.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using util::Json;
namespace fs = std::filesystem;

TEST(Projects, Slugify) {
  // Letters are lowered, a run of other characters becomes one hyphen, and hyphens at either end
  // are dropped. Accented letters count as other characters: in "Ação" the "çã" in the middle
  // gives the single hyphen of "a-o", while the "À" of "ÀB" stands at the start and vanishes. A
  // name made only of such characters gives an empty slug.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"My Project!", "my-project"}, {"  Hello   World  ", "hello-world"}, {"Ação", "a-o"},
      {"!!!", ""},                    {"ãéí", ""},                         {"--a--b--", "a-b"},
      {"Q3 2027 Plan", "q3-2027-plan"}, {"ÀB", "b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

TEST(Projects, CreateMakesTheFolderAndASecondOneGetsASuffix) {
  ChatRig rig;
  auto p1 = rig.pm->Create("My Project!").value();
  EXPECT_EQ(p1.Name, "My Project!");
  EXPECT_EQ(p1.Path, rig.store->ProjectsBaseDir() + "/my-project");
  EXPECT_TRUE(util::isDir(p1.Path));
  EXPECT_FALSE(p1.HasWorkspace);
  EXPECT_EQ(p1.LastOpenedAt, 0);
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(p1.ID, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // A different name with the same slug: both give "my-project", so the clash is between folders,
  // not names, and the second folder gets eight hex digits appended.
  auto p2 = rig.pm->Create("my project").value();
  EXPECT_TRUE(std::regex_match(p2.Path, std::regex(".*/projects/my-project-[0-9a-f]{8}$"))) << p2.Path;
  struct stat st {};
  ASSERT_EQ(::stat(p2.Path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner, read
  // and enter for others.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The list is saved in the store's file and read back by a new manager.
  auto again = NewProjectManager(rig.store)->List();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].ID, p1.ID);
  EXPECT_EQ(again[1].ID, p2.ID);
}

TEST(Projects, NamesThatAreNoFolderOrLeaveTheProjectsFolderAreRefused) {
  ChatRig rig;
  // Two kinds of bad name: those with an empty slug, such as "!!!", and those that hold a path. By
  // the slug rules "a/b" would become the usable "a-b", so the check has to look at the name as
  // given and not only at its slug.
  for (const char* bad : {"!!!", "ãé", "", "   ", "../x", "/abs", "a/b", "..\\x", "..", "../../etc"}) {
    auto r = rig.pm->Create(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid project name") << bad;
  }
  EXPECT_TRUE(rig.pm->List().empty());
  EXPECT_FALSE(util::fileExists(rig.dir / "x")) << "nothing made beside the desktop folder";
  // The base folder is absent too, so a name must be refused before any directory is made.
  EXPECT_FALSE(util::fileExists(rig.store->ProjectsBaseDir())) << "nothing made at all";
}

TEST(Projects, AddExistingChecksThePath) {
  ChatRig rig;
  ASSERT_TRUE(util::atomicWrite(rig.dir / "file.txt", "x"));
  auto missing = rig.pm->AddExisting("m", rig.dir / "nope");
  EXPECT_EQ(missing.error().message, "path does not exist: " + (rig.dir / "nope"));
  auto file = rig.pm->AddExisting("f", rig.dir / "file.txt");
  EXPECT_EQ(file.error().message, "path is not a directory: " + (rig.dir / "file.txt"));
  // The .solvaren folder inside is what makes HasWorkspace true for a folder added from elsewhere.
  // Unlike Create, AddExisting uses the given path as it is, with no slug.
  ASSERT_TRUE(util::mkdirAll(rig.dir / "ws/.solvaren"));
  auto p = rig.pm->AddExisting("ws", rig.dir / "ws").value();
  EXPECT_TRUE(p.HasWorkspace);
  EXPECT_EQ(p.Path, rig.dir / "ws");
  EXPECT_TRUE(rig.pm->AddExisting("ws again", rig.dir / "ws")) << "the same folder may be added twice";
}

TEST(Projects, HasWorkspaceFollowsTheDisk) {
  ChatRig rig;
  auto p = rig.pm->Create("Plain").value();
  EXPECT_FALSE(rig.pm->List()[0].HasWorkspace);
  // The folder is made behind the manager's back, so the flag from creation is out of date; List
  // has to look at the disk on each call to report true.
  ASSERT_TRUE(util::mkdirAll(p.Path + "/.solvaren"));
  EXPECT_TRUE(rig.pm->List()[0].HasWorkspace);
}

TEST(Projects, ActiveIdIsSavedAndRestoredOnlyWhenListed) {
  ChatRig rig;
  auto p = rig.pm->Create("One").value();
  ASSERT_TRUE(rig.pm->SetActive(p.ID));
  EXPECT_EQ(rig.pm->GetActiveID(), p.ID);
  EXPECT_EQ(rig.store->LoadUIState()->ActiveProjectID, p.ID);
  auto listed = rig.pm->List();
  // Create leaves LastOpenedAt at 0, so a large value here shows that SetActive stamped the time.
  EXPECT_GT(listed[0].LastOpenedAt, 1700000000);
  EXPECT_EQ(NewProjectManager(rig.store)->GetActiveID(), p.ID);

  // Writes the id straight into the saved state, past the manager. A new manager finds no project
  // with that id and starts with none active instead of pointing at nothing.
  ASSERT_TRUE(rig.store->UpdateUIState([](UIState& s) { s.ActiveProjectID = "gone"; }));
  EXPECT_EQ(NewProjectManager(rig.store)->GetActiveID(), "");

  // Deleting the active project keeps its id, but it names nothing any more.
  ASSERT_TRUE(rig.pm->SetActive(p.ID));
  // Delete removes the list entry only. The running manager still returns the old id while
  // GetActive fails, so callers must not take a non-empty id as proof that the project is listed.
  // The next manager drops the id when it loads.
  ASSERT_TRUE(rig.pm->Delete(p.ID));
  EXPECT_EQ(rig.pm->GetActiveID(), p.ID);
  EXPECT_FALSE(rig.pm->GetActive());
  EXPECT_TRUE(util::isDir(p.Path)) << "the folder stays on disk";
  EXPECT_EQ(NewProjectManager(rig.store)->GetActiveID(), "");
}

TEST(Projects, UnknownIdsGiveTheirErrors) {
  ChatRig rig;
  rig.start();
  EXPECT_EQ(rig.pm->Get("x1").error().message, "project not found: x1");
  EXPECT_EQ(rig.projects().DeleteProject("x2").error().message, "project not found: x2");
  EXPECT_EQ(rig.projects().SelectProject("x3").error().message, "project not found: x3");
  // Nothing was active at the start either, so the engine has had no reason to move: the record
  // must be empty, not merely unchanged.
  EXPECT_TRUE(rig.records("switch_workspace").empty()) << "a failed selection changes nothing";
  EXPECT_TRUE(rig.log->all().empty());
  EXPECT_EQ(rig.projects().GetActiveProjectID(), "");
}

TEST(Projects, CreateProjectSwitchesInitialisesAndBecomesActive) {
  ChatRig rig;
  rig.start();
  auto first = rig.projects().CreateProject("First").value();
  EXPECT_TRUE(first.HasWorkspace);
  EXPECT_EQ(rig.projects().GetActiveProjectID(), first.ID);
  // This entry belongs to First, the active project. Creating Second has to write it to First's
  // folder before the transcript in memory is replaced, which the load from first.Path below
  // confirms.
  rig.transcript().AppendTranscript("user", "in first");

  auto second = rig.projects().CreateProject("Second").value();
  EXPECT_EQ(rig.projects().GetActiveProjectID(), second.ID);
  EXPECT_TRUE(rig.transcript().GetTranscript().empty());
  auto saved = LoadTranscript(first.Path).value();
  ASSERT_EQ(saved.size(), 1u) << "the project left behind keeps its transcript";
  EXPECT_EQ(saved[0].Content, "in first");

  auto sw = rig.records("switch_workspace");
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[1]["path"], second.Path);
  // Index 1 is the second init: each creation initialises its own workspace, which is why
  // HasWorkspace is already true in the returned project.
  EXPECT_EQ(rig.records("init").at(1)["args"], Json::array({"default"}));
  EXPECT_TRUE(rig.log->named("project_switched").empty()) << "the page reloads the list itself";
  EXPECT_TRUE(rig.projects().ListProjects()[1].HasWorkspace);
}

// A creation that fails on the way is taken back: the project is not listed and its folder is
// gone, so no later save of the list brings it back.
TEST(Projects, ASwitchFailureTakesTheNewProjectBack) {
  // An engine whose only difference is that it refuses to change workspace, so a creation fails
  // after the project has been listed and its folder made.
  class Refusing : public fakes::FakeEngine {
   public:
    Refusing() : FakeEngine(Json::object(), nullptr) {}
    util::Status SwitchWorkspace(const std::string&) override { return util::fail("switching workspace: boom"); }
  };
  ChatRig rig(Json::object(), false);
  // The rig was built without an engine; this one has to be in place before makeApp, so that the
  // app is built with it.
  rig.engine = std::make_shared<Refusing>();
  rig.makeApp();
  rig.start();
  auto r = rig.projects().CreateProject("Nope");
  ASSERT_FALSE(r);
  // The prefix appears twice because the service puts its own before the engine's message, which
  // already starts with the same words.
  EXPECT_EQ(r.error().message, "switching workspace: switching workspace: boom");
  EXPECT_TRUE(rig.projects().ListProjects().empty());
  EXPECT_TRUE(NewProjectManager(rig.store)->List().empty()) << "nor in projects.json";
  EXPECT_FALSE(fs::exists(rig.store->ProjectsBaseDir() + "/nope")) << "its folder is removed";
  EXPECT_EQ(rig.projects().GetActiveProjectID(), "");

  // Created through the manager, which does not touch the engine, so the project exists and only
  // the selection can fail. Unlike a failed creation, a failed selection takes nothing away: it
  // just leaves the active id empty in memory and on disk.
  auto kept = rig.pm->Create("Kept").value();
  auto s = rig.projects().SelectProject(kept.ID);
  EXPECT_EQ(s.error().message, "switching workspace: switching workspace: boom");
  EXPECT_EQ(rig.projects().GetActiveProjectID(), "");
  EXPECT_EQ(rig.store->LoadUIState()->ActiveProjectID, "") << "the choice is saved only once the switch is made";
}

TEST(Projects, SelectProjectHandsTheTranscriptOverAndTellsThePage) {
  ChatRig rig;
  auto a = rig.pm->Create("Alpha").value();
  auto b = rig.pm->Create("Beta").value();
  ASSERT_TRUE(SaveTranscript(b.Path, {{"user", "old b", 5, std::nullopt}}));
  // Alpha is made active before the start, so startup opens it and the entry appended below is
  // Alpha's. Beta already has a transcript on disk, with timestamp 5 to recognise it by.
  ASSERT_TRUE(rig.pm->SetActive(a.ID));
  rig.start();
  rig.transcript().AppendTranscript("user", "hello a");

  ASSERT_TRUE(rig.projects().SelectProject(b.ID));
  EXPECT_EQ(LoadTranscript(a.Path).value().at(0).Content, "hello a");
  auto t = rig.transcript().GetTranscript();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Content, "old b");
  EXPECT_EQ(t[0].Timestamp, 5);
  EXPECT_EQ(rig.records("switch_workspace").back()["path"], b.Path);
  auto ev = rig.log->named("project_switched");
  ASSERT_EQ(ev.size(), 1u);
  // The event carries the id, name and path of the new project and nothing else; the comparison is
  // of the whole object, so an added field would fail here.
  EXPECT_EQ(ev[0].second, (Json{{"id", b.ID}, {"name", "Beta"}, {"path", b.Path}}));
  EXPECT_EQ(rig.store->LoadUIState()->ActiveProjectID, b.ID);

  // A project whose transcript cannot be read starts empty.
  ASSERT_TRUE(util::atomicWrite(transcriptPath(a.Path), "{broken"));
  // A damaged transcript does not stop the switch: the selection still succeeds, and Beta's entry
  // must not stay in memory in place of the one that failed to load.
  ASSERT_TRUE(rig.projects().SelectProject(a.ID));
  EXPECT_TRUE(rig.transcript().GetTranscript().empty());
}

TEST(Projects, StartupRestoresTheActiveProject) {
  // The transcript comes from the project's folder, not from the engine, so it is restored with or
  // without one. The workspace switch is checked only when there is an engine to record it.
  for (bool withEngine : {true, false}) {
    ChatRig rig(Json::object(), withEngine);
    auto p = rig.pm->Create("Kept").value();
    ASSERT_TRUE(rig.pm->SetActive(p.ID));
    ASSERT_TRUE(SaveTranscript(p.Path, {{"user", "earlier", 7, std::nullopt}, {"assistant", "reply", 8, std::nullopt}}));
    // A new manager as at the next start.
    rig.pm = NewProjectManager(rig.store);
    rig.makeApp();
    rig.start();
    EXPECT_EQ(rig.transcript().GetTranscript().size(), 2u) << "engine " << withEngine;
    if (withEngine) {
      ASSERT_EQ(rig.records("switch_workspace").size(), 1u);
      EXPECT_EQ(rig.records("switch_workspace")[0]["path"], p.Path);
    }
  }
}

// ---- a switch while an answer streams: the answer belongs to the project it started in ----

const Json kLongScript = Json::parse(R"({"replies":[
  {"match":"long","steps":[{"token":"tick ","repeat":3000,"sleep_ms":5}]},
  {"match":"ask","steps":[{"token":"asking "},
     {"approval":{"tool":"Write","description":"write a.txt","risk":""},"approved":"written","denied":"not written"},
     {"token":" after","repeat":3000,"sleep_ms":5}]}]})");

// Alpha made and active with a long answer streaming in it, Beta listed beside it.
void longAnswerInAlpha(ChatRig& rig, Project& a, Project& b) {
  // Beta is added through the manager so that Alpha stays active. Waiting for the first token
  // ensures there is partial text to file when the caller acts. At 3000 tokens with 5 ms of sleep
  // each, the script runs for about 15 seconds, so the answer is still under way then.
  rig.start();
  a = rig.projects().CreateProject("Alpha").value();
  b = rig.pm->Create("Beta").value();
  ASSERT_TRUE(rig.chat().SendMessage("a long answer"));
  ASSERT_TRUE(rig.log->waitFor("token"));
}

// The position of the first record of this kind (and path, when given); -1 when none.
long recordIndex(ChatRig& rig, const std::string& op, const std::string& path = "") {
  // Positions in the engine's record give the order of events. A missing record gives -1, which is
  // smaller than any real position, so a caller checking "before" must first make sure the earlier
  // record exists.
  auto all = rig.engine->records();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].value("op", "") == op && (path.empty() || all[i].value("path", "") == path)) return static_cast<long>(i);
  return -1;
}

// Checks that the project left behind holds the whole exchange: the question and the partial
// answer the stopped run wrote.
void expectAnswerKept(const Project& left, const std::string& question, const std::string& answerStart) {
  // Reads the file in the project's folder, not the transcript in memory, which by now belongs to
  // another project. How many tokens arrived depends on timing, so only the start of the answer is
  // compared.
  auto saved = LoadTranscript(left.Path).value();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].Role, "user");
  EXPECT_EQ(saved[0].Content, question);
  EXPECT_EQ(saved[1].Role, "assistant");
  EXPECT_TRUE(saved[1].Content.starts_with(answerStart)) << saved[1].Content;
}

TEST(ProjectSwitchDuringAnAnswer, SelectProjectStopsTheAnswerAndFilesItUnderTheProjectItBelongsTo) {
  ChatRig rig(kLongScript);
  Project a, b;
  // An ASSERT inside a helper returns from the helper alone; this wrapper ends the test as well,
  // so it does not go on with projects that were never filled in.
  ASSERT_NO_FATAL_FAILURE(longAnswerInAlpha(rig, a, b));

  ASSERT_TRUE(rig.projects().SelectProject(b.ID));
  EXPECT_FALSE(rig.chat().isStreaming()) << "the switch returns once the answer has ended";
  // The path is needed for the switch: creating Alpha already left a switch_workspace record, and
  // without the path that earlier one would be found.
  long cancelled = recordIndex(rig, "cancelled"), switched = recordIndex(rig, "switch_workspace", b.Path);
  ASSERT_GE(cancelled, 0);
  EXPECT_LT(cancelled, switched) << "the run ended before the engine moved";
  expectAnswerKept(a, "a long answer", "tick ");
  EXPECT_TRUE(rig.transcript().GetTranscript().empty()) << "nothing of the old answer in the new project";

  // The page heard the answer end before the switch.
  auto all = rig.log->all();
  // Takes the first stream_end and the last project_switched. If no switch event came, sw stays at
  // -1 and the comparison below fails, as it should.
  long end = -1, sw = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].first == "stream_end" && end < 0) end = static_cast<long>(i);
    if (all[i].first == "project_switched") sw = static_cast<long>(i);
  }
  EXPECT_GE(end, 0);
  EXPECT_LT(end, sw);

  // The next message belongs to the new project.
  size_t tokens = rig.log->named("token").size();
  ASSERT_TRUE(rig.chat().SendMessage("a long one for beta"));
  ASSERT_TRUE(rig.log->waitFor("token", tokens + 1));
  ASSERT_TRUE(rig.projects().SelectProject(a.ID));
  expectAnswerKept(b, "a long one for beta", "tick ");
  // Alpha's transcript is loaded again from its folder. Two entries show that its exchange was
  // filed once and that Beta's question and answer did not leak into it.
  auto back = rig.transcript().GetTranscript();
  ASSERT_EQ(back.size(), 2u) << "Alpha's own exchange, and nothing else";
  EXPECT_EQ(back[0].Content, "a long answer");
}

TEST(ProjectSwitchDuringAnAnswer, CreateProjectStopsTheAnswerFirst) {
  ChatRig rig(kLongScript);
  rig.start();
  auto a = rig.projects().CreateProject("Alpha").value();
  ASSERT_TRUE(rig.chat().SendMessage("a long answer"));
  ASSERT_TRUE(rig.log->waitFor("token"));

  auto c = rig.projects().CreateProject("Gamma");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_FALSE(rig.chat().isStreaming());
  // The same order must hold when the switch comes from a creation: the old run is cancelled
  // before the engine moves to the new folder. The path again tells Gamma's switch from Alpha's.
  long cancelled = recordIndex(rig, "cancelled"), switched = recordIndex(rig, "switch_workspace", c->Path);
  ASSERT_GE(cancelled, 0);
  EXPECT_LT(cancelled, switched);
  expectAnswerKept(a, "a long answer", "tick ");
  EXPECT_TRUE(rig.transcript().GetTranscript().empty());
  EXPECT_EQ(rig.projects().GetActiveProjectID(), c->ID);
}

// A run waiting for an approval ends with the switch: nobody can answer a dialog for the project
// being left, so the approval is denied and the switch does not wait for its limit.
TEST(ProjectSwitchDuringAnAnswer, ApprovalsWaitingForTheLeftProjectAreDenied) {
  ChatRig rig(kLongScript);
  // With a limit of 60 seconds the approval does not run out by itself while the test acts, so the
  // denial comes from the switch.
  rig.obs->setApprovalTimeout(std::chrono::seconds(60));
  rig.start();
  auto a = rig.projects().CreateProject("Alpha").value();
  auto b = rig.pm->Create("Beta").value();
  ASSERT_TRUE(rig.chat().SendMessage("ask first"));
  ASSERT_TRUE(rig.log->waitFor("approval_request"));

  ASSERT_TRUE(rig.projects().SelectProject(b.ID));
  auto approvals = rig.records("approval");
  // Exactly one approval, already answered with a denial when SelectProject returns. The text
  // before it, "asking ", is kept as the partial answer.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["approved"], false);
  EXPECT_LT(recordIndex(rig, "approval"), recordIndex(rig, "switch_workspace", b.Path));
  EXPECT_EQ(rig.obs->pendingCount(), 0u);
  expectAnswerKept(a, "ask first", "asking ");

  // Approvals of the new project's answers are asked as usual.
  ASSERT_TRUE(rig.chat().SendMessage("ask again"));
  // The first request is still in the log, so the second is awaited by count and read from the
  // back. Its id is the one to answer, since the earlier request is already settled.
  ASSERT_TRUE(rig.log->waitFor("approval_request", 2));
  auto req = rig.log->named("approval_request").back().second;
  ASSERT_TRUE(rig.chat().ApproveAction(req["id"].get<std::string>(), true));
  // Once approved, the script would go on with 3000 more tokens, so the run is cancelled. The
  // switch produced the first stream_end, hence the wait for two.
  rig.chat().CancelStream();
  ASSERT_TRUE(rig.log->waitFor("stream_end", 2));
  EXPECT_EQ(rig.records("approval").back()["approved"], true);
}

// ---- removing a project while an answer streams ----

// Removing the active project leaves it as a switch leaves it: its answer, streaming or waiting
// for an approval, is stopped (the approval denied) and filed in the project's folder, which
// stays on disk; the removal returns once the answer has ended.
TEST(ProjectRemovalDuringAnAnswer, RemovingTheActiveProjectStopsItsAnswerAndFilesItThere) {
  struct Case {
    const char* message;
    const char* reached;  // the event that shows the answer under way
    const char* answerStart;
  };
  // One case stops a run that is producing tokens, the other a run blocked on an approval. Each
  // waits for its own event first, so the removal meets the answer in that very state.
  for (const Case& c : {Case{"a long answer", "token", "tick "}, Case{"ask first", "approval_request", "asking "}}) {
    SCOPED_TRACE(c.message);
    ChatRig rig(kLongScript);
    rig.obs->setApprovalTimeout(std::chrono::seconds(60));
    rig.start();
    auto a = rig.projects().CreateProject("Alpha").value();
    ASSERT_TRUE(rig.chat().SendMessage(c.message));
    ASSERT_TRUE(rig.log->waitFor(c.reached));

    ASSERT_TRUE(rig.projects().DeleteProject(a.ID));
    EXPECT_FALSE(rig.chat().isStreaming()) << "the removal returns once the answer has ended";
    EXPECT_GE(recordIndex(rig, "cancelled"), 0);
    // The loop has nothing to check in the token case, where no approval is asked; in the other
    // case it requires the denial.
    for (const auto& r : rig.records("approval")) EXPECT_EQ(r["approved"], false);
    EXPECT_EQ(rig.obs->pendingCount(), 0u);
    EXPECT_TRUE(rig.log->waitFor("stream_end"));
    expectAnswerKept(a, c.message, c.answerStart);
    EXPECT_TRUE(fs::is_directory(a.Path)) << "the folder stays on disk";
    EXPECT_TRUE(rig.projects().ListProjects().empty());
  }
}

// Removing another project, or one that is not listed, leaves the active project's answer running.
TEST(ProjectRemovalDuringAnAnswer, RemovingAnotherProjectLeavesTheAnswerRunning) {
  ChatRig rig(kLongScript);
  Project a, b;
  ASSERT_NO_FATAL_FAILURE(longAnswerInAlpha(rig, a, b));

  ASSERT_TRUE(rig.projects().DeleteProject(b.ID));
  auto unknown = rig.projects().DeleteProject("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "project not found: nope");
  EXPECT_TRUE(rig.chat().isStreaming());
  // Five tokens beyond the present count can only come from a run that survived both removals. The
  // check for no "cancelled" record has to stand before CancelStream below, which ends the run on
  // purpose.
  size_t tokens = rig.log->named("token").size();
  EXPECT_TRUE(rig.log->waitFor("token", tokens + 5)) << "the answer goes on";
  EXPECT_EQ(recordIndex(rig, "cancelled"), -1);
  EXPECT_EQ(rig.projects().GetActiveProjectID(), a.ID);
  rig.chat().CancelStream();
  EXPECT_TRUE(rig.waitIdle());
}

// ---- a project list with entries that cannot be read ----

TEST(Projects, AnEntryOfTheWrongKindCostsThatEntryOnlyAndNothingIsLostOnTheNextSave) {
  ChatRig rig(Json::object(), true);
  ASSERT_TRUE(util::mkdirAll(rig.store->Dir()));
  // Beta's has_workspace is a string where a boolean is wanted. The JSON itself is valid, so the
  // loader can skip that entry and keep its neighbours.
  const std::string stored = R"([
  {"id": "a", "name": "Alpha", "path": "/w/alpha", "created_at": 1, "has_workspace": false},
  {"id": "b", "name": "Beta", "path": "/w/beta", "created_at": 2, "has_workspace": "no"},
  {"id": "c", "name": "Gamma", "path": "/w/gamma", "created_at": 3, "has_workspace": false}
])";
  const std::string file = rig.store->Dir() + "/projects.json";
  ASSERT_TRUE(util::atomicWrite(file, stored));
  // Capturing starts before the new manager is made, because the list is read and the warning
  // logged while it loads. The index in the message counts from 0, so Beta is 1.
  util::LogCapture log;
  rig.pm = NewProjectManager(rig.store);
  rig.makeApp();
  rig.start();
  auto listed = rig.projects().ListProjects();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "Alpha");
  EXPECT_EQ(listed[1].Name, "Gamma");
  EXPECT_TRUE(log.contains("[desktop] projects.json: skipped entry at index 1: cannot decode has_workspace: want boolean, got string"))
      << log.text();

  // Creating a project rewrites the list without Beta: Alpha, Gamma and Delta remain, with Delta
  // at index 2. The old file must be set aside before that save, or Beta's entry would be lost.
  auto d = rig.projects().CreateProject("Delta");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  auto again = NewProjectManager(rig.store)->List();
  ASSERT_EQ(again.size(), 3u) << "every readable project survives the save";
  EXPECT_EQ(again[2].Name, "Delta");
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(rig.store->Dir())) {
    // rfind with position 0 can match only at the start of the name, so this skips files that lack
    // the prefix. The rest of the name is left open.
    if (e.path().filename().string().rfind("projects.json.unreadable-", 0) != 0) continue;
    EXPECT_EQ(util::readFile(e.path().string()).value(), stored) << "the unreadable entry is kept with the rest";
    ++kept;
  }
  EXPECT_EQ(kept, 1u);
}

TEST(Projects, AListThatCannotBeReadAtAllIsKeptBeforeANewOneIsWritten) {
  ChatRig rig;
  ASSERT_TRUE(util::mkdirAll(rig.store->Dir()));
  const std::string file = rig.store->Dir() + "/projects.json";
  // The array ends in a comma and is never closed, so the text does not parse as a whole and even
  // the complete Alpha entry is not listed.
  ASSERT_TRUE(util::atomicWrite(file, R"([{"id": "a", "name": "Alpha", "path": "/w/alpha", "created_at": 1},)"));
  rig.pm = NewProjectManager(rig.store);
  rig.makeApp();
  rig.start();
  EXPECT_TRUE(rig.projects().ListProjects().empty());
  ASSERT_TRUE(rig.projects().CreateProject("Fresh").has_value());
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(rig.store->Dir()))
    if (e.path().filename().string().rfind("projects.json.unreadable-", 0) == 0) {
      EXPECT_EQ(util::readFile(e.path().string()).value(), R"([{"id": "a", "name": "Alpha", "path": "/w/alpha", "created_at": 1},)");
      ++kept;
    }
  // One copy with the old bytes, while the new list holds only Fresh: a list that cannot be parsed
  // neither blocks new projects nor is overwritten without a trace.
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(NewProjectManager(rig.store)->List().size(), 1u);
}

TEST(Projects, BoundProjectCallsFromThePage) {
  ChatRig rig;
  rig.start();
  // Calls go by method name with a JSON array of arguments, and a result comes back as JSON text:
  // an empty list is "[]", a call with nothing to return gives "null", and an id comes in quotes.
  platform::CallTable table({rig.app->Binding()});
  EXPECT_EQ(table.call("ListProjects", Json::array()).value(), "[]");
  EXPECT_EQ(table.call("CreateProject", Json::array({"../x"})).error().message, "invalid project name");
  auto created = util::parseJson(table.call("CreateProject", Json::array({"Web"})).value()).value();
  EXPECT_EQ(created["name"], "Web");
  EXPECT_EQ(created["has_workspace"], true);
  // The reply to the creation has no last_opened_at, though the project is active by then; the
  // list fetched afterwards does have it. A page that needs the time must ask for the list.
  EXPECT_FALSE(created.contains("last_opened_at"));
  EXPECT_EQ(table.call("GetActiveProjectID", Json::array()).value(), util::dumpJson(created["id"]));
  auto listed = util::parseJson(table.call("ListProjects", Json::array()).value()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].contains("last_opened_at"));
  EXPECT_EQ(table.call("SelectProject", Json::array({"nope"})).error().message, "project not found: nope");
  EXPECT_EQ(table.call("DeleteProject", Json::array({created["id"]})).value(), "null");
  EXPECT_EQ(table.call("ListProjects", Json::array()).value(), "[]");
}

}  // namespace
}  // namespace solvaren::desktop
