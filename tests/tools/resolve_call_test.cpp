// The one mapping of a call: every name form and parameter alias to the registry tool's own
// call, every declared path resolved where it stands and replaced by its place.
#include "tools/resolve_call.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch.h"
#include "tools/file_test_support.h"
#include "tools/registry.h"

namespace solvaren::tools {
namespace {

using util::Json;

// Every name form and parameter alias maps to the registry tool's own call, and every path the
// tool declares is listed with the action it is judged as, whatever key the model used.
TEST(ResolveCallTest, EveryAliasMapsToTheToolAndListsItsPaths) {
  struct Case {
    std::string tool;
    Json params;
    std::string mapped;
    CallClass cls;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"Delete", {{"path", "/w/a"}}, "Delete", {"execute", ""}, {{"delete", "/w/a"}}},
      {"rm", {{"file", "/w/a"}}, "Delete", {"execute", ""}, {{"delete", "/w/a"}}},
      {"Move", {{"source", "/w/a"}, {"to", "/x/b"}}, "Move", {"execute", ""}, {{"write", "/w/a"}, {"write", "/x/b"}}},
      {"cp", {{"src", "/w/a"}, {"dst", "/x/b"}}, "Copy", {"execute", ""}, {{"write", "/w/a"}, {"write", "/x/b"}}},
      {"Append", {{"path", "/x/log"}, {"content", "y"}}, "Append", {"execute", ""}, {{"write", "/x/log"}}},
      {"mkdir", {{"dir", "/x/d"}}, "Mkdir", {"execute", ""}, {{"write", "/x/d"}}},
      {"BatchWrite", {{"files", Json::array({{{"path", "/w/1"}}, {{"path", 5}}, "x", {{"path", "/x/2"}}})}},
       "BatchWrite", {"execute", ""}, {{"write", "/w/1"}, {"write", "/x/2"}}},
      {"notebook_write", {{"notebook", "/x/n.ipynb"}}, "NotebookWrite", {"execute", ""}, {{"write", "/x/n.ipynb"}}},
      {"GenerateImage", {{"prompt", "p"}, {"output", "/x/i.png"}}, "GenerateImage", {"execute", ""},
       {{"write", "/x/i.png"}}},
      {"write_file", {{"path", "/usr/b.txt"}, {"content", "x"}}, "Write", {"write", "/usr/b.txt"},
       {{"write", "/usr/b.txt"}}},
      {"create_file", {{"file", "/x/c"}}, "Create", {"write", "/x/c"}, {{"write", "/x/c"}}},
      {"edit", {{"file_path", "/x/e"}, {"old", "a"}, {"new", "b"}}, "Edit", {"write", "/x/e"}, {{"write", "/x/e"}}},
      {"read_file", {{"file", "/x/s"}}, "Read", {"read", "/x/s"}, {{"read", "/x/s"}}},
      {"LS", {{"dir", "/x"}}, "LS", {"read", "/x"}, {{"read", "/x"}}},
      {"Grep", {{"pattern", "k"}, {"folder", "/x"}}, "Grep", {"read", "/x"}, {{"read", "/x"}}},
      {"Explore", {{"dir", "/x"}}, "Explore", {"read", "/x"}, {{"read", "/x"}}},
      {"find", {{"name", "*.c"}, {"dir", "/x"}}, "Glob", {"read", "/x"}, {{"read", "/x"}}},
      {"Move", {{"src", 5}}, "Move", {"execute", ""}, {}},
  };
  for (const auto& c : cases) {
    auto m = ResolveCall(c.tool, c.params, "/w");
    ASSERT_TRUE(m) << c.tool << ": " << m.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& n : m->places) got.emplace_back(n.action, n.place);
    EXPECT_EQ(got, c.want) << c.tool << " " << c.params.dump();
    EXPECT_EQ(m->tool, c.mapped) << c.tool;
    EXPECT_EQ(m->classification.action, c.cls.action) << c.tool;
    EXPECT_EQ(m->classification.target, c.cls.target) << c.tool;
    EXPECT_EQ(ClassifyCall(c.tool, c.params).action, c.cls.action) << c.tool;
  }
  // A call missing what it needs stops with its tool's own text.
  auto missing = ResolveCall("Read", Json::object(), "/w");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "read_file requires 'path' param. Example: {\"name\":\"read_file\",\"params\":{\"path\":\"/absolute/path\"}}");
}

