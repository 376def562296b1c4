/*
 * Drives a cache that keeps template bytes in files named by a content hash, with an index.json
 * that maps each template name to its version, hash and file name. Put stores the bytes and the
 * index entry; Has and GetPath answer yes only when the entry is valid and its content file is
 * really there. The tests check those answers against the folder on disk, which they also read and
 * damage directly. Broken indexes, planted links, parallel writers and a blocked folder are each
 * set up by hand before the cache is asked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "skills/template_cache.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::skills {
namespace {

using testing::ScratchDir;

// The name the cache gives the bytes "abc" when the caller supplies no usable hash.
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The member order matters: dir and cache are both built from project.path, so project must be
// declared first. Each test gets a fresh fixture and so starts with an empty project.
struct CacheFixture : ::testing::Test {
  ScratchDir project;
  std::string dir = project.path + "/.solvaren/cache/templates";
  TemplateCache cache{project.path, ".solvaren/cache/templates"};
  // Reads the file itself rather than asking the cache, so it needs an index that exists and
  // parses.
  util::Json index() const { return util::parseJson(project.read(".solvaren/cache/templates/index.json")).value(); }
  // Directory iteration has no fixed order; sorting lets the tests compare whole lists. The folder
  // must exist, or the iterator throws.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CacheFixture, PutStoresByContentAndSharesEqualBytes) {
  ASSERT_TRUE(cache.Put("t", "1", "", "deck.pptx", "abc"));
  EXPECT_EQ(project.read(".solvaren/cache/templates/" + kAbcHash + ".bin"), "abc");
  EXPECT_EQ(index(), util::parseJson(R"({"t":{"version":"1","content_hash":")" + kAbcHash +
                                     R"(","template_file":"deck.pptx"}})")
                         .value());
  EXPECT_EQ(project.mode(".solvaren/cache/templates/index.json"), 0644u);
  EXPECT_EQ(*cache.GetPath("t"), dir + "/" + kAbcHash + ".bin");
  EXPECT_TRUE(cache.Has("t", "1"));
  // An empty version matches whatever version is stored, while "2" below is refused because the
  // entry holds "1".
  EXPECT_TRUE(cache.Has("t", ""));
  EXPECT_FALSE(cache.Has("t", "2"));
  EXPECT_FALSE(cache.Has("other", ""));

  ASSERT_TRUE(cache.Put("second", "7", "", "b.pptx", "abc"));
  EXPECT_EQ(*cache.GetPath("second"), *cache.GetPath("t"));
  // Two names with equal bytes share one content file. The exact list also shows that Put leaves
  // no temporary or lock file in this folder.
  EXPECT_EQ(files(), (std::vector<std::string>{kAbcHash + ".bin", "index.json"}));
  // The index is written indented by two blanks.
  EXPECT_NE(project.read(".solvaren/cache/templates/index.json").find("\n  \"second\": {\n    \"version\": \"7\","),
            std::string::npos);
}

TEST_F(CacheFixture, MissingContentAndUnknownNames) {
  ASSERT_TRUE(cache.Put("t", "1", "", "deck.pptx", "abc"));
  // The index entry stays behind, so GetPath reports a missing file here, unlike the unknown name
  // below.
  std::filesystem::remove(dir + "/" + kAbcHash + ".bin");
  EXPECT_FALSE(cache.Has("t", "1"));
  EXPECT_EQ(cache.GetPath("t").error().message, "cached file missing: " + dir + "/" + kAbcHash + ".bin");
  EXPECT_EQ(cache.GetPath("nope").error().message, "template 'nope' not in cache");
}

// A hash the caller supplies becomes a file name only when it is hexadecimal.
TEST_F(CacheFixture, SuppliedHashIsUsedOnlyWhenHexadecimal) {
  // Used as given, "../x" would land one folder up as cache/x.bin. Put still succeeds, but falls
  // back to the hash of the bytes.
  ASSERT_TRUE(cache.Put("bad", "1", "../x", "a.pptx", "abc"));
  EXPECT_EQ(*cache.GetPath("bad"), dir + "/" + kAbcHash + ".bin");
  EXPECT_FALSE(std::filesystem::exists(project.path + "/.solvaren/cache/x.bin"));
  ASSERT_TRUE(cache.Put("slash", "1", "ab/cd", "a.pptx", "abc"));
  EXPECT_EQ(*cache.GetPath("slash"), dir + "/" + kAbcHash + ".bin");
  // "00ff" is hexadecimal, so it is taken as it stands, though it is far shorter than a computed
  // hash.
  ASSERT_TRUE(cache.Put("given", "1", "00ff", "a.pptx", "other bytes"));
  EXPECT_EQ(*cache.GetPath("given"), dir + "/00ff.bin");
  EXPECT_EQ(project.read(".solvaren/cache/templates/00ff.bin"), "other bytes");
}

TEST_F(CacheFixture, ForgedAndCorruptIndexes) {
  project.write(".solvaren/cache/templates/index.json",
                R"({"evil":{"version":"1","content_hash":"../../etc/passwd","template_file":"x"},)"
                R"("fine":{"version":"1","content_hash":")" + kAbcHash + R"(","template_file":"f"},"odd":3})");
  project.write(".solvaren/cache/templates/" + kAbcHash + ".bin", "abc");
  // The entry is dropped for its hash, so GetPath says "not in cache" instead of reporting a
  // missing file. Neither it nor the non-object "odd" spoils "fine".
  EXPECT_FALSE(cache.Has("evil", ""));
  EXPECT_EQ(cache.GetPath("evil").error().message, "template 'evil' not in cache");
  EXPECT_TRUE(cache.Has("fine", "1"));

  project.write(".solvaren/cache/templates/index.json", "{not json");
  EXPECT_TRUE(cache.loadIndex().empty());
  EXPECT_FALSE(cache.Has("fine", ""));
  // An index that does not parse counts as empty, so this Put starts a new one holding just its
  // own entry.
  ASSERT_TRUE(cache.Put("new", "2", "", "n.pptx", "abc"));
  EXPECT_EQ(index().size(), 1u);
  EXPECT_TRUE(index().contains("new"));
}

// A link planted at the content file's name is not a cached template.
TEST_F(CacheFixture, ALinkAtTheContentNameIsNotACachedFile) {
  ScratchDir outside;
  outside.write("secret", "secret");
  project.write(".solvaren/cache/templates/index.json",
                R"({"t":{"version":"1","content_hash":")" + kAbcHash + R"(","template_file":"f"}})");
  ASSERT_EQ(::symlink((outside.path + "/secret").c_str(), (dir + "/" + kAbcHash + ".bin").c_str()), 0);
  // The index entry is valid and the link's target exists, so a check that followed the link would
  // answer true.
  EXPECT_FALSE(cache.Has("t", ""));
  EXPECT_FALSE(cache.GetPath("t"));
  // Put replaces the link itself by rename; the file it pointed at stays as it was.
  ASSERT_TRUE(cache.Put("t", "1", "", "f", "abc"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/" + kAbcHash + ".bin"));
  EXPECT_EQ(outside.read("secret"), "secret");
  EXPECT_TRUE(cache.Has("t", "1"));
}

TEST_F(CacheFixture, ConcurrentPutsOfDifferentNamesKeepEveryEntry) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([this, i] {
      // A separate cache object per thread: the lock belongs to the folder, not the object.
      TemplateCache own(project.path, ".solvaren/cache/templates");
      // Five names share one content per thread, so the threads contend mainly for the index: 8 *
      // 5 = 40 entries. An update made from a stale read would drop another thread's entry and
      // lower that count.
      for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(own.Put("t" + std::to_string(i) + "-" + std::to_string(k), "1", "", "f.pptx",
                            "bytes " + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  auto idx = cache.loadIndex();
  EXPECT_EQ(idx.size(), static_cast<size_t>(kThreads * 5));
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(cache.Has("t" + std::to_string(i) + "-4", "1"));
}

TEST_F(CacheFixture, PutFailsClearlyWhenTheFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed, so creating the folders below it must
  // fail.
  project.write(".solvaren/cache", "a file where the folder goes");
  auto st = cache.Put("t", "1", "", "f", "abc");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("create cache dir: ")) << st.error().message;
  EXPECT_FALSE(cache.Has("t", ""));
}

// A cloned project whose cache folder, or a folder on the way to it, leads elsewhere: nothing is
// written there and nothing there counts as cached.
TEST(TemplateCacheCloned, ALinkOnTheWayIsRefusedAndTheOtherFolderStaysAsItWas) {
  const std::string cacheRel = ".solvaren/cache/templates";
  // Puts the link at each level in turn, since checking just the last folder would miss a link
  // above it.
  for (const std::string linked : {".solvaren", ".solvaren/cache", ".solvaren/cache/templates"}) {
    SCOPED_TRACE(linked);
    ScratchDir project, outside;
    // The other folder holds what the cache below the link would hold.
    std::string under = cacheRel.substr(linked.size());  // "" or "/cache/templates", "/templates"
    outside.write(under + "/index.json", R"({"t":{"version":"1","content_hash":")" + kAbcHash + R"(","template_file":"f"}})");
    outside.write(under + "/" + kAbcHash + ".bin", "abc");
    std::filesystem::create_directories(std::filesystem::path(project.path + "/" + linked).parent_path());
    ASSERT_EQ(::symlink(outside.path.c_str(), (project.path + "/" + linked).c_str()), 0);
    TemplateCache cache(project.path, cacheRel);

    // A valid entry and its content lie behind the link, so false comes from refusing the link and
    // not from an empty cache.
    EXPECT_FALSE(cache.Has("t", ""));
    EXPECT_FALSE(cache.GetPath("t"));
    EXPECT_TRUE(cache.loadIndex().empty());
    // Version, file name and bytes all differ from what the other folder holds, so a write that
    // got through would show below.
    auto st = cache.Put("t", "2", "", "g", "new bytes");
    ASSERT_FALSE(st);
    // The message names the component that is the link, for example .solvaren/cache, rather than
    // the full cache path.
    EXPECT_EQ(st.error().message, "create cache dir: " + project.path + "/" + linked + " is a symbolic link");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside.path))
      if (e.is_regular_file()) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{kAbcHash + ".bin", "index.json"}));
    EXPECT_EQ(outside.read(under + "/index.json"),
              R"({"t":{"version":"1","content_hash":")" + kAbcHash + R"(","template_file":"f"}})");
  }
}

}  // namespace
}  // namespace solvaren::skills
