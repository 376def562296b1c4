// The window's stores on a disk that fills up or turns read-only (a small tmpfs holding the
// desktop folder and the projects): a change that cannot be saved fails with the reason in words
// and leaves everything as it was, on disk and in memory; once the disk takes writes again the
// same change goes through and nothing was lost on the way.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat_fixture.h"
#include "desktop/project_manager.h"
#include "desktop/transcripts.h"
#include "platform/window/call_pool.h"
#include "small_disk.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using solvaren::testing::SmallDisk;
using util::Json;
namespace fs = std::filesystem;

constexpr const char* kNoSpace = "No space left on device";
constexpr const char* kReadOnly = "Read-only file system";

// The rig's desktop folder, and so its projects, on the small disk.
void onDisk(ChatRig& rig, const SmallDisk& disk) {
  rig.store = std::make_shared<Store>(disk / "desktop", rig.clock);
  rig.pm = NewProjectManager(rig.store);
  rig.makeApp();
}

std::string fileOr(const std::string& path, const std::string& none = "<missing>") {
  auto r = util::readFile(path);
  return r ? *r : none;
}

// The disk stops taking writes in one of the two ways a user meets: full, or read-only.
struct Failure {
  const char* name;
  const char* words;  // what the system says
  bool (*begin)(SmallDisk&);
  void (*end)(SmallDisk&);
};
const Failure kFailures[] = {
    {"full", kNoSpace, [](SmallDisk& d) { return d.fill(); }, [](SmallDisk& d) { d.release(); }},
    {"read-only", kReadOnly, [](SmallDisk& d) { return d.readOnly(true); }, [](SmallDisk& d) { d.readOnly(false); }},
};

// Alpha active with a chat of its own, saved once and then carried on; Beta listed beside it.
struct TwoProjects {
  ChatRig rig;
  Project a, b;
  std::string savedFile;  // Alpha's transcript as saved before the disk failed

  explicit TwoProjects(const SmallDisk& disk) {
    onDisk(rig, disk);
    rig.start();
    a = rig.projects().CreateProject("Alpha").value();
    b = rig.pm->Create("Beta").value();
    rig.transcript().AppendTranscript("user", "first question");
    EXPECT_TRUE(rig.projects().SelectProject(b.ID));
    EXPECT_TRUE(rig.projects().SelectProject(a.ID));
    savedFile = fileOr(transcriptPath(a.Path));
    for (int i = 0; i < 20; ++i) rig.transcript().AppendTranscript(i % 2 ? "assistant" : "user", "line " + std::to_string(i));
    rig.log->clear();
  }
  size_t switchesTo(const std::string& path) {
    size_t n = 0;
    for (auto& r : rig.records("switch_workspace")) n += r["path"] == path;
    return n;
  }
};

// Leaving Alpha on a failing disk: selecting another project, creating one, or removing Alpha.
// Each fails with the reason, and Alpha stays active with its whole chat; once the disk takes
// writes again the same action goes through and Alpha's file holds the whole chat.
TEST(DiskFull, LeavingAProjectWhoseChatCannotBeSavedFailsAndLosesNothing) {
  struct Action {
    const char* name;
    util::Status (*run)(TwoProjects&);
  };
  const Action actions[] = {
      {"select", [](TwoProjects& t) { return t.rig.projects().SelectProject(t.b.ID); }},
      {"create",
       [](TwoProjects& t) -> util::Status {
         auto r = t.rig.projects().CreateProject("Gamma");
         if (!r) return util::fail(r.error());
         return util::ok();
       }},
      {"remove", [](TwoProjects& t) { return t.rig.projects().DeleteProject(t.a.ID); }},
  };
  for (const auto& failure : kFailures) {
    for (const auto& action : actions) {
      SCOPED_TRACE(std::string(failure.name) + " disk, " + action.name);
      SmallDisk disk;
      if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
      TwoProjects t(disk);
      const size_t before = t.rig.transcript().GetTranscript().size();
      ASSERT_EQ(before, 21u);
      const std::string listed = fileOr(t.rig.store->Dir() + "/projects.json");
      const size_t switches = t.rig.records("switch_workspace").size();
      ASSERT_TRUE(failure.begin(disk));

      auto st = action.run(t);
      ASSERT_FALSE(st) << "a chat that was not saved is not reported as saved";
      EXPECT_NE(st.error().message.find("the chat of \"Alpha\" could not be saved: "), std::string::npos)
          << st.error().message;
      EXPECT_NE(st.error().message.find(failure.words), std::string::npos) << st.error().message;
      EXPECT_EQ(t.rig.projects().GetActiveProjectID(), t.a.ID);
      EXPECT_EQ(t.rig.transcript().GetTranscript().size(), before) << "the chat stays in memory";
      EXPECT_EQ(t.rig.records("switch_workspace").size(), switches) << "the engine stays where it was";
      EXPECT_TRUE(t.rig.log->named("project_switched").empty());
      EXPECT_EQ(fileOr(transcriptPath(t.a.Path)), t.savedFile) << "the old file whole";
      EXPECT_EQ(fileOr(t.rig.store->Dir() + "/projects.json"), listed);
      EXPECT_EQ(t.rig.projects().ListProjects().size(), 2u);

      failure.end(disk);
      ASSERT_TRUE(action.run(t));
      auto saved = LoadTranscript(t.a.Path).value();
      ASSERT_EQ(saved.size(), before) << "the whole chat reached Alpha's folder";
      EXPECT_EQ(saved.back().Content, "line 19");
      if (std::string(action.name) == "select") {
        ASSERT_TRUE(t.rig.projects().SelectProject(t.a.ID));
        EXPECT_EQ(t.rig.transcript().GetTranscript().size(), before) << "GetTranscript of the project left is whole";
      }
    }
  }
}

