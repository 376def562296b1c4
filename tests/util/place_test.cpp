#include "util/place.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace solvaren::util {
namespace {

namespace fs = std::filesystem;

// w/ is the workspace; out/sub lies outside it; w/lnk leads there, w/dang to a missing file
// outside, w/loop to itself.
class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.dir.mkdir("w/src");
    home.dir.mkdir("out/sub");
    fs::create_directory_symlink("../out/sub", w("lnk"));
    fs::create_symlink(out("created.txt"), w("dang"));
    fs::create_symlink("loop", w("loop"));
    home.dir.write("w/src/a.txt", "a");
    home.dir.write("out/s.txt", "secret");
  }
  std::string w(const std::string& rel = "") const { return home.dir.path + "/w" + (rel.empty() ? "" : "/" + rel); }
  std::string out(const std::string& rel) const { return home.dir.path + "/out/" + rel; }

  testing::ScratchHome home;
};

TEST_F(PlaceTest, PathsResolveAsTheKernelResolvesThem) {
  struct Case {
    std::string path;
    FinalLink final;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"src/a.txt", FinalLink::Follow, w("src/a.txt")},
      {".", FinalLink::Follow, w()},
      {"src/", FinalLink::Follow, w("src")},
      {"lnk/..", FinalLink::Follow, home.dir.path + "/out"},
      {"lnk/../s.txt", FinalLink::Follow, out("s.txt")},
      {w("lnk/../s.txt"), FinalLink::Entry, out("s.txt")},
      {"new/../lnk/x", FinalLink::Follow, out("sub/x")},
      {"lnk", FinalLink::Follow, out("sub")},
      {"lnk/", FinalLink::Entry, w("lnk")},
      {"dang", FinalLink::Follow, out("created.txt")},
      {"dang", FinalLink::Entry, w("dang")},
      {"../out/s.txt", FinalLink::Follow, out("s.txt")},
      {"~/w/src", FinalLink::Follow, w("src")},
  };
  for (const auto& c : cases) {
    auto got = resolvePlace(c.path, w(), c.final);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  EXPECT_EQ(resolvePlace("", w(), FinalLink::Follow).error().message, "path cannot be empty");
  auto loop = resolvePlace("loop/x", w(), FinalLink::Follow);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "resolve " + w("loop/x") + ": too many levels of symbolic links");
}

TEST_F(PlaceTest, OpeningRefusesEveryLinkAndStaysBeneathTheConfinement) {
  auto inside = openPlace(w("src/a.txt"), O_RDONLY);
  ASSERT_TRUE(inside);
  ::close(*inside);
  for (const std::string& p : {w("lnk/x"), w("dang"), w("lnk/../s.txt")}) {
    auto fd = openPlace(p, O_RDONLY);
    EXPECT_FALSE(fd) << p;
    if (fd) ::close(*fd);
  }
  ConfinementScope confined(w());
  EXPECT_EQ(confinementRoot(), w());
  EXPECT_EQ(openPlace(out("s.txt"), O_RDONLY).error(), EXDEV);
  EXPECT_EQ(openPlace(w("../out/s.txt"), O_RDONLY).error(), EXDEV);
  auto again = openPlace(w("src/a.txt"), O_RDONLY);
  ASSERT_TRUE(again);
  ::close(*again);
  std::string leaf;
  auto parent = openParent(w("src/new.txt"), leaf);
  ASSERT_TRUE(parent);
  EXPECT_EQ(leaf, "new.txt");
  ::close(*parent);
  EXPECT_EQ(openParent(w("src/.."), leaf).error(), EINVAL);
}

TEST_F(PlaceTest, FoldersAreMadeStepByStepWithoutFollowingALink) {
  ASSERT_TRUE(makeFolders(w("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(w("a/b/c")));
  EXPECT_EQ(makeFolders(w("lnk/made"), 0755).error(), ELOOP);
  EXPECT_FALSE(fs::exists(out("sub/made")));
  EXPECT_EQ(makeFolders(w("src/a.txt/x"), 0755).error(), ENOTDIR);
}

TEST_F(PlaceTest, TheProgramsSecretsAreNeverOpenedWhateverNamesThem) {
  home.dir.write(".solvaren/config.yaml", "cloud:\n  api_key: K\n");
  home.dir.write(".solvaren/memory.key", "0123456789abcdef0123456789abcdef");
  fs::create_hard_link(home.dir.path + "/.solvaren/config.yaml", w("innocent.txt"));
  for (const std::string& p : {home.dir.path + "/.solvaren/config.yaml", home.dir.path + "/.solvaren/memory.key",
                               home.dir.path + "/w/../.solvaren/config.yaml", w("innocent.txt")}) {
    EXPECT_EQ(openPlace(p, O_RDONLY).error(), EACCES) << p;
  }
  EXPECT_TRUE(isProgramSecretPath(home.dir.path + "/.solvaren/.config.yaml.tmp-ab12"));
  EXPECT_TRUE(isProgramSecretPath(home.dir.path + "/.solvaren/memory.key.tmp-ab12"));
  EXPECT_FALSE(isProgramSecretPath(w("config.yaml")));
}

}  // namespace
}  // namespace solvaren::util
