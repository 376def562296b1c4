/*
 * Checks how a compressed archive is unpacked, how the converter binary is found in the result,
 * and how a finished tree takes the place of an old one. The tests build a small archive or tree
 * in a scratch folder, make the runtime call, and then compare the returned value or error text
 * and, where it matters, what is left on disk. Since the scratch folder also holds the target, a
 * listing of the whole folder shows anything that landed beside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/install.h"
#include "support/scratch.h"
#include "support/tarzst.h"

using namespace solvaren;
using solvaren::testing::ScratchDir;
using solvaren::testing::TarEntry;
using solvaren::testing::tarDir;
using solvaren::testing::tarFile;
using solvaren::testing::tarLink;
namespace fs = std::filesystem;

namespace {

// Every entry under root (links not followed), relative to root.
std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  // The iterator does not enter linked folders by default, so a link such as stage/up, which
  // points to ".", counts as one entry and cannot cause an endless walk.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string());
  // Directory order is unspecified; sorting makes the result comparable with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ExtractTarZst, HostileEntriesStayInsideAndHarmlessOnesAreKept) {
  ScratchDir dir;  // dir/stage is the target; anything else appearing in dir escaped
  dir.mkdir("stage");
  dir.write("outside/keep", "k");
  // These three kinds are passed over without failing the call: the unpacking still succeeds, and
  // none of the names appears in the expected tree.
  TarEntry hard{"hard", TarEntry::Hardlink, "", 0644, "program/soffice"};
  TarEntry dev{"dev", TarEntry::CharDevice, "", 0666, ""};
  TarEntry fifo{"fifo", TarEntry::Fifo, "", 0644, ""};
  ASSERT_TRUE(solvaren::testing::writeTarZst(
      dir / "a.tar.zst",
      {tarFile("../evil", "e"), tarFile("a/../../b", "b"), tarFile("/abs/x", "x"),
       tarFile("program/soffice", "#!/bin/sh\n", 04755), tarFile("lib/real", "r"), tarLink("lib/sib", "real"),
       tarLink("out", "../outside"), tarLink("lib/abs", "/etc/passwd"),
       // escapes only once "up" is followed: up/.. is the stage's parent
       tarLink("up", "."), tarLink("esc", "up/.."), tarFile("esc/evil2", "e2"),
       // a later link changes what an earlier one resolves to
       tarLink("late", "d/.."), tarLink("d", "."), tarFile("out/evil3", "e3"), hard, dev, fifo,
       tarFile("sticky", "s", 07777)}));
  auto st = runtime::extractTarZst(util::Context::background(), dir / "a.tar.zst", dir / "stage");
  ASSERT_TRUE(st) << st.error().message;

  // "esc" and "out" were refused as links, so the files below them made plain folders of those names.
  EXPECT_EQ(listTree(dir.path),
            (std::vector<std::string>{"a.tar.zst", "outside", "outside/keep", "stage", "stage/abs", "stage/abs/x",
                                      "stage/d", "stage/esc", "stage/esc/evil2", "stage/lib", "stage/lib/real",
                                      "stage/lib/sib", "stage/out", "stage/out/evil3", "stage/program",
                                      "stage/program/soffice", "stage/sticky", "stage/up"}));
  // When "late" is read, "d" does not exist yet. Once "d" points to ".", d/.. becomes the parent
  // of the stage, so "late" has to go while "d" itself may stay.
  EXPECT_FALSE(fs::is_symlink(dir / "stage/late"));
  // symlink_status does not follow links, so a link to a folder would fail here; only a real
  // folder passes.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "stage/esc")));
  EXPECT_EQ(fs::read_symlink(dir / "stage/lib/sib").string(), "real");
  EXPECT_EQ(dir.read("stage/lib/sib"), "r");
  EXPECT_EQ(dir.mode("stage/program/soffice") & 07000, 0u);
  // The entry asks for 07777. Taking away 0755 leaves 07022, the special bits and write access for
  // group and others, and none of these may be set.
  EXPECT_EQ(dir.mode("stage/sticky") & ~0755u, 0u);
  struct stat s;
  ASSERT_EQ(::stat((dir / "stage/sticky").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07000, 0u);
}

TEST(ExtractTarZst, LimitsAndDamagedArchivesFail) {
  ScratchDir dir;
  dir.mkdir("stage");
  // The limit counts unpacked bytes: 5000 equal bytes compress to far less than 1000, yet the call
  // must fail.
  ASSERT_TRUE(solvaren::testing::writeTarZst(dir / "big.tar.zst", {tarFile("a", std::string(5000, 'a'))}));
  runtime::ExtractLimits small;
  small.maxBytes = 1000;
  auto st = runtime::extractTarZst(util::Context::background(), dir / "big.tar.zst", dir / "stage", small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "archive unpacks to more than 1000 bytes");

  dir.write("junk.tar.zst", "this is not an archive");
  st = runtime::extractTarZst(util::Context::background(), dir / "junk.tar.zst", dir / "stage");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("tar read error: ")) << st.error().message;

  st = runtime::extractTarZst(util::Context::background(), dir / "missing.tar.zst", dir / "stage");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + (dir / "missing.tar.zst") + ": no such file or directory");
}

TEST(ExtractTarZst, AFailurePartWayLeavesNoLinkLeadingOutside) {
  // "late" leads outside only once "d" is made; the unpacking then stops at the size limit.
  ScratchDir dir;
  dir.mkdir("stage");
  // The order matters: both links come before the entry that breaks the limit, so the failure
  // strikes when "d" has already turned "late" into a way out.
  ASSERT_TRUE(solvaren::testing::writeTarZst(
      dir / "a.tar.zst", {tarLink("late", "d/.."), tarLink("d", "."), tarFile("big", std::string(5000, 'a'))}));
  runtime::ExtractLimits small;
  small.maxBytes = 1000;
  auto st = runtime::extractTarZst(util::Context::background(), dir / "a.tar.zst", dir / "stage", small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "archive unpacks to more than 1000 bytes");
  EXPECT_FALSE(fs::is_symlink(dir / "stage/late"));
}

TEST(FindSoffice, AFixedPlaceWinsOverTheWalk) {
  ScratchDir dir;
  dir.write("a/soffice", "walked");
  dir.write("LibreOffice/program/soffice", "fixed");
  auto p = runtime::findSoffice(dir.path);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, dir / "LibreOffice/program/soffice");

  ScratchDir walk;
  // The match in a/ is expected although b/deeper/ was written first, so the order of creation
  // does not decide.
  walk.write("b/deeper/soffice", "2");
  walk.write("a/soffice", "1");
  walk.mkdir("0/soffice");  // a folder of that name is passed over
  p = runtime::findSoffice(walk.path);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, walk / "a/soffice");

  ScratchDir none;
  // The file name must match in full: soffice.bin in a program folder does not count.
  none.write("program/soffice.bin", "");
  p = runtime::findSoffice(none.path);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "soffice binary not found in extracted archive");
}

TEST(ExtractAndInstall, SwapsTheNewTreeInAndLeavesTheOldOneWhenTheConverterIsMissing) {
  ScratchDir dir;
  dir.write("B/old-file", "old");
  // This archive unpacks without error and fails only at the search for the converter, before the
  // old tree in B is touched.
  ASSERT_TRUE(solvaren::testing::writeTarZst(dir / "bad.tar.zst", {tarFile("program/readme", "no converter")}));
  auto p = runtime::ExtractAndInstall(util::Context::background(), dir / "bad.tar.zst", dir / "B");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "soffice binary not found in extracted archive");
  EXPECT_EQ(listTree(dir / "B"), std::vector<std::string>{"old-file"});
  EXPECT_FALSE(dir.exists("B.staging"));

  // The entry is stored as 0644 but must end up as 0755, so installing makes the converter
  // executable whatever the archive says.
  ASSERT_TRUE(solvaren::testing::writeTarZst(dir / "good.tar.zst", {tarFile("opt/libreoffice/program/soffice", "x", 0644)}));
  p = runtime::ExtractAndInstall(util::Context::background(), dir / "good.tar.zst", dir / "B");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, dir / "B/opt/libreoffice/program/soffice");
  EXPECT_EQ(dir.mode("B/opt/libreoffice/program/soffice"), 0755u);
  // The new tree replaces the old one and is not merged into it; the staging and backup folders
  // beside B are gone as well.
  EXPECT_FALSE(dir.exists("B/old-file"));
  EXPECT_FALSE(dir.exists("B.staging"));
  EXPECT_FALSE(dir.exists("B.old"));
}