// A project with nothing new to save is left without writing its chat again; the choice of the
// new project must still be saved, and when it cannot be, nothing moves: the engine is not
// switched away and back (which would empty its conversation).
TEST(DiskFull, ASwitchWhoseChoiceCannotBeSavedLeavesEverythingAsItWas) {
  SmallDisk disk;
  if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
  TwoProjects t(disk);
  ASSERT_TRUE(t.rig.projects().SelectProject(t.b.ID));
  ASSERT_TRUE(t.rig.projects().SelectProject(t.a.ID));  // Alpha's chat saved and loaded: nothing new
  const size_t switches = t.rig.records("switch_workspace").size(), toBeta = t.switchesTo(t.b.Path);
  const std::string ui = fileOr(t.rig.store->Dir() + "/ui-state.json");
  ASSERT_TRUE(disk.fill());

  auto st = t.rig.projects().SelectProject(t.b.ID);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(kNoSpace), std::string::npos) << st.error().message;
  EXPECT_EQ(t.rig.projects().GetActiveProjectID(), t.a.ID);
  EXPECT_EQ(t.rig.records("switch_workspace").size(), switches);
  EXPECT_EQ(fileOr(t.rig.store->Dir() + "/ui-state.json"), ui);
  EXPECT_EQ(t.rig.transcript().GetTranscript().size(), 21u);

  disk.release();
  ASSERT_TRUE(t.rig.projects().SelectProject(t.b.ID));
  EXPECT_EQ(t.switchesTo(t.b.Path), toBeta + 1);
  EXPECT_EQ(t.rig.store->LoadUIState()->ActiveProjectID, t.b.ID);
}

// Closing the window on a full disk: the chat that cannot be saved is named in the log.
TEST(DiskFull, ClosingTheWindowSaysInTheLogThatTheChatWasNotSaved) {
  SmallDisk disk;
  if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
  TwoProjects t(disk);
  ASSERT_TRUE(disk.fill());
  util::LogCapture log;
  t.rig.app->Shutdown(t.rig.log);
  EXPECT_TRUE(log.contains("[desktop] closing: the chat of \"Alpha\" could not be saved: ")) << log.text();
  EXPECT_TRUE(log.contains(kNoSpace)) << log.text();
  EXPECT_EQ(fileOr(transcriptPath(t.a.Path)), t.savedFile);
}

// A creation that fails on a full disk is taken back whole: not listed (in memory or in
// projects.json), no folder left behind, the active project unchanged. With space back the same
// name gets its plain folder, which shows the first one was removed.
TEST(DiskFull, ACreationThatCannotBeSavedLeavesNothingBehind) {
  for (bool withActive : {false, true}) {
    SCOPED_TRACE(withActive ? "from a project" : "from no project");
    SmallDisk disk;
    if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
    ChatRig rig;
    onDisk(rig, disk);
    rig.start();
    std::string active;
    if (withActive) active = rig.projects().CreateProject("Alpha").value().ID;
    const std::string listed = fileOr(rig.store->Dir() + "/projects.json");
    ASSERT_TRUE(disk.fill());

    auto r = rig.projects().CreateProject("Gamma");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(kNoSpace), std::string::npos) << r.error().message;
    EXPECT_EQ(rig.projects().ListProjects().size(), withActive ? 1u : 0u);
    EXPECT_EQ(NewProjectManager(rig.store)->List().size(), withActive ? 1u : 0u);
    EXPECT_EQ(fileOr(rig.store->Dir() + "/projects.json"), listed);
    EXPECT_FALSE(fs::exists(rig.store->ProjectsBaseDir() + "/gamma")) << "the folder it made is removed";
    EXPECT_EQ(rig.projects().GetActiveProjectID(), active);

    disk.release();
    auto again = rig.projects().CreateProject("Gamma");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Path, rig.store->ProjectsBaseDir() + "/gamma");
    EXPECT_EQ(rig.projects().GetActiveProjectID(), again->ID);
  }
}

