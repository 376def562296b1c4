/*
 * Checks the project summary that ExploreTool builds from a folder: a tree with counts of source
 * files, then the contents of key files. Most tests lay out files in a FileSandbox, run the tool
 * directly and compare the text; the last goes through the registry to show that the workspace
 * root reaches the tool. The expected texts pin order, padding and cut-off points, so a change to
 * the layout has to be made here too.
 */
#include <sys/stat.h>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/registry.h"
#include "tools/search/explore_tool.h"

namespace solvaren::tools::search {
namespace {

namespace fs = std::filesystem;
using testing::FileSandbox;
using testing::runOk;

TEST(ExploreTool, CountsSourcesPerFolderAndShowsKeyFiles) {
  FileSandbox sb;
  for (int i = 0; i < 12; ++i) sb.write("proj/cmd/f" + std::to_string(i) + ".go", "package main\n");
  for (int i = 0; i < 3; ++i) sb.write("proj/cmd/n" + std::to_string(i) + ".md", "# n\n");
  sb.write("proj/MAIN.GO", "package main\n");
  sb.write("proj/Dockerfile", "FROM scratch\n");
  sb.write("proj/app.dockerfile", "FROM x\n");
  // One character more than the 2000 that are shown, the smallest size that triggers the cut.
  sb.write("proj/README.md", std::string(2001, 'r'));
  sb.write("proj/go.mod", "module x\n");
  sb.write("proj/web/package.json", "{\"name\":\"web\"}");
  sb.write("proj/api/package.json", "{\"name\":\"api\"}");
  sb.write("proj/.github/workflows/ci.yml", "on: push\n");
  sb.write("proj/.vs/x.json", "{}");
  sb.write("proj/node_modules/m/i.js", "x");
  sb.write("proj/empty.md", "");
  ExploreTool tool;
  // The total of 22 is 4 files in the root, 1 in workflows, 1 in api, 15 in cmd and 1 in web. The
  // root's four are MAIN.GO, app.dockerfile, README.md and the empty empty.md; go.mod is not
  // counted. The .github folder holds no source directly, so it gets no row and is not among the
  // five directories.
  Result r = runOk(tool, {{"path", "proj"}});
  ASSERT_TRUE(r.Success) << r.Error;
  auto row = [](int depth, const std::string& name, int files, const std::string& exts) {
    // Names are padded to 28 columns. A name passed here must not be longer, because the unsigned
    // subtraction would wrap around.
    std::string padded = name + std::string(28 - name.size(), ' ');
    return std::string(depth * 2, ' ') + padded + " " + fmt::format("{:>3}", files) + " files (" + exts + ")\n";
  };
  // Dockerfile is a key file but no source; app.dockerfile and MAIN.GO count; .vs and
  // node_modules are never entered; .github is; extension counts sort as texts.
  EXPECT_TRUE(r.Output.starts_with(
      "## Project: proj\n\n**22 source files** in **5 directories** (0.0 MB)\n\n"
      "Excluded: .git, node_modules, vendor, dist, build, __pycache__, .venv, target, IDE dirs\n\n"
      "### Directory Tree\n\n```\n" +
      row(0, "./", 4, "1.dockerfile, 1.go, 2.md") + row(1, "workflows/", 1, "1.yml") + row(0, "api/", 1, "1.json") +
      row(0, "cmd/", 15, "12.go, 3.md") + row(0, "web/", 1, "1.json") + "```\n\n### Key Files (5 found)\n\n"))
      << r.Output;
  // Byte order: capital letters first, so README.md precedes api/package.json.
  size_t dockerfile = r.Output.find("**Dockerfile**"), readme = r.Output.find("**README.md**"),
         api = r.Output.find("**api/package.json**"), gomod = r.Output.find("**go.mod**"),
         web = r.Output.find("**web/package.json**");
  EXPECT_LT(dockerfile, readme);
  EXPECT_LT(readme, api);
  EXPECT_LT(api, gomod);
  EXPECT_LT(gomod, web);
  EXPECT_NE(r.Output.find("**README.md**\n```\n" + std::string(2000, 'r') + "\n... [truncated]\n```\n\n"),
            std::string::npos);
  EXPECT_TRUE(r.Output.ends_with("**web/package.json**\n```\n{\"name\":\"web\"}\n```\n\n"));
}

// Key files that are links: one that stays inside the folder (CLAUDE.md -> AGENTS.md, a shared
// README) is shown as the file it names; one that leads out, a secret of the program reached by a
// hard link and a FIFO are left out.
TEST(ExploreTool, KeyFilesThroughLinksInsideAreShownAndNothingOutside) {
  FileSandbox sb;
  sb.write("proj/AGENTS.md", "agent rules\n");
  sb.write("proj/docs/README.md", "shared readme\n");
  sb.write("outside/secret.txt", "outside secret\n");
  sb.write("home/.solvaren/config.yaml", "api_key: hidden-key\n");
  std::filesystem::create_symlink("AGENTS.md", sb.path("proj/CLAUDE.md"));
  // A relative link target is resolved from the folder that holds the link, so this points to
  // proj/docs/README.md.
  std::filesystem::create_symlink("docs/README.md", sb.path("proj/README.md"));
  std::filesystem::create_symlink(sb.path("outside/secret.txt"), sb.path("proj/package.json"));
  // A hard link has no target to resolve: its path lies inside the project, so a check of the path
  // alone would not reveal the second name under home.
  std::filesystem::create_hard_link(sb.path("home/.solvaren/config.yaml"), sb.path("proj/go.mod"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a tool that opened this
  // one could hang the test.
  ASSERT_EQ(::mkfifo(sb.path("proj/Makefile").c_str(), 0644), 0);
  // HOME points to the folder holding .solvaren while the tool runs. It is put back before the
  // first assertion, since a failing ASSERT leaves the test at once.
  setenv("HOME", sb.path("home").c_str(), 1);
  ExploreTool tool;
  Result r = runOk(tool, {{"path", "proj"}});
  setenv("HOME", sb.home.c_str(), 1);
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_NE(r.Output.find("**CLAUDE.md**\n```\nagent rules\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("**README.md**\n```\nshared readme\n"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("outside secret"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("hidden-key"), std::string::npos) << r.Output;
}

TEST(ExploreTool, FolderChoiceAndFailures) {
  FileSandbox sb;
  sb.write("src/a.go", "x");
  sb.write("build/README.md", "hello");
  sb.write("file.txt", "x");
  ExploreTool tool;
  // An empty path counts as absent, so "dir" is used. With neither, the workspace root is taken,
  // and without that the current folder; these last two appear in the heading as full paths.
  EXPECT_TRUE(runOk(tool, {{"path", ""}, {"dir", "src"}}).Output.starts_with("## Project: src\n\n**1 source files**"));
  EXPECT_TRUE(runOk(tool, {{"_workspace_root", sb.path("src")}}).Output.starts_with("## Project: " + sb.path("src")));
  EXPECT_TRUE(runOk(tool, util::Json::object()).Output.starts_with("## Project: " + sb.dir + "\n"));
  // The name "build" is on the excluded list. Here it is the starting folder: the counts stay at
  // zero, but its README.md is still shown.
  Result build = runOk(tool, {{"path", "build"}});
  EXPECT_TRUE(build.Output.starts_with("## Project: build\n\n**0 source files** in **0 directories** (0.0 MB)\n\n"));
  EXPECT_NE(build.Output.find("**README.md**\n```\nhello\n```\n"), std::string::npos);
  // The path is tidied before it is reported, so "missing/./x" becomes "missing/x".
  EXPECT_EQ(runOk(tool, {{"path", "missing/./x"}}).Error, "path not found: missing/x");
  EXPECT_EQ(runOk(tool, {{"path", "file.txt"}}).Error, "not a directory: file.txt");
  // A .bin file is not a key file, so the section falls back to its placeholder line.
  sb.write("none/x.bin", "x");
  EXPECT_NE(runOk(tool, {{"path", "none"}}).Output.find(
                "### Key Files\n\n_No key files found (README.md, go.mod, package.json, etc.)_\n\n"),
            std::string::npos);
}

TEST(ExploreTool, StopsCountingAtTenThousandAndCutsLongOutput) {
  FileSandbox sb;
  // Fifty files more than the limit, so an uncapped count would show 10050. All lie in one folder,
  // which therefore makes up the whole directory count.
  for (int i = 0; i < 10050; ++i) {
    std::ofstream(sb.path("") + "f" + std::to_string(i) + ".c") << "";
  }
  ExploreTool tool;
  Result r = runOk(tool, {{"path", "."}});
  EXPECT_NE(r.Output.find("**10000 source files** in **1 directories**"), std::string::npos);

  // The 400 files hold 40000 characters in total, well over the 15000 at which the output is cut.
  for (int d = 0; d < 400; ++d) sb.write("many/dir" + std::to_string(d) + "/README.md", std::string(100, 'x'));
  Result big = runOk(tool, {{"path", "many"}});
  EXPECT_TRUE(big.Output.ends_with("\n\n... [output truncated at 15000 chars]"));
  // The notice is added after the first 15000 characters and does not count towards them.
  EXPECT_EQ(big.Output.size(), 15000 + std::string("\n\n... [output truncated at 15000 chars]").size());
}

TEST(ExploreTool, ReachedThroughTheRegistryWithTheWorkspaceRoot) {
  FileSandbox sb;
  sb.write("ws/main.go", "package main\n");
  auto registry = NewRegistry();
  registry->SetWorkspaceRoot(sb.path("ws"));
  // No folder is named, so the project shown can only come from the root set on the registry.
  Params params;
  auto r = registry->Execute(util::Context::background(), "Explore", params);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Output.starts_with("## Project: " + sb.path("ws") + "\n\n**1 source files**")) << r->Output;
}

}  // namespace
}  // namespace solvaren::tools::search
