/*
 * Runs the desktop Store against real files in a temporary folder and checks the bytes it writes
 * as well as the values it reads back. Tests either save through the Store or plant raw text with
 * util::atomicWrite, then look at the loaded value, the file or the captured log. Reading
 * separates three situations: a file that does not exist is empty, damaged content costs a part or
 * the whole depending on the file, and a path that cannot be read is an error. Saving keeps
 * unreadable content under another name, renames the new file into place and must not lose
 * concurrent changes.
 */
#include "desktop/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "test_home.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::modeOf;
using solvaren::testing::TempDir;

// An unreadable file becomes the text "<missing>", so a comparison fails with a clear message
// instead of the test touching an empty result.
std::string read(const std::string& p) { return util::readFile(p).value_or("<missing>"); }

TEST(Store, NothingExistsYet) {
  TempDir t;
  Store s(t / ".solvaren-desktop");
  EXPECT_TRUE(s.Load().value().empty());
  // Empty fields are left out of the JSON, so "{}" shows in one comparison that each field has its
  // default.
  EXPECT_EQ(toJson(s.LoadUIState().value()).dump(), "{}");
  EXPECT_EQ(s.LoadUserInfo().value().Name, "");
  EXPECT_TRUE(s.LoadDisabledSkills().value().empty());
  EXPECT_TRUE(s.LoadDisabledPlugins().value().empty());
  // The file lists disabled plugins, not enabled ones, so without it any name counts as enabled.
  EXPECT_TRUE(s.IsPluginEnabled("advanced-preview"));
  // This has to follow the loads, since a folder created by one of them would only show up now.
  EXPECT_FALSE(std::filesystem::exists(t / ".solvaren-desktop")) << "loads never create anything";
  EXPECT_EQ(s.ProjectsBaseDir(), t / ".solvaren-desktop/projects");
}

TEST(Store, ProjectsRoundTripInTheFileFormat) {
  TempDir t;
  Store s(t / "d");
  // The pair differs on purpose: the first was never opened and has no workspace, the second sets
  // both fields and has a non-ASCII name.
  std::vector<Project> ps{{"id-1", "Alpha", "/w/alpha", 1700000000, 0, false},
                          {"id-2", "Beta ü", "/w/beta", 1700000001, 1700000100, true}};
  ASSERT_TRUE(s.Save(ps));
  // A last_opened_at of 0 is left out, but a false has_workspace is still written. The ü stays as
  // UTF-8 rather than an escape, and no newline follows the closing bracket.
  EXPECT_EQ(read(t / "d/projects.json"),
            "[\n"
            "  {\n    \"id\": \"id-1\",\n    \"name\": \"Alpha\",\n    \"path\": \"/w/alpha\",\n"
            "    \"created_at\": 1700000000,\n    \"has_workspace\": false\n  },\n"
            "  {\n    \"id\": \"id-2\",\n    \"name\": \"Beta ü\",\n    \"path\": \"/w/beta\",\n"
            "    \"created_at\": 1700000001,\n    \"last_opened_at\": 1700000100,\n    \"has_workspace\": true\n  }\n"
            "]");
  EXPECT_EQ(modeOf(t / "d/projects.json"), 0644u);
  // The folder "d" did not exist before Save, so this is the mode Save created it with.
  EXPECT_EQ(modeOf(t / "d"), 0755u);
  auto back = s.Load().value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Name, "Beta ü");
  EXPECT_EQ(back[1].LastOpenedAt, 1700000100);
  EXPECT_TRUE(back[1].HasWorkspace);
  // The member left out of the file comes back as 0, so omitting it loses nothing.
  EXPECT_EQ(back[0].LastOpenedAt, 0);
  // An empty list is written as an empty array; the file is neither removed nor filled with null.
  ASSERT_TRUE(s.Save({}));
  EXPECT_EQ(read(t / "d/projects.json"), "[]");
}

