#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/scratch.h"
#include "util/file_cache.h"

namespace solvaren::util {
namespace {

using solvaren::testing::ScratchDir;

// A parse that counts its calls: "bad" parses to an error, anything else to its length.
struct CountingParse {
  int calls = 0;
  ParsedFileCache<size_t>::Parse fn() {
    return [this](std::string_view text) -> Result<size_t> {
      ++calls;
      if (text == "bad") return fail(Error("parse: bad"));
      return text.size();
    };
  }
};

// An unchanged file is parsed once however often it is asked for; a changed one again, at the
// next ask. A parse error is kept like a value. (Files count as settled at once here.)
TEST(ParsedFileCache, ParsesAFileAgainOnlyWhenItChanged) {
  ScratchDir dir;
  ParsedFileCache<size_t> cache(64, 4096, std::chrono::nanoseconds(0));
  CountingParse parse;
  dir.write("a.yaml", "twelve bytes");
  for (int i = 0; i < 5; ++i) {
    auto v = cache.get(dir / "a.yaml", parse.fn());
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 12u);
  }
  EXPECT_EQ(parse.calls, 1);

  dir.write("a.yaml", "sixteen bytes!!!");
  EXPECT_EQ(cache.get(dir / "a.yaml", parse.fn()).value(), 16u);
  EXPECT_EQ(parse.calls, 2);

  dir.write("b.yaml", "bad");
  for (int i = 0; i < 3; ++i) {
    auto v = cache.get(dir / "b.yaml", parse.fn());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "parse: bad");
  }
  EXPECT_EQ(parse.calls, 3);
}

// File times advance in steps of the file clock's tick (on many kernels a few milliseconds), so a
// file changed moments ago may change again within the same step and keep its size and stamp:
// what was read from it is not kept until it has settled, and every ask until then reads it
// again and sees its latest contents.
TEST(ParsedFileCache, AFileChangedMomentsAgoIsReadAgainUntilItSettles) {
  ScratchDir dir;
  ParsedFileCache<std::string> cache(64);
  int calls = 0;
  const ParsedFileCache<std::string>::Parse asIs = [&calls](std::string_view text) -> Result<std::string> {
    ++calls;
    return std::string(text);
  };
  dir.write("a.yaml", "name: first");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.get(dir / "a.yaml", asIs).value(), "name: first");
  EXPECT_EQ(calls, 3);
  dir.write("a.yaml", "name: again");
  EXPECT_EQ(cache.get(dir / "a.yaml", asIs).value(), "name: again");
}

// What cannot be read is refused before any parse, with the reason, and nothing is kept.
TEST(ParsedFileCache, RefusesWhatIsMissingNotAFileOrOverTheBound) {
  ScratchDir dir;
  ParsedFileCache<size_t> cache(8);
  CountingParse parse;
  dir.write("big.yaml", "nine byte");
  dir.mkdir("folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string message;
    ErrorCode code;
  };
  const Case cases[] = {
      {"big.yaml", "read " + (dir / "big.yaml") + ": larger than 8 bytes", ErrorCode::InvalidArgument},
      {"folder", "read " + (dir / "folder") + ": not a regular file", ErrorCode::InvalidArgument},
      {"fifo", "read " + (dir / "fifo") + ": not a regular file", ErrorCode::InvalidArgument},
      {"missing.yaml", "stat " + (dir / "missing.yaml") + ": no such file or directory", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = cache.get(dir / c.name, parse.fn());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_TRUE(v.error().is(c.code));
  }
  EXPECT_EQ(parse.calls, 0);

  // Brought within the bound, the file is read at the next ask.
  dir.write("big.yaml", "eight by");
  EXPECT_EQ(cache.get(dir / "big.yaml", parse.fn()).value(), 8u);
  EXPECT_EQ(parse.calls, 1);
}

}  // namespace
}  // namespace solvaren::util
