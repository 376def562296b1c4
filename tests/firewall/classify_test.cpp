/*
 * Pins down how a tool call is reduced to an action and a target, and how a path is put into one
 * comparable form. Each table row goes through ClassifyTool on its own, with no state carried
 * between rows. The path checks call normalizePath directly.
 */
#include "firewall/classify.h"

#include <gtest/gtest.h>

namespace solvaren::firewall {
namespace {

TEST(ClassifyTest, ActionsAndTargets) {
  using util::Json;
  struct Case {
    std::string tool;
    Json params;
    std::string action;
    // Empty when the call yields no target: Delete with path "/x" is expected as execute with "".
    std::string target;
  };
  // Unusable values are passed over: an empty "path" gives way to "file_path", and the number 5
  // gives way to "file".
  const std::vector<Case> cases = {
      {"Read", {{"path", "/a.go"}}, "read", "/a.go"},
      {"Read", {{"path", ""}, {"file_path", "/b.go"}}, "read", "/b.go"},
      {"NotebookRead", {{"notebook", "n.ipynb"}}, "read", "n.ipynb"},
      {"NotebookRead", {{"file", "n.ipynb"}}, "read", ""},  // a key the tool does not read
      {"Grep", {{"pattern", "x"}, {"folder", "src"}}, "read", "src"},
      {"Glob", {{"pattern", "**/*.go"}}, "read", "**/*.go"},
      {"Explore", Json(), "read", "."},  // the folder it explores when given none
      {"Write", {{"path", 5}, {"file", "b.txt"}}, "write", "b.txt"},
      {"NotebookEdit", {{"path", "n.ipynb"}}, "write", "n.ipynb"},
      {"TodoWrite", {{"path", "x"}}, "write", "todo"},
      {"WebFetch", {{"url", "https://x"}}, "network", "https://x"},
      {"WebSearch", {{"query", "q"}}, "network", "q"},
      {"Execute", {{"command", "rm -rf /"}}, "delete", "rm -rf /"},
      {"Execute", {{"command", "terraform plan"}}, "delete", "terraform plan"},
      {"Execute", {{"command", "Remove-Item x"}}, "delete", "Remove-Item x"},
      {"bash", {{"cmd", "ls"}}, "execute", "ls"},
      {"Execute", {{"program", "git"}, {"args", {"status"}}}, "execute", "git"},
      {"Delete", {{"path", "/x"}}, "execute", ""},
      {"Append", {{"path", "/x"}}, "execute", ""},
      {"read", {{"path", "/x"}}, "read", "/x"},  // a name form is classified as its tool
      {"READ", {{"path", "/x"}}, "execute", ""},  // names are compared exactly
  };
  for (const auto& c : cases) {
    auto got = ClassifyTool(c.tool, c.params);
    // The dumped parameters tell apart rows that share a tool name, such as the Execute ones.
    EXPECT_EQ(got.action, c.action) << c.tool << " " << c.params.dump();
    EXPECT_EQ(got.target, c.target) << c.tool << " " << c.params.dump();
  }
}

TEST(ClassifyTest, NormalizePath) {
  EXPECT_EQ(normalizePath(R"(C:\Users\Me\Proj\)"), "c:/users/me/proj");
  EXPECT_EQ(normalizePath(""), "");
  // The root ends up equal to the empty path, so the result cannot distinguish them.
  EXPECT_EQ(normalizePath("/"), "");
  // Both trailing slashes go, not just one.
  EXPECT_EQ(normalizePath("/Home/A//"), "/home/a");
}

}  // namespace
}  // namespace solvaren::firewall
