/*
 * Checks the path guards and the security event log by calling them with fixed texts and comparing
 * the verdict, the rewritten path or the error message. Most of the guard tests need no files,
 * while the rename test works on real ones in a scratch folder. The event test swaps the logger
 * that emitSecurityEvent reaches without being handed one, so it must put the previous logger back
 * before it ends.
 */
#include "tools/guards.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "tools/security_events.h"
#include "util/files.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;

TEST(GuardsTest, NetworkPathsAreRecognisedOnEveryPlatform) {
  // Either slash direction counts, also mixed, and the match may sit in the middle of a command.
  // In "a/b//" nothing follows the two slashes, so no host is named.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"(\\server\share\file)", true},
      {R"(type \\evil.example@ssl\x)", true},
      {"cat //host/share/x", true},
      {"curl https://example.com/a", false},  // the // of a scheme follows a colon
      {R"(/\\host)", true},
      {R"(\\/host)", true},
      {R"(\\10.0.0.1\c$)", true},
      {"//192.168.1.5/share", true},
      {R"(\\[fe80::1]\x)", true},
      {"open davWWWroot please", true},
      {"x@ssl@y", true},
      {"src/main.go", false},
      {"a/b//", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ContainsVulnerableUNCPath(text), want) << text;
}

TEST(GuardsTest, BlockedDevicePaths) {
  // Descriptors 0 to 2 are refused under /dev/fd and under a process folder; descriptor 3 passes
  // in both.
  for (auto p : {"/dev/zero", "/dev/fd/2", "/proc/12/fd/1", "/proc/self/fd/0", "/dev/stdin"}) {
    EXPECT_TRUE(IsBlockedDevicePath(p)) << p;
  }
  for (auto p : {"/proc/12/fd/3", "/dev/fd/3", "/dev/zero/", "/dev/null", "dev/zero"}) {
    EXPECT_FALSE(IsBlockedDevicePath(p)) << p;
  }
}

TEST(GuardsTest, UserFoldersResolveUnderHome) {
  // The folder name must be the whole first segment in its exact case: "downloads" and
  // "MyDocuments" come back unchanged.
  std::string home = util::homeDir();
  EXPECT_EQ(resolvePlatformPath(R"(Downloads\report.txt)"), home + "/Downloads/report.txt");
  EXPECT_EQ(resolvePlatformPath("Music"), home + "/Music");
  EXPECT_EQ(resolvePlatformPath("Documents/notes.md"), home + "/Documents/notes.md");
  EXPECT_EQ(resolvePlatformPath("downloads/x"), "downloads/x");
  EXPECT_EQ(resolvePlatformPath("MyDocuments/x"), "MyDocuments/x");
  EXPECT_EQ(resolvePlatformPath("/abs/Downloads"), "/abs/Downloads");
}

TEST(GuardsTest, ReservedCharactersAndColons) {
  EXPECT_TRUE(validatePlatformPath(R"(C:\work\file.txt)"));
  EXPECT_TRUE(validatePlatformPath("src/main.go"));
  EXPECT_TRUE(validatePlatformPath(":"));
  // The colon after a drive letter is accepted, so C:\work\a:b fails on its second colon.
  auto colon = validatePlatformPath(R"(C:\work\a:b)");
  ASSERT_FALSE(colon);
  EXPECT_EQ(colon.error().message, "invalid ':' in path (Windows)");
  EXPECT_FALSE(validatePlatformPath("dir/a:b"));
  auto q = validatePlatformPath("what?.txt");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "invalid character '?' in path (Windows)");
  // The first offending character is the one reported: '<' at index 1 comes before '|' at index 3.
  EXPECT_EQ(validatePlatformPath("a<b|c").error().message, "invalid character '<' in path (Windows)");
}

TEST(GuardsTest, AtomicRenameNeverLosesTheTarget) {
  solvaren::testing::ScratchDir scratch;
  fs::path dir = scratch.path;
  std::string target = (dir / "t.txt").string();
  ASSERT_TRUE(util::atomicWrite(target, "old"));
  // A failed rename (missing source) leaves the target as it was.
  auto failed = atomicRename((dir / "missing").string(), target);
  EXPECT_FALSE(failed);
  EXPECT_EQ(*util::readFile(target), "old");
  std::string src = (dir / "s.txt").string();
  ASSERT_TRUE(util::atomicWrite(src, "new"));
  EXPECT_TRUE(atomicRename(src, target));
  EXPECT_EQ(*util::readFile(target), "new");
  EXPECT_FALSE(fs::exists(src));
}

TEST(GuardsTest, RetryableRenameErrors) {
  // The decision rests on the message text, since these errors carry nothing else.
  EXPECT_TRUE(isRetryableRenameError(util::Error("rename a b: Permission denied")));
  EXPECT_TRUE(isRetryableRenameError(util::Error("The process cannot access the file because it is being used by another process.")));
  EXPECT_FALSE(isRetryableRenameError(util::Error("no such file or directory")));
}

// Keeps a copy of each event, so the test can inspect them after the logger has been swapped out.
class RecordingLogger : public EventLogger {
 public:
  void LogSecurityEvent(const SecurityEvent& e) override { events.push_back(e); }
  std::vector<SecurityEvent> events;
};

TEST(SecurityEventsTest, EventsCarryTheirCheckIds) {
  auto rec = std::make_shared<RecordingLogger>();
  // The returned logger is kept for the restore below; rec stays alive through the test's own
  // pointer.
  auto previous = setSecurityLogger(rec);
  emitSecurityEvent("unc_path", true);
  emitSecurityEvent("ast_proc_subst", true);
  emitSecurityEvent("made_up", false);
  setSecurityLogger(previous);
  emitSecurityEvent("unc_path", true);  // dropped by the restored logger
  ASSERT_EQ(rec->events.size(), 3u);
  EXPECT_EQ(rec->events[0].CheckID, 3);
  EXPECT_EQ(rec->events[0].ValidatorID, "unc_path");
  EXPECT_EQ(rec->events[1].CheckID, 103);
  // An id without a number is still logged, with CheckID 0.
  EXPECT_EQ(rec->events[2].CheckID, 0);
  EXPECT_FALSE(rec->events[2].Blocked);
  EXPECT_EQ(securityCheckID("comment_desync"), 22);
  EXPECT_EQ(securityCheckID("ast_redirections"), 100);
}

}  // namespace
}  // namespace solvaren::tools