// Each path is resolved where it stands and the tool is handed that place: a relative path from
// the base folder, "lnk/.." as the parent of lnk's target, a deletion's final link kept.
TEST(ResolveCallTest, PathsAreReplacedByThePlacesTheyName) {
  solvaren::testing::ScratchDir dir;
  dir.mkdir("w/sub");
  dir.mkdir("out/deep");
  std::filesystem::create_directory_symlink(dir / "out/deep", dir / "w/lnk");
  const std::string w = dir / "w";
  auto read = ResolveCall("read_file", {{"file_path", "lnk/../s.txt"}}, w);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->args["path"], dir / "out/s.txt");
  EXPECT_EQ(read->classification.target, dir / "out/s.txt");
  ASSERT_EQ(read->places.size(), 1u);
  EXPECT_EQ(read->places[0].written, "lnk/../s.txt");

  auto del = ResolveCall("Delete", {{"path", "lnk"}}, w);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->args["path"], dir / "w/lnk");

  auto ls = ResolveCall("LS", Json::object(), w);  // the listing's "." is the base folder itself
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->args["path"], w);
}

// "~\" names the home folder as "~/" does, the backslashes after it read as separators: the place
// is judged, shown and written like any other path (outside the project under strict confinement,
// refused naming it), never a file named "~\b.txt" in the project.
TEST(ResolveCallTest, TheHomeShorthandWithABackslashNamesTheHomeFolder) {
  testing::FileSandbox sb;
  auto reg = NewRegistry();
  reg->SetWorkspaceRoot(sb.dir);
  struct Case {
    std::string name;
    Json params;
    std::string written;
    std::string home;  // the file written, below the home folder
  };
  const Case cases[] = {
      {"Write", {{"path", "~\\b.txt"}, {"content", "w"}}, "~\\b.txt", "b.txt"},
      {"write_file", {{"file_path", "~\\sub\\c.txt"}, {"content", "w"}}, "~\\sub\\c.txt", "sub/c.txt"},
      {"BatchWrite", {{"files", Json::array({{{"path", "~\\d.txt"}, {"content", "w"}}})}}, "~\\d.txt", "d.txt"},
      {"BatchWrite", {{"files", Json::array({{{"path", "~/e.txt"}, {"content", "w"}}})}}, "~/e.txt", "e.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.params.dump());
    const std::string place = sb.home + "/" + c.home;
    auto m = ResolveCall(c.name, c.params, sb.dir);
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->places.size(), 1u);
    EXPECT_EQ(m->places[0].written, c.written);
    EXPECT_EQ(m->places[0].place, place);

    reg->SetStrictWorkspace(true);
    auto confined = reg->Execute(util::Context::background(), c.name, c.params);
    ASSERT_TRUE(confined) << confined.error().message;
    EXPECT_FALSE(confined->Success);
    EXPECT_NE(confined->Error.find(place), std::string::npos) << confined->Error;
    EXPECT_FALSE(std::filesystem::exists(place));

    reg->SetStrictWorkspace(false);
    auto written = reg->Execute(util::Context::background(), c.name, c.params);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(written->Success) << written->Error << written->Output;
    EXPECT_EQ(testing::FileSandbox::slurp(place), "w");
  }
  for (const auto& e : std::filesystem::directory_iterator(sb.dir)) ADD_FAILURE() << "left in the project: " << e.path();
}

// A place is inside a root only below a separator: a sibling sharing the root's name is not.
TEST(ResolveCallTest, InsideIsBelowTheRootOnly) {
  EXPECT_TRUE(placeInside("/w/p", "/w/p"));
  EXPECT_TRUE(placeInside("/w/p/a", "/w/p"));
  EXPECT_FALSE(placeInside("/w/pp/a", "/w/p"));
  EXPECT_FALSE(placeInside("/w", "/w/p"));
  EXPECT_TRUE(placeInside("/x", "/"));
  EXPECT_FALSE(placeInside("", "/w"));
}

}  // namespace
}  // namespace solvaren::tools