TEST(Store, BadFilesAreReportedOrReadAsEmptyPerFile) {
  TempDir t;
  Store s(t.path());
  for (const char* f : {kProjectsFile, kUIStateFile, kUserInfoFile, kDisabledPluginsFile})
    ASSERT_TRUE(util::atomicWrite(t / f, "{not json"));
  // The capture must exist before the first load, because the log lines are written while loading.
  util::LogCapture log;
  EXPECT_FALSE(s.Load().has_value()) << "a broken project list is an error, never an empty list";
  EXPECT_TRUE(log.contains("[desktop] projects.json cannot be read: ")) << log.text();
  // The same damage that fails Load gives default UI state here, yet it is still logged.
  EXPECT_EQ(toJson(s.LoadUIState().value()).dump(), "{}");
  EXPECT_TRUE(log.contains("[desktop] ui-state.json cannot be read: ")) << log.text();
  EXPECT_EQ(s.LoadUserInfo().value().Role, "");
  // An unparsable list disables nothing, just like an absent one.
  EXPECT_TRUE(s.IsPluginEnabled("advanced-preview"));

  // Valid JSON of the wrong kind as a whole.
  ASSERT_TRUE(util::atomicWrite(t / kProjectsFile, R"({"id": "x"})"));
  // An object where the array belongs is an error, while the null planted next reads as an empty
  // list.
  EXPECT_FALSE(s.Load().has_value());
  ASSERT_TRUE(util::atomicWrite(t / kProjectsFile, "null"));
  EXPECT_TRUE(s.Load().value().empty());
  ASSERT_TRUE(util::atomicWrite(t / kUIStateFile, "[1]"));
  EXPECT_EQ(toJson(s.LoadUIState().value()).dump(), "{}");
}

// One entry or member that cannot be read costs that part only, with a log line naming where it
// is and why.
TEST(Store, PartsThatCannotBeReadAreSkippedWithALogLine) {
  TempDir t;
  Store s(t.path());
  util::LogCapture log;
  // Positions 1 and 2 are bad. Project "b" is dropped whole although only created_at fails to
  // decode, so positions 0 and 3 of the file become elements 0 and 1 of the result.
  ASSERT_TRUE(util::atomicWrite(t / kProjectsFile, R"([{"id":"a","name":"Alpha","path":"/a","created_at":1},
    {"id":"b","name":"Beta","path":"/b","created_at":"yesterday"},
    7,
    {"id":"c","name":"Gamma","path":"/c","created_at":3,"has_workspace":true}])"));
  auto ps = s.Load();
  ASSERT_TRUE(ps.has_value()) << ps.error().message;
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[0].ID, "a");
  EXPECT_EQ((*ps)[1].ID, "c");
  EXPECT_TRUE((*ps)[1].HasWorkspace);
  // The logged index counts from zero in the file, not in the shortened result.
  EXPECT_TRUE(log.contains(
      "[desktop] projects.json: skipped entry at index 1: cannot decode created_at: want integer, got string"))
      << log.text();
  EXPECT_TRUE(log.contains("[desktop] projects.json: skipped entry at index 2: cannot decode project: want object, got number"))
      << log.text();

  // UI state is decoded member by member: the two wrongly typed members keep their defaults and
  // selected_model still arrives, unlike a project, which is dropped whole.
  ASSERT_TRUE(util::atomicWrite(t / kUIStateFile, R"({"language": 5, "selected_model": "kordexis", "show_hidden_files": "yes"})"));
  auto u = s.LoadUIState().value();
  EXPECT_EQ(u.SelectedModel, "kordexis");
  EXPECT_EQ(u.Language, "");
  EXPECT_FALSE(u.ShowHiddenFiles);
  EXPECT_TRUE(log.contains("[desktop] ui-state.json: skipped member language: cannot decode language: want string, got number"))
      << log.text();

  ASSERT_TRUE(util::atomicWrite(t / kUserInfoFile, R"({"name": ["A"], "role": "dev"})"));
  EXPECT_EQ(s.LoadUserInfo().value().Role, "dev");
  EXPECT_TRUE(log.contains("[desktop] user-info.json: skipped member name: ")) << log.text();

  // Only the number is dropped from a list of strings; the remaining names keep their order.
  ASSERT_TRUE(util::atomicWrite(t / kDisabledPluginsFile, R"(["cad-viewer", 3, "advanced-preview"])"));
  EXPECT_EQ(s.LoadDisabledPlugins().value(), (std::vector<std::string>{"cad-viewer", "advanced-preview"}));
  EXPECT_TRUE(log.contains("[desktop] disabled-plugins.json: skipped entry at index 1: want string, got number")) << log.text();
}

// The files other than the replaced one in the folder, each with its content.
std::map<std::string, std::string> keptAside(const std::string& dir, const std::string& file) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Searching from position 0 makes rfind a prefix test. What follows the prefix is left open,
    // so a copy with a longer name, made to avoid a clash, is found too.
    if (name.rfind(file + ".unreadable-", 0) == 0) out[name] = read(e.path().string());
  }
  return out;
}

