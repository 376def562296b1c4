// The probe driver's `tool` command runs a tool as the registry offers it: a link inside the
// project works there as it does in a shell and through the engine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/scratch.h"
#include "tools/file_test_support.h"
#include "util/json.h"
#include "util/process.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;
using testing::probeProgram;

// Runs the probe program as a child process with its own working directory and HOME, so the test
// does not touch the user's real home. A failed start is recorded with EXPECT, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
util::ProcessResult probe(const std::string& cwd, const std::string& home, std::vector<std::string> args) {
  util::ProcessOptions opts;
  opts.argv = {probeProgram()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.extraEnv = {"HOME=" + home};
  opts.timeout = std::chrono::seconds(60);
  auto r = util::runProcess(util::Context::background(), opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : util::ProcessResult{};
}

TEST(ProbeToolLinks, LinksInsideTheProjectWorkThroughTheToolCommand) {
  ASSERT_TRUE(fs::exists(probeProgram())) << probeProgram();
  solvaren::testing::ScratchDir dir;
  dir.write("p/real.txt", "hello\n");
  ::chmod((dir / "p/real.txt").c_str(), 0600);
  dir.write("p/sub/a.txt", "in sub\n");
  dir.mkdir("home");
  // Link targets are relative, so they resolve from p, the directory holding the links, and both
  // stay inside the project.
  fs::create_symlink("real.txt", dir / "p/l.txt");
  fs::create_directory_symlink("sub", dir / "p/lsub");
  const std::string p = dir / "p", home = dir / "home";

  struct Case {
    std::vector<std::string> args;
    // Text the output must contain. An empty string is found in any output, so the Write and Edit
    // rows are judged by exit code here and by the files on disk after the loop.
    std::string want;
  };
  // Order matters: the first Read must see "hello" before the last row edits it to "bye".
  const std::vector<Case> cases{
      {{"tool", "Read", R"({"path":"l.txt"})"}, "hello"},
      {{"tool", "Read", R"({"path":"lsub/a.txt"})"}, "in sub"},
      {{"tool", "Write", R"({"path":"lsub/b.txt","content":"b"})"}, ""},
      {{"tool", "Edit", R"({"path":"l.txt","old_str":"hello","new_str":"bye"})"}, ""},
  };
  for (const auto& c : cases) {
    auto r = probe(p, home, c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[1] << " " << c.args[2] << ": " << r.out << r.err;
    // This is the wording of ELOOP, the error open gives when told not to follow a link that ends
    // the path.
    EXPECT_EQ(r.out.find("too many levels of symbolic links"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
  EXPECT_EQ(dir.read("p/sub/b.txt"), "b");
  EXPECT_EQ(dir.read("p/real.txt"), "bye\n");
  // The edit must go through the link: l.txt remains a link, while its target gets the new text
  // and keeps mode 0600. An edit that swapped a new file in at the link's path would fail here.
  EXPECT_TRUE(fs::is_symlink(dir / "p/l.txt"));
  EXPECT_EQ(dir.mode("p/real.txt"), 0600u);

  // The same through the line-by-line form, in one process.
  util::ProcessOptions seq;
  seq.argv = {probeProgram(), "tools", "seq"};
  seq.cwd = p;
  seq.extraEnv = {"HOME=" + home};
  // The newline is a separate literal because a raw string would pass \n on as two characters. The
  // file already holds "bye" from the Edit case above, so that is what this Read must return.
  seq.stdinData = R"({"tool":"Read","params":{"path":"l.txt"}})" "\n";
  seq.timeout = std::chrono::seconds(60);
  auto r = util::runProcess(util::Context::background(), seq);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->out.find("\"success\":true"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("bye"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace solvaren::tools
