/*
 * Checks PersistIfLarge, which returns a tool's output as it came when it has at most 30000 bytes,
 * and otherwise stores it in a file under the given root and returns a preview wrapped in a
 * notice. The file is named from the SHA-256 of the content, which is why repeated and
 * simultaneous stores of one output end at one path. When storing fails, the caller gets the full
 * text and an error instead of a preview. The fixture makes a fresh root folder for each test.
 */
#include "tools/result_store.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "util/crypto.h"
#include "util/files.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;

class ResultStoreTest : public ::testing::Test {
 protected:
  // The random suffix keeps tests that run at the same time, and leftovers of a killed run, out of
  // each other's root; StoresOnlyAboveTheLimit needs a root without .solvaren.
  void SetUp() override {
    root = (fs::temp_directory_path() / ("solvaren-store-" + util::randomHex(6))).string();
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string root;
};

TEST_F(ResultStoreTest, StoresOnlyAboveTheLimit) {
  std::string small(30000, 'a');
  auto kept = PersistIfLarge(small, "Grep", root);
  EXPECT_EQ(kept.text, small);
  EXPECT_FALSE(kept.persisted);
  EXPECT_FALSE(fs::exists(fs::path(root) / ".solvaren"));

  std::string big(30001, 'a');
  auto stored = PersistIfLarge(big, "Grep", root);
  ASSERT_FALSE(stored.error);
  ASSERT_TRUE(stored.persisted);
  std::string path = root + "/.solvaren/tool-results/" + util::sha256Hex(big).substr(0, 16) + ".txt";
  EXPECT_EQ(stored.persisted->Path, path);
  EXPECT_EQ(stored.persisted->OriginalSize, 30001u);
  EXPECT_EQ(stored.persisted->PreviewSize, 30000u);
  EXPECT_EQ(*util::readFile(path), big);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Sizes are in units of 1024 bytes: 30001 / 1024 is 29.298, shown as 29.3KB, and the 30000-byte
  // preview is 29.297, shown as the whole number 29KB.
  EXPECT_EQ(stored.text, "<persisted-output>\n\nOutput too large (29.3KB). Full output saved to: " + path +
                             "\n\nPreview (first 29KB):\n" + std::string(30000, 'a') + "\n</persisted-output>");
}

// The line feed at index 20000 lies past 15000 and inside the 30000-byte window, so the preview
// stops before it with 20000 bytes. The one at index 100 is too early and would waste most of the
// window, so the preview keeps all 30000 bytes.
TEST_F(ResultStoreTest, PreviewCutsAtTheLastLineFeedAfterByteFifteenThousand) {
  std::string late = std::string(20000, 'a') + "\n" + std::string(20000, 'b');
  auto a = PersistIfLarge(late, "Grep", root);
  ASSERT_TRUE(a.persisted);
  EXPECT_EQ(a.persisted->PreviewSize, 20000u);
  EXPECT_TRUE(a.text.ends_with("Preview (first 29KB):\n" + std::string(20000, 'a') + "\n</persisted-output>"));

  std::string early = std::string(100, 'a') + "\n" + std::string(40000, 'b');
  auto b = PersistIfLarge(early, "Grep", root);
  ASSERT_TRUE(b.persisted);
  EXPECT_EQ(b.persisted->PreviewSize, 30000u);
}

TEST_F(ResultStoreTest, SizeLineCountsCharactersOverKilobytes) {
  auto r = PersistIfLarge(std::string(51200, 'k'), "Grep", root);
  EXPECT_NE(r.text.find("Output too large (50.0KB)."), std::string::npos);
}

TEST_F(ResultStoreTest, SameOutputSamePathAndNoTemporaryLeftBehind) {
  std::string big(35000, 'x');
  auto first = PersistIfLarge(big, "Grep", root);
  auto second = PersistIfLarge(big, "Grep", root);
  ASSERT_TRUE(first.persisted && second.persisted);
  EXPECT_EQ(first.persisted->Path, second.persisted->Path);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(fs::path(root) / ".solvaren" / "tool-results")) {
    ++files;
    // A temporary file left beside the result would show up here as another extension, or below as
    // a second entry.
    EXPECT_EQ(e.path().extension(), ".txt");
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(ResultStoreTest, ConcurrentStoresOfTheSameOutputAllSucceed) {
  std::string big(60000, 'c');
  std::vector<PersistOutcome> outcomes(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own element of a vector sized beforehand, so no element moves;
    // closing the block joins the jthreads before the outcomes are read.
    for (auto& o : outcomes) threads.emplace_back([&o, &big, this] { o = PersistIfLarge(big, "Grep", root); });
  }
  for (const auto& o : outcomes) {
    EXPECT_FALSE(o.error) << o.error->message;
    ASSERT_TRUE(o.persisted);
    EXPECT_EQ(*util::readFile(o.persisted->Path), big);
  }
}

TEST_F(ResultStoreTest, WithoutRootUsesTheTemporaryFolder) {
  EXPECT_EQ(resolveResultStoreDir(""), (fs::temp_directory_path() / "solvaren-tool-results").string());
  EXPECT_EQ(resolveResultStoreDir("/p"), "/p/.solvaren/tool-results");
}

TEST_F(ResultStoreTest, FailureReturnsTheOutputUnchangedWithTheError) {
  std::string blocker = root + "/file";
  ASSERT_TRUE(util::atomicWrite(blocker, "x"));
  std::string big(30001, 'e');
  auto r = PersistIfLarge(big, "Grep", blocker);  // a file where the folder should go
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message.starts_with("tool-results dir: ")) << r.error->message;
  EXPECT_EQ(r.text, big);
  EXPECT_FALSE(r.persisted);
}

// A cloned project whose .solvaren (or its tool-results folder) is a link leading elsewhere: the
// output is not stored there, and comes back whole with the reason.
TEST_F(ResultStoreTest, ALinkedStoreFolderIsRefused) {
  for (const std::string linked : {".solvaren", ".solvaren/tool-results"}) {
    SCOPED_TRACE(linked);
    solvaren::testing::ScratchDir project, elsewhere;
    // In the second round this makes a real .solvaren, so the link sits one level lower and both
    // levels are checked.
    fs::create_directories(fs::path(project.path + "/" + linked).parent_path());
    fs::create_symlink(elsewhere.path, project.path + "/" + linked);
    std::string big(30001, 'e');
    auto r = PersistIfLarge(big, "Grep", project.path);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "tool-results dir: " + project.path + "/" + linked + " is a symbolic link");
    EXPECT_EQ(r.text, big);
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
  }
}

}  // namespace
}  // namespace solvaren::tools
