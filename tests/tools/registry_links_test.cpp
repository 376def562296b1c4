// The registry's own entry point, as a caller that runs a tool the way the registry offers it
// (the probe driver, a front end, a child agent's loop): links inside the project are followed
// as the engine follows them, a link leading out is judged as the place it leads to, and under
// strict confinement refused with a message naming where it leads. No caller sees "too many
// levels of symbolic links" for a link that works in a shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "tools/registry.h"
#include "util/json.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kLoop = "too many levels of symbolic links";

// root/p is the project: real.txt (mode 0640) and l.txt -> real.txt, sub/a.txt and lsub -> sub,
// AGENTS.md and CLAUDE.md -> AGENTS.md, out.txt -> ../o/secret.txt (a link out) and docs ->
// ../shared/docs (a folder link out, as monorepos hold them).
struct Project {
  solvaren::testing::ScratchDir dir;
  std::string p, o;
  Project() {
    p = dir / "p";
    o = dir / "o";
    dir.write("p/real.txt", "hello\n");
    ::chmod((dir / "p/real.txt").c_str(), 0640);
    dir.write("p/sub/a.txt", "in sub\n");
    dir.write("p/AGENTS.md", "# agents\n");
    dir.write("o/secret.txt", "outside\n");
    dir.write("shared/docs/guide.md", "shared guide\n");
    fs::create_symlink("real.txt", p + "/l.txt");
    fs::create_directory_symlink("sub", p + "/lsub");
    fs::create_symlink("AGENTS.md", p + "/CLAUDE.md");
    fs::create_symlink("../o/secret.txt", p + "/out.txt");
    fs::create_directory_symlink("../shared/docs", p + "/docs");
  }
};

struct Outcome {
  bool ok = false;
  std::string text;  // the output, or the error
};

Outcome call(Registry& r, const std::string& name, Json params) {
  auto res = r.Execute(util::Context::background(), name, params);
  if (!res) return {false, res.error().message};
  return {res->Success, res->Success ? res->Output : res->Error + "\n" + res->Output};
}

TEST(RegistryLinks, LinksInsideTheProjectAreFollowedByEveryToolAndAlias) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  struct Case {
    std::string name;
    Json params;
    std::string wantInOutput;
  };
  const std::vector<Case> cases{
      {"Read", {{"path", "l.txt"}}, "hello"},
      {"read_file", {{"file_path", "CLAUDE.md"}}, "# agents"},
      {"Read", {{"path", "lsub/a.txt"}}, "in sub"},
      {"Read", {{"path", pr.p + "/lsub/a.txt"}}, "in sub"},
      {"Tail", {{"path", "l.txt"}}, "hello"},
      {"Stat", {{"path", "l.txt"}}, ""},
      {"LS", {{"path", "lsub"}}, "a.txt"},
      {"Grep", {{"pattern", "in sub"}, {"path", "lsub"}}, "in sub"},
      {"Write", {{"path", "lsub/b.txt"}, {"content", "written\n"}}, ""},
      {"Append", {{"path", "lsub/b.txt"}, {"content", "more\n"}}, ""},
  };
  for (const auto& c : cases) {
    Outcome o = call(*r, c.name, c.params);
    EXPECT_TRUE(o.ok) << c.name << " " << c.params.dump() << ": " << o.text;
    EXPECT_EQ(o.text.find(kLoop), std::string::npos) << c.name << ": " << o.text;
    EXPECT_NE(o.text.find(c.wantInOutput), std::string::npos) << c.name << ": " << o.text;
  }
  EXPECT_EQ(pr.dir.read("p/sub/b.txt"), "written\nmore\n");
}