// Before a store file is replaced, a present one that does not read back whole is kept, byte for
// byte, under a time-stamped name; a file that reads back whole is simply replaced.
TEST(Store, AFileThatDoesNotReadBackWholeIsKeptBeforeItIsReplaced) {
  // The save is a function, so each row can go through a different Store method while the checks
  // below stay the same.
  struct Case {
    const char* file;
    std::string content;
    std::function<util::Status(Store&)> save;
  };
  // Rows cover broken JSON, valid JSON of the wrong kind and files where one part fails. In the
  // last, ["a", {}] loads as just "a", but a copy is still due because saving would drop the {}.
  const std::vector<Case> cases{
      {kProjectsFile, "{not json", [](Store& s) { return s.Save({{"n", "New", "/n", 1, 0, false}}); }},
      {kProjectsFile, R"([{"id":"a","created_at":"x"}])", [](Store& s) { return s.Save({}); }},
      {kProjectsFile, R"({"projects": []})", [](Store& s) { return s.Save({}); }},
      {kUIStateFile, "{broken", [](Store& s) { return s.UpdateUIState([](UIState& u) { u.Language = "pt"; }); }},
      {kUIStateFile, R"({"language": 5})", [](Store& s) { return s.SaveUIState(UIState{}); }},
      {kUserInfoFile, "nope", [](Store& s) { return s.SaveUserInfo({"A", "B", "C"}); }},
      {kDisabledSkillsFile, R"(["a", {}])", [](Store& s) { return s.SaveDisabledSkills({"a"}); }},
  };
  for (const auto& c : cases) {
    // A new folder for each row lets the count of kept files be exactly one.
    TempDir t;
    Store s(t.path());
    ASSERT_TRUE(util::atomicWrite(t / c.file, c.content));
    util::LogCapture log;
    ASSERT_TRUE(c.save(s)) << c.file << " " << c.content;
    auto kept = keptAside(t.path(), c.file);
    ASSERT_EQ(kept.size(), 1u) << c.file << " " << c.content;
    EXPECT_EQ(kept.begin()->second, c.content);
    // The stamp is eight digits, a dash and six digits. A first copy carries no further suffix.
    EXPECT_TRUE(std::regex_match(kept.begin()->first,
                                 std::regex(std::string(c.file) + R"(\.unreadable-\d{8}-\d{6})")))
        << kept.begin()->first;
    EXPECT_TRUE(log.contains("[desktop] " + (t / c.file) + " cannot be read whole (")) << log.text();
    EXPECT_TRUE(log.contains("; kept as " + (t / kept.begin()->first))) << log.text();
    EXPECT_NE(read(t / c.file), c.content) << "the new file is in place";
  }

  // A whole file is replaced without a copy, and a second unreadable file in the same second
  // gets a name of its own.
  TempDir t;
  Store s(t.path());
  ASSERT_TRUE(s.Save({{"a", "A", "/a", 1, 0, false}}));
  // The file being replaced here came from Save and reads back whole, so no copy may appear.
  ASSERT_TRUE(s.Save({}));
  EXPECT_TRUE(keptAside(t.path(), kProjectsFile).empty());
  ASSERT_TRUE(util::atomicWrite(t / kProjectsFile, "first"));
  ASSERT_TRUE(s.Save({}));
  ASSERT_TRUE(util::atomicWrite(t / kProjectsFile, "second"));
  ASSERT_TRUE(s.Save({}));
  auto kept = keptAside(t.path(), kProjectsFile);
  // Only contents are compared, since the name chosen on a clash is not fixed here. If both copies
  // shared a name, the set would hold one element instead of two.
  std::set<std::string> contents;
  for (auto& [name, content] : kept) contents.insert(content);
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"})) << "nothing overwritten";
}

TEST(Store, ReadErrorsOtherThanMissingAreErrors) {
  TempDir t;
  Store s(t.path());
  // A directory in the file's place makes reading fail for a reason other than absence, and does
  // so even for root, whom permission bits would not stop.
  for (const char* f : {kProjectsFile, kUIStateFile, kUserInfoFile, kDisabledSkillsFile})
    std::filesystem::create_directories(t / f);
  EXPECT_FALSE(s.Load().has_value());
  EXPECT_FALSE(s.LoadUIState().has_value());
  EXPECT_FALSE(s.LoadUserInfo().has_value());
  EXPECT_FALSE(s.LoadDisabledSkills().has_value());
  // The update changes one field of the loaded state, so going on after a failed load would
  // replace the other fields with defaults.
  EXPECT_FALSE(s.UpdateUIState([](UIState& u) { u.Language = "pt"; }).has_value())
      << "a state that cannot be read is not overwritten";
  EXPECT_TRUE(std::filesystem::is_directory(t / kUIStateFile));
}

