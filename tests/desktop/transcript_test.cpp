/*
 * Checks how a chat transcript reaches the disk and comes back. SaveTranscript and LoadTranscript
 * are called directly on a scratch folder, while two tests go through a ChatRig, where shutting
 * down or selecting another project does the saving. Tests for damaged files write raw text at
 * transcriptPath first, then look at what the loader returns and logs and at what a later save
 * does with the old file. Each test builds its own folder or rig, so none depends on another's
 * files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "chat_fixture.h"
#include "desktop/transcripts.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using solvaren::testing::TempDir;

TEST(Transcript, ShutdownKeepsTheLast200EntriesInOrder) {
  ChatRig rig;
  auto p = rig.pm->Create("Long").value();
  // The project is active before the program starts, so the entries appended below belong to it
  // and are found again under p.Path.
  ASSERT_TRUE(rig.pm->SetActive(p.ID));
  rig.start();
  for (int i = 0; i < 250; ++i) rig.transcript().AppendTranscript(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  EXPECT_EQ(rig.transcript().GetTranscript().size(), 250u) << "memory is not cut while the program runs";
  rig.app->Shutdown(rig.log);

  auto saved = LoadTranscript(p.Path).value();
  ASSERT_EQ(saved.size(), 200u);
  // Of m0 to m249 the last 200 are m50 to m249, so saved[0] is m50 and saved[199] is m249.
  for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i].Content, "m" + std::to_string(i + 50)) << i;
  // Even numbers were appended as "user" and 50 is even; a cut that is off by one would begin with
  // an assistant entry.
  EXPECT_EQ(saved[0].Role, "user");

  // Reopened at the next start: the 200 entries.
  rig.pm = NewProjectManager(rig.store);
  // Manager and app are both replaced, so the count below comes from the file; 250 would mean the
  // first app's memory was still in use.
  rig.makeApp();
  rig.start();
  EXPECT_EQ(rig.transcript().GetTranscript().size(), 200u);
}

TEST(Transcript, FileFormatModesAndToolResult) {
  TempDir dir;
  TranscriptEntry withTool{"assistant", "done", 42, agent::ToolResultEvent{"Read", true, "text", "", std::chrono::milliseconds(12)}};
  ASSERT_TRUE(SaveTranscript(dir.path(), {{"user", "oi \"x\"", 41, std::nullopt}, withTool}));
  const std::string path = dir / ".solvaren/sessions/desktop-transcript.json";
  EXPECT_EQ(transcriptPath(dir.path()), path);
  // The text is compared byte for byte: two-space indent, fixed key order, no line feed at the
  // end. An entry without a tool result leaves the key out instead of writing null.
  EXPECT_EQ(util::readFile(path).value(),
            "[\n"
            "  {\n"
            "    \"role\": \"user\",\n"
            "    \"content\": \"oi \\\"x\\\"\",\n"
            "    \"timestamp\": 41\n"
            "  },\n"
            "  {\n"
            "    \"role\": \"assistant\",\n"
            "    \"content\": \"done\",\n"
            "    \"timestamp\": 42,\n"
            "    \"tool_result\": {\n"
            "      \"name\": \"Read\",\n"
            "      \"success\": true,\n"
            "      \"output\": \"text\",\n"
            "      \"error\": \"\",\n"
            "      \"duration_ms\": 12\n"
            "    }\n"
            "  }\n"
            "]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / ".solvaren/sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto back = LoadTranscript(dir.path()).value();
  ASSERT_EQ(back.size(), 2u);
  ASSERT_TRUE(back[1].ToolResult);
  EXPECT_EQ(back[1].ToolResult->ToolName, "Read");
  EXPECT_EQ(back[1].ToolResult->Duration, std::chrono::milliseconds(12));
  EXPECT_FALSE(back[0].ToolResult);
}

TEST(Transcript, MissingIsEmptyAndUnreadableFilesAreErrors) {
  TempDir dir;
  // A project without a transcript gives a value, the empty list, and not an error.
  EXPECT_TRUE(LoadTranscript(dir.path()).value().empty());
  EXPECT_FALSE(util::fileExists(dir / ".solvaren")) << "a load creates nothing";
  ASSERT_TRUE(util::mkdirAll(dir / ".solvaren/sessions"));
  util::LogCapture log;
  // The first text is not JSON; the second is sound JSON but an object where an array is wanted.
  // Both fail the whole load, unlike a single bad entry inside an array.
  for (const char* bad : {"{broken", "{\"role\":\"user\"}"}) {
    ASSERT_TRUE(util::atomicWrite(transcriptPath(dir.path()), bad));
    EXPECT_FALSE(LoadTranscript(dir.path())) << bad;
  }
  EXPECT_TRUE(log.contains("[desktop] " + transcriptPath(dir.path()) + " cannot be read: cannot decode transcript: want array, got object"))
      << log.text();
  ASSERT_TRUE(util::atomicWrite(transcriptPath(dir.path()), "[]"));
  EXPECT_TRUE(LoadTranscript(dir.path()).value().empty());
}

// One entry that cannot be read costs that entry only; the next save keeps the file it replaces.
TEST(Transcript, AnEntryThatCannotBeReadIsSkippedAndTheFileKeptAtTheNextSave) {
  TempDir dir;
  ASSERT_TRUE(util::mkdirAll(dir / ".solvaren/sessions"));
  const std::string path = transcriptPath(dir.path());
  // Entries 1 and 2 each have one field of the wrong type, between two sound ones. The timestamp
  // "3" is not converted to a number, although its text would allow it.
  const std::string stored = R"([{"role":"user","content":"one","timestamp":1},
    {"role":5,"content":"two","timestamp":2},
    {"role":"assistant","content":"three","timestamp":"3"},
    {"role":"assistant","content":"four","timestamp":4}])";
  ASSERT_TRUE(util::atomicWrite(path, stored));
  util::LogCapture log;
  auto entries = LoadTranscript(dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Content, "one");
  EXPECT_EQ((*entries)[1].Content, "four");
  // The index counts from 0 in the stored array, so skipped entries keep the position they have in
  // the file.
  EXPECT_TRUE(log.contains("[desktop] " + path + ": skipped entry at index 1: cannot decode role: want string, got number"))
      << log.text();
  EXPECT_TRUE(log.contains("[desktop] " + path + ": skipped entry at index 2: cannot decode timestamp: want integer, got string"))
      << log.text();

  ASSERT_TRUE(SaveTranscript(dir.path(), *entries));
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir / ".solvaren/sessions")) {
    std::string name = e.path().filename().string();
    // rfind with position 0 tests for a prefix; what follows "unreadable-" is left open here.
    if (name.rfind(std::string(kTranscriptFile) + ".unreadable-", 0) == 0) kept.push_back(e.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The kept copy is the old file unchanged, with the two entries that the new file lacks.
  EXPECT_EQ(util::readFile(kept[0]).value(), stored);
  EXPECT_EQ(LoadTranscript(dir.path()).value().size(), 2u);
}

// Selecting a project whose transcript cannot be read shows an empty chat; leaving it again must
// not put an empty file where the old one was. Nothing said there: the file stays as it is. A
// message said there: the old file is kept aside before the new one is written.
TEST(Transcript, LeavingAProjectWhoseTranscriptCannotBeReadKeepsTheFile) {
  ChatRig rig;
  rig.start();
  auto a = rig.pm->Create("Alpha").value();
  auto b = rig.pm->Create("Beta").value();
  // The text breaks off inside the first object, so no entry can be recovered from it.
  const std::string broken = "[{\"role\":\"user\",\"content\":\"hi\"";
  ASSERT_TRUE(util::mkdirAll(a.Path + "/.solvaren/sessions"));
  ASSERT_TRUE(util::atomicWrite(transcriptPath(a.Path), broken));
  ASSERT_TRUE(rig.projects().SelectProject(a.ID));
  EXPECT_TRUE(rig.transcript().GetTranscript().empty());
  ASSERT_TRUE(rig.projects().SelectProject(b.ID));
  EXPECT_EQ(util::readFile(transcriptPath(a.Path)).value(), broken);

  // Selecting Alpha again meets the same broken file; this time the appended message gives the
  // leaving something to save.
  ASSERT_TRUE(rig.projects().SelectProject(a.ID));
  rig.transcript().AppendTranscript("user", "said in alpha");
  ASSERT_TRUE(rig.projects().SelectProject(b.ID));
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(a.Path + "/.solvaren/sessions")) {
    if (e.path().filename().string().rfind(std::string(kTranscriptFile) + ".unreadable-", 0) == 0) {
      EXPECT_EQ(util::readFile(e.path().string()).value(), broken);
      ++kept;
    }
  }
  // One copy over both visits: the first leaving had nothing to write and so set nothing aside.
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(LoadTranscript(a.Path).value().at(0).Content, "said in alpha");
}

TEST(Transcript, ASaveThatCannotMakeItsFolderFailsAndChangesNothing) {
  TempDir dir;
  // A plain file stands where the folder has to go, so creating the folder fails whatever rights
  // the test runs with.
  ASSERT_TRUE(util::atomicWrite(dir / ".solvaren", "not a folder"));
  EXPECT_FALSE(SaveTranscript(dir.path(), {{"user", "new", 2, std::nullopt}}));
  EXPECT_EQ(util::readFile(dir / ".solvaren").value(), "not a folder");
}

// A cloned project whose .solvaren or sessions folder, or the transcript itself, is a link to a
// place elsewhere: nothing is read from there or written there.
TEST(Transcript, LinksOnTheWayAreNeitherReadNorWrittenThrough) {
  for (const std::string linked : {".solvaren", ".solvaren/sessions", ".solvaren/sessions/desktop-transcript.json"}) {
    SCOPED_TRACE(linked);
    TempDir dir, elsewhere;
    const std::string theirs = R"([{"role":"user","content":"from elsewhere","timestamp":1}])";
    const bool file = linked.ends_with(".json");
    // A readable transcript waits behind each of the three links: under sessions/ for the two
    // folder links, at the top for the file link. A failed load therefore comes from the link and
    // not from a missing file.
    ASSERT_TRUE(util::mkdirAll(elsewhere / "sessions"));
    ASSERT_TRUE(util::atomicWrite(elsewhere / "sessions/desktop-transcript.json", theirs));
    ASSERT_TRUE(util::atomicWrite(elsewhere / "desktop-transcript.json", theirs));
    // Makes just the folders above the link; for ".solvaren" that is the scratch folder itself,
    // which exists already.
    std::filesystem::create_directories(std::filesystem::path(dir / linked).parent_path());
    std::string target = file ? elsewhere / "desktop-transcript.json"
                              : (linked == ".solvaren" ? elsewhere.path() : elsewhere / "sessions");
    std::filesystem::create_symlink(target, dir / linked);

    EXPECT_FALSE(LoadTranscript(dir.path()));
    (void)SaveTranscript(dir.path(), {{"user", "new", 2, std::nullopt}});
    // The save's own answer is not checked; what counts is that both files elsewhere keep their
    // text.
    EXPECT_EQ(util::readFile(elsewhere / "sessions/desktop-transcript.json").value(), theirs);
    EXPECT_EQ(util::readFile(elsewhere / "desktop-transcript.json").value(), theirs);
  }
}

}  // namespace
}  // namespace solvaren::desktop