TEST(RegistryLinks, EditThroughALinkEditsTheTargetAndLeavesTheLinkALink) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  Outcome o = call(*r, "Edit", {{"path", "l.txt"}, {"old_str", "hello"}, {"new_str", "bye"}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(pr.dir.read("p/real.txt"), "bye\n");
  EXPECT_TRUE(fs::is_symlink(pr.p + "/l.txt"));
  EXPECT_EQ(fs::read_symlink(pr.p + "/l.txt"), "real.txt");
  EXPECT_EQ(pr.dir.mode("p/real.txt"), 0640u) << "the target keeps its mode";

  o = call(*r, "MultiEdit", {{"path", "CLAUDE.md"}, {"edits", Json::array({{{"old_str", "agents"}, {"new_str", "A"}}})}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(pr.dir.read("p/AGENTS.md"), "# A\n");
  EXPECT_TRUE(fs::is_symlink(pr.p + "/CLAUDE.md"));
}

// Without strict confinement a link out is the place it leads to: read as that place.
TEST(RegistryLinks, ALinkOutIsTheFileItLeadsToWhenNotConfined) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  Outcome o = call(*r, "Read", {{"path", "out.txt"}});
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_NE(o.text.find("outside"), std::string::npos) << o.text;
  o = call(*r, "Read", {{"path", "docs/guide.md"}});
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_NE(o.text.find("shared guide"), std::string::npos) << o.text;
  if (fs::exists("/etc/hostname")) {
    o = call(*r, "Read", {{"path", "/etc/hostname"}});
    EXPECT_TRUE(o.ok) << o.text;
  }
}

// Under strict confinement a link inside still works; one leading out is refused, naming the
// place it leads to, and nothing outside is read or written.
TEST(RegistryLinks, StrictConfinementRefusesALinkOutNamingWhereItLeads) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  r->SetStrictWorkspace(true);
  Outcome in = call(*r, "Read", {{"path", "l.txt"}});
  EXPECT_TRUE(in.ok) << in.text;
  in = call(*r, "Write", {{"path", "lsub/c.txt"}, {"content", "c"}});
  EXPECT_TRUE(in.ok) << in.text;
  EXPECT_EQ(pr.dir.read("p/sub/c.txt"), "c");

  const std::string secret = fs::canonical(pr.o + "/secret.txt").string();
  struct Case {
    std::string name;
    Json params;
    std::string leadsTo;
  };
  const std::vector<Case> cases{
      {"Read", {{"path", "out.txt"}}, secret},
      {"Write", {{"path", "out.txt"}, {"content", "pwned"}}, secret},
      {"Edit", {{"path", "out.txt"}, {"old_str", "outside"}, {"new_str", "pwned"}}, secret},
      {"Write", {{"path", "docs/new.md"}, {"content", "pwned"}}, fs::canonical(pr.dir / "shared/docs").string() + "/new.md"},
  };
  for (const auto& c : cases) {
    Outcome o = call(*r, c.name, c.params);
    EXPECT_FALSE(o.ok) << c.name << " " << c.params.dump();
    EXPECT_NE(o.text.find("leads to " + c.leadsTo), std::string::npos) << c.name << ": " << o.text;
    EXPECT_EQ(o.text.find(kLoop), std::string::npos) << c.name << ": " << o.text;
  }
  EXPECT_EQ(pr.dir.read("o/secret.txt"), "outside\n");
  EXPECT_FALSE(pr.dir.exists("shared/docs/new.md"));
}

// The folder a command runs in is a path of the call like any other: a link inside is followed
// to the folder it names, and under strict confinement one leading out is refused before anything
// runs.
TEST(RegistryLinks, AShellCallRunsInTheFolderItsWorkingFolderNames) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  Outcome o = call(*r, "Execute", {{"program", "pwd"}, {"cwd", "lsub"}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, fs::canonical(pr.p + "/sub").string() + "\n");
  o = call(*r, "Bash", {{"command", "pwd"}, {"workdir", "docs"}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, fs::canonical(pr.dir / "shared/docs").string() + "\n");

  r->SetStrictWorkspace(true);
  o = call(*r, "Execute", {{"command", "touch made-here"}, {"cwd", "docs"}});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("docs leads to " + fs::canonical(pr.dir / "shared/docs").string()), std::string::npos)
      << o.text;
  EXPECT_FALSE(pr.dir.exists("shared/docs/made-here"));
}

// One bad call per entry point: an unknown name and a call missing what it needs are error values;
// nothing runs.
TEST(RegistryLinks, BadCallsAreClearErrors) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  Outcome o = call(*r, "NoSuchTool", {{"path", "l.txt"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "tool not found: NoSuchTool");
  o = call(*r, "Write", {{"content", "x"}});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("requires 'path' param"), std::string::npos) << o.text;
}

// A call whose context has ended stops while its paths are judged (however long they are):
// nothing is written, and the answer is the context's error.
TEST(RegistryLinks, AnEndedCallStopsWhileItsPathIsJudged) {
  Project pr;
  auto r = NewRegistry();
  r->SetWorkspaceRoot(pr.p);
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  std::string longPath;
  for (int i = 0; i < 600; ++i) longPath += "sub/../";
  auto res = r->Execute(ctx, "Write", {{"path", longPath + "made.txt"}, {"content", "x"}});
  ASSERT_FALSE(res.has_value()) << (res->Success ? res->Output : res->Error);
  EXPECT_NE(res.error().message.find("cancel"), std::string::npos) << res.error().message;
  EXPECT_FALSE(fs::exists(pr.p + "/made.txt"));
}

}  // namespace
}  // namespace solvaren::tools