TEST(Store, UIStateLeavesOutEmptyFields) {
  TempDir t;
  Store s(t.path());
  ASSERT_TRUE(s.SaveUIState(UIState{}));
  EXPECT_EQ(read(t / kUIStateFile), "{}");
  // The values are positional, in the order of the members in the expected text below.
  ASSERT_TRUE(s.SaveUIState(UIState{"p1", "kordexis-r1", true, "pt"}));
  EXPECT_EQ(read(t / kUIStateFile),
            "{\n  \"active_project_id\": \"p1\",\n  \"selected_model\": \"kordexis-r1\",\n"
            "  \"show_hidden_files\": true,\n  \"language\": \"pt\"\n}");
  auto u = s.LoadUIState().value();
  EXPECT_EQ(u.ActiveProjectID, "p1");
  EXPECT_TRUE(u.ShowHiddenFiles);
}

TEST(Store, ListsAndUserInfo) {
  TempDir t;
  Store s(t.path());
  ASSERT_TRUE(s.SaveUserInfo({"Ana", "ACME", "dev"}));
  EXPECT_EQ(read(t / kUserInfoFile), "{\n  \"name\": \"Ana\",\n  \"organization\": \"ACME\",\n  \"role\": \"dev\"\n}");
  EXPECT_EQ(s.LoadUserInfo().value().Role, "dev");
  ASSERT_TRUE(s.SaveDisabledSkills({"a", "b"}));
  EXPECT_EQ(read(t / kDisabledSkillsFile), "[\n  \"a\",\n  \"b\"\n]");
  EXPECT_EQ(s.LoadDisabledSkills().value(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.SaveDisabledPlugins({"mermaid-diagrams", "advanced-preview"}));
  // The answer follows the list just saved; "cad-viewer" is not in it and stays enabled.
  EXPECT_FALSE(s.IsPluginEnabled("advanced-preview"));
  EXPECT_TRUE(s.IsPluginEnabled("cad-viewer"));
}

// A save replaces the file by renaming a finished copy over it: a reader (or a crash) never
// sees a truncated projects.json that a later save would make permanent.
TEST(Store, SavesReplaceFilesWhole) {
  TempDir t;
  Store s(t.path());
  ASSERT_TRUE(s.Save({{"id-1", "Alpha", "/a", 1, 0, false}}));
  // The hard link is a second name for the first file's data. A rename over projects.json leaves
  // that data alone, while writing in place would change what the link shows.
  ASSERT_EQ(::link((t / kProjectsFile).c_str(), (t / "old-link").c_str()), 0);
  std::string before = read(t / "old-link");
  ASSERT_TRUE(s.Save({{"id-2", "Beta", "/b", 2, 0, false}}));
  EXPECT_EQ(read(t / "old-link"), before) << "the old file was rewritten in place";
  EXPECT_NE(read(t / kProjectsFile), before);
  // Anything else in the folder would be a leftover temporary file or a needless copy of a file
  // that was whole.
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    EXPECT_TRUE(e.path().filename() == kProjectsFile || e.path().filename() == "old-link") << e.path();
}

TEST(Store, ConcurrentFieldChangesAreAllKept) {
  TempDir t;
  Store s(t.path());
  // Eight rounds of four threads give 32 updates, each changing one field. If loading and saving
  // were not one step, a thread could write back an old value of a field another had just set.
  std::vector<std::jthread> ts;
  for (int round = 0; round < 8; ++round) {
    // The round number is captured by value because the loop changes it while the thread may still
    // be running.
    ts.emplace_back([&, round] { (void)s.UpdateUIState([&](UIState& u) { u.ActiveProjectID = "p" + std::to_string(round); }); });
    ts.emplace_back([&] { (void)s.UpdateUIState([](UIState& u) { u.SelectedModel = "kordexis-code"; }); });
    ts.emplace_back([&] { (void)s.UpdateUIState([](UIState& u) { u.ShowHiddenFiles = true; }); });
    ts.emplace_back([&] { (void)s.UpdateUIState([](UIState& u) { u.Language = "pt"; }); });
  }
  // Destroying a jthread joins it, so the load below runs after the last update.
  ts.clear();
  auto u = s.LoadUIState().value();
  // Which of p0 to p7 is written last depends on scheduling, so only a non-empty value can be
  // expected.
  EXPECT_FALSE(u.ActiveProjectID.empty());
  EXPECT_EQ(u.SelectedModel, "kordexis-code");
  EXPECT_TRUE(u.ShowHiddenFiles);
  EXPECT_EQ(u.Language, "pt");
}

}  // namespace
}  // namespace solvaren::desktop