// Adding a folder and removing a project that is not the active one change the list only when
// it is saved: on a full disk the list in memory stays what projects.json holds.
TEST(DiskFull, TheProjectListChangesOnlyWhenItIsSaved) {
  SmallDisk disk;
  if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
  TwoProjects t(disk);
  const std::string listed = fileOr(t.rig.store->Dir() + "/projects.json");
  ASSERT_TRUE(util::mkdirAll(disk / "existing"));
  ASSERT_TRUE(disk.fill());

  auto added = t.rig.projects().AddExistingProject("Existing", disk / "existing");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message.find(kNoSpace), std::string::npos) << added.error().message;
  auto removed = t.rig.projects().DeleteProject(t.b.ID);
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find(kNoSpace), std::string::npos) << removed.error().message;
  auto shown = t.rig.projects().ListProjects();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].ID, t.a.ID);
  EXPECT_EQ(shown[1].ID, t.b.ID);
  EXPECT_EQ(fileOr(t.rig.store->Dir() + "/projects.json"), listed);
}

// The settings saved in ui-state.json: a choice that cannot be saved is refused with the reason
// and not made, so the page never shows a choice that reverts at the next start; the file stays
// byte for byte.
TEST(DiskFull, ASettingThatCannotBeSavedIsRefusedAndNotMade) {
  struct Setting {
    const char* method;
    Json arg;
    const char* getter;
    Json kept;  // what the getter answers afterwards
  };
  const Setting settings[] = {
      {"SetLanguage", "pt", "GetLanguage", "en"},
      {"SetShowHiddenFiles", true, "GetShowHiddenFiles", false},
      {"SetCurrentModel", "kordexis-r1", "GetCurrentModel", "kordexis-code"},
  };
  for (const auto& failure : kFailures) {
    for (const auto& s : settings) {
      SCOPED_TRACE(std::string(failure.name) + " disk, " + s.method);
      SmallDisk disk;
      if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
      ChatRig rig;
      onDisk(rig, disk);
      ASSERT_TRUE(rig.store->SaveUIState(UIState{"", "kordexis-code", false, "en"}));
      rig.start();
      platform::CallTable table({rig.app->Binding()});
      const std::string file = rig.store->Dir() + "/ui-state.json";
      const std::string before = fileOr(file);
      ASSERT_TRUE(failure.begin(disk));

      auto r = table.call(s.method, Json::array({s.arg}));
      ASSERT_FALSE(r) << "answered " << r.value();
      EXPECT_NE(r.error().message.find("the setting could not be saved: "), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find(failure.words), std::string::npos) << r.error().message;
      EXPECT_EQ(fileOr(file), before);
      EXPECT_EQ(util::parseJson(table.call(s.getter, Json::array()).value()).value(), s.kept);

      failure.end(disk);
      ASSERT_TRUE(table.call(s.method, Json::array({s.arg})));
      EXPECT_EQ(util::parseJson(table.call(s.getter, Json::array()).value()).value(), s.arg);
      if (std::string(s.method) == "SetLanguage") {
        ASSERT_TRUE(table.call("SetLanguage", Json::array({"en"})));
      }
    }
  }
}

// The file tree on a disk that turned read-only: every change is refused with the system's
// words and the project's own paths (never the descriptors the calls go through), and the files
// stay where they were.
TEST(DiskFull, TheFileTreeOnAReadOnlyDiskSaysWhatItCouldNotChange) {
  SmallDisk disk;
  if (!disk.available()) GTEST_SKIP() << "no tmpfs here: " << disk.reason();
  ChatRig rig;
  onDisk(rig, disk);
  rig.start();
  const Project p = rig.projects().CreateProject("Alpha").value();
  ASSERT_TRUE(util::atomicWrite(p.Path + "/a.txt", "a"));
  ASSERT_TRUE(util::mkdirAll(p.Path + "/docs"));
  ASSERT_TRUE(disk.readOnly(true));
  platform::CallTable table({rig.app->Binding()});
  struct Case {
    const char* method;
    Json args;
    std::string named;  // the path the answer names
  };
  const Case cases[] = {
      {"MoveFile", Json::array({"a.txt", "docs"}), p.Path + "/a.txt"},
      {"DeleteFile", Json::array({"a.txt"}), p.Path + "/a.txt"},
      {"CreateFile", Json::array({"docs/new.txt"}), p.Path + "/docs/new.txt"},
      {"CreateTypedFile", Json::array({"docs/new", "markdown"}), p.Path + "/docs/new.md"},
      {"CreateFolder", Json::array({"docs/sub"}), p.Path + "/docs/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = table.call(c.method, c.args);
    ASSERT_FALSE(r) << "answered " << r.value();
    EXPECT_NE(util::toLower(r.error().message).find(util::toLower(kReadOnly)), std::string::npos)
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.named), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("/proc/"), std::string::npos) << r.error().message;
  }
  ASSERT_TRUE(disk.readOnly(false));
  EXPECT_EQ(fileOr(p.Path + "/a.txt"), "a");
  EXPECT_TRUE(fs::is_empty(p.Path + "/docs"));
}

}  // namespace
}  // namespace solvaren::desktop
