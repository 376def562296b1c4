// probe runtime: the statuses as JSON lines, run as a child process with its own HOME.
#include <gtest/gtest.h>

#include "runtime/manager.h"

#include <cstdlib>

#include "support/scratch.h"
#include "util/json.h"
#include "util/process.h"

using namespace solvaren;
using solvaren::testing::ScratchDir;

namespace {

// Runs the probe program with the given arguments and returns its exit code and output. A non-zero
// exit still counts as a run; only a failure to run it is reported here, and an empty result then
// goes back.
util::ProcessResult probe(const ScratchDir& home, const std::vector<std::string>& args) {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  util::ProcessOptions o;
  o.argv = {std::string(bin ? bin : ".") + "/tests/probe/probe", "runtime"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Both variables point into the scratch folder, so the child finds and removes the runtime
  // placed there and not one of the user's.
  o.extraEnv = {"HOME=" + home.path, "XDG_DATA_HOME=" + (home / "data")};
  auto r = util::runProcess(util::Context::background(), o);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : util::ProcessResult{};
}

}  // namespace

TEST(ProbeRuntime, PrintsTheStatusAndRemovesTheRuntime) {
  ScratchDir home;
  // Must be the path the child works out itself from XDG_DATA_HOME, as the state file names the
  // converter by its absolute path.
  const std::string B = home / "data/Solvaren/runtimes/libreoffice";
  home.write("data/Solvaren/runtimes/libreoffice/program/soffice", "#!/bin/sh\n");
  home.write("data/Solvaren/runtimes/libreoffice/runtime.json",
             util::dumpJson(util::Json{{"runtime", "advanced-preview"},
                                       {"version", "24.2"},
                                       {"soffice_path", B + "/program/soffice"}}));
  auto r = probe(home, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"installed":true,"version":"24.2","downloading":false,"progress":0.0,"phase":""})"
                   "\n");
  r = probe(home, {"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // What is left is the system's office suite where one is installed.
  const std::string after = runtime::findSystemSoffice().empty()
                                ? R"({"installed":false,"version":"","downloading":false,"progress":0.0,"phase":""})"
                                : R"({"installed":true,"version":"","downloading":false,"progress":0.0,"phase":"","system":true})";
  // Searched for rather than compared in full, so uninstall may print other lines as well.
  EXPECT_NE(r.out.find(after), std::string::npos) << r.out;
  EXPECT_FALSE(home.exists("data/Solvaren/runtimes/libreoffice"));

  // An unknown command gives exit code 2 and the usage text on the error stream.
  r = probe(home, {"reinstall"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "usage: probe runtime status | install | uninstall\n");
}
