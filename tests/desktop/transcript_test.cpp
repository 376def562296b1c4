#include <gtest/gtest.h>
#include <sys/stat.h>

#include "chat_fixture.h"
#include "desktop/transcripts.h"
#include "util/files.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using solvaren::testing::TempDir;

TEST(Transcript, ShutdownKeepsTheLast200EntriesInOrder) {
  ChatRig rig;
  auto p = rig.pm->Create("Long").value();
  rig.pm->SetActive(p.ID);
  rig.start();
  for (int i = 0; i < 250; ++i) rig.app->AppendTranscript(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  EXPECT_EQ(rig.app->GetTranscript().size(), 250u) << "memory is not cut while the program runs";
  rig.app->Shutdown(rig.log);

  auto saved = LoadTranscript(p.Path).value();
  ASSERT_EQ(saved.size(), 200u);
  for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i].Content, "m" + std::to_string(i + 50)) << i;
  EXPECT_EQ(saved[0].Role, "user");

  // Reopened at the next start: the 200 entries.
  rig.pm = NewProjectManager(rig.store);
  rig.makeApp();
  rig.start();
  EXPECT_EQ(rig.app->GetTranscript().size(), 200u);
}

TEST(Transcript, FileFormatModesAndToolResult) {
  TempDir dir;
  TranscriptEntry withTool{"assistant", "done", 42, agent::ToolResultEvent{"Read", true, "text", "", std::chrono::milliseconds(12)}};
  ASSERT_TRUE(SaveTranscript(dir.path(), {{"user", "oi \"x\"", 41, std::nullopt}, withTool}));
  const std::string path = dir / ".solvaren/sessions/desktop-transcript.json";
  EXPECT_EQ(transcriptPath(dir.path()), path);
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

TEST(Transcript, MissingIsEmptyAndBadFilesAreErrors) {
  TempDir dir;
  EXPECT_TRUE(LoadTranscript(dir.path()).value().empty());
  EXPECT_FALSE(util::fileExists(dir / ".solvaren")) << "a load creates nothing";
  ASSERT_TRUE(util::mkdirAll(dir / ".solvaren/sessions"));
  for (const char* bad : {"{broken", "{\"role\":\"user\"}", "[{\"role\": 5}]", "[{\"timestamp\": \"x\"}]"}) {
    ASSERT_TRUE(util::atomicWrite(transcriptPath(dir.path()), bad));
    EXPECT_FALSE(LoadTranscript(dir.path())) << bad;
  }
  ASSERT_TRUE(util::atomicWrite(transcriptPath(dir.path()), "[]"));
  EXPECT_TRUE(LoadTranscript(dir.path()).value().empty());
}

TEST(Transcript, ASaveThatCannotMakeItsFolderFailsAndChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(util::atomicWrite(dir / ".solvaren", "not a folder"));
  EXPECT_FALSE(SaveTranscript(dir.path(), {{"user", "new", 2, std::nullopt}}));
  EXPECT_EQ(util::readFile(dir / ".solvaren").value(), "not a folder");
}

}  // namespace
}  // namespace solvaren::desktop
