#include "firewall/firewall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "util/strings.h"

namespace solvaren::firewall {
namespace {

using util::Json;

std::string shown(const Decision& d) { return d.Permission + " " + d.Reason + " " + d.Risk; }

Request req(std::string tool, std::string action, std::string target) {
  Request r;
  r.Tool = std::move(tool);
  r.Action = std::move(action);
  r.Target = std::move(target);
  return r;
}

Rule rule(std::string name, std::string tool, std::string action, std::vector<std::string> patterns,
          std::string permission, std::string risk = "medium") {
  return Rule{std::move(name), std::move(tool), std::move(action), std::move(patterns), std::move(permission),
              std::move(risk)};
}

// The project folder proj (with src/ and a link out/ to a folder outside it) and that folder.
class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("proj/src");
    dir.mkdir("elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "proj/out");
    std::filesystem::create_symlink("/dev/null", dir / "proj/null");
    ASSERT_EQ(::mkfifo((dir / "proj/fifo").c_str(), 0600), 0);
    ws = dir / "proj";
  }
  testing::ScratchDir dir;
  std::string ws;
};

TEST_F(FirewallTest, DecisionsOfTheBuiltInRulesAndDefaults) {
  struct Case {
    std::string tool, action, target, want;
  };
  const std::vector<Case> cases = {
      {"Read", "read", "/home/me/.ssh/id_rsa", "confirm_sensitive confirm_credentials high"},
      {"Read", "read", R"(C:\Users\me\.ssh\id_rsa)", "confirm_sensitive confirm_credentials high"},
      {"Read", "read", "/srv/app/.env", "confirm_sensitive confirm_credentials high"},
      {"Read", "read", "/srv/app/main.go", "allow allow_read low"},
      {"Write", "write", R"(C:\Windows\System32\x.dll)", "deny deny_system_files critical"},
      {"Write", "write", "/etc/passwd", "deny deny_system_files critical"},
      // A folder of the user's that happens to be called usr, bin or etc holds no system files.
      {"Write", "write", R"(D:\work\usr\notes.txt)", "confirm write_outside_workspace medium"},
      {"Write", "write", "/home/me/proj/bin/run.sh", "confirm write_outside_workspace medium"},
      {"Write", "write", "/usr/local/bin/tool", "deny deny_system_files critical"},
      {"Write", "write", "/srv/app/main.go", "confirm write_outside_workspace medium"},
      // A shell command is weighed by the shell analysis before the rules.
      {"Execute", "execute", "rm -rf /", "deny dangerous pattern blocked: recursive deletion of root filesystem critical"},
      {"execute", "execute", "rm -rf ~", "deny dangerous pattern blocked: recursive deletion of home directory critical"},
      {"Execute", "execute", "go build ./...", "allow execute_allowed low"},
      {"Delete", "delete", "/srv/app/main.go", "confirm confirm_delete medium"},
      {"WebFetch", "network", "https://example.com", "confirm no_rule_matched medium"},
  };
  Firewall fw;
  for (const auto& c : cases) EXPECT_EQ(shown(fw.Check(req(c.tool, c.action, c.target))), c.want) << c.target;

  // A shell call that removes files is classified as a delete; the analysis still refuses the
  // whole tree, and the deletion rule decides the rest.
  auto cls = ClassifyTool("Execute", Json{{"command", "rm -rf /"}});
  EXPECT_EQ(shown(fw.Check(req("Execute", cls.action, cls.target))),
            "deny dangerous pattern blocked: recursive deletion of root filesystem critical");
  cls = ClassifyTool("Execute", Json{{"command", "rm -rf /tmp/build"}});
  EXPECT_EQ(shown(fw.Check(req("Execute", cls.action, cls.target))), "confirm confirm_delete medium");
}

// The firewall weighs a shell call by the shell analysis itself, so the two never disagree: what
// the analysis refuses is denied with its reason, what it cannot parse waits for the user, and a
// program with its arguments is weighed as the command line it runs.
TEST_F(FirewallTest, ShellCallsAreWeighedByTheShellAnalysis) {
  struct Case {
    std::string tool;
    Json params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Execute", {{"command", "rm -fr /"}}, "deny dangerous pattern blocked: recursive deletion of root filesystem critical"},
      {"Execute", {{"command", "dd of=/dev/sda"}}, "deny dangerous pattern blocked: raw disk write — dd command critical"},
      {"bash", {{"command", "mkfs /dev/sda1"}}, "deny dangerous pattern blocked: filesystem format command critical"},
      {"Bash", {{"command", "mkfs.ext4 /dev/sda1"}}, "deny dangerous pattern blocked: filesystem format command critical"},
      {"Execute", {{"program", "rm"}, {"args", Json::array({"-fr", "/"})}},
       "deny dangerous pattern blocked: recursive deletion of root filesystem critical"},
      {"Execute", {{"program", "dd"}, {"args", Json::array({"of=/dev/sda"})}},
       "deny dangerous pattern blocked: raw disk write — dd command critical"},
      {"Execute", {{"command", "echo hi > out.txt"}},
       "deny output redirection detected — use Write/Create/Append tools instead high"},
      {"Execute", {{"command", "ls |"}}, "confirm shell_not_analysed high"},
      {"Execute", {{"command", "ls -la"}}, "allow execute_allowed low"},
      {"Execute", {{"program", "ls"}, {"args", Json::array({"-la"})}}, "allow execute_allowed low"},
      {"Execute", {{"command", "rm -rf /tmp/build"}}, "confirm confirm_delete medium"},
  };
  Firewall fw;
  for (const auto& c : cases) {
    auto cls = ClassifyTool(c.tool, c.params);
    Request r = req(c.tool, cls.action, cls.target);
    r.Params = c.params;
    EXPECT_EQ(shown(fw.Check(r)), c.want) << c.params.dump();
  }
  // A project's deny rule still refuses a command that could not be analysed; its allow rule
  // does not let one through unasked.
  fw.AddRule(rule("deny_curl", "*", "", {"curl *"}, "deny", "high"));
  fw.AddRule(rule("allow_ls", "*", "", {"ls *"}, "allow", "low"));
  EXPECT_EQ(shown(fw.Check(req("Execute", "execute", "curl x |"))), "deny deny_curl high");
  EXPECT_EQ(shown(fw.Check(req("Execute", "execute", "ls |"))), "confirm shell_not_analysed high");
  EXPECT_EQ(shown(fw.Check(req("Execute", "execute", "ls -la"))), "allow allow_ls low");
}

TEST_F(FirewallTest, WithoutRulesTheActionDecides) {
  Firewall fw(std::vector<Rule>{});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read", "allow read_allowed low"},       {"write", "confirm write_outside_workspace medium"},
      {"execute", "allow execute_allowed low"}, {"delete", "confirm no_rule_matched medium"},
      {"network", "confirm no_rule_matched medium"},
  };
  for (const auto& [action, want] : cases) EXPECT_EQ(shown(fw.Check(req("T", action, "/x/y"))), want) << action;
}

TEST_F(FirewallTest, RulesAreConsultedLastAddedFirstAndMatchToolsIgnoringCaseButActionsExactly) {
  Firewall fw;
  fw.AddRule(rule("r1", "*", "", {"/data/*"}, "deny", "high"));
  fw.AddRule(rule("r2", "*", "", {"/data/keep/*"}, "allow", "low"));
  std::vector<std::string> names;
  for (const auto& r : fw.Rules()) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"r2", "r1", "deny_rm_rf_root", "deny_system_files", "confirm_credentials",
                                             "confirm_delete", "allow_read"}));
  EXPECT_EQ(shown(fw.Check(req("Write", "write", "/data/keep/a"))), "allow r2 low");
  EXPECT_EQ(shown(fw.Check(req("Write", "write", "/data/x"))), "deny r1 high");

  Firewall own(std::vector<Rule>{rule("lower", "execute", "", {"make*"}, "deny"),
                                 rule("capital", "*", "Write", {"*"}, "deny")});
  EXPECT_EQ(own.Check(req("Execute", "execute", "make all")).Reason, "lower");
  EXPECT_EQ(own.Check(req("Write", "write", "/x")).Reason, "write_outside_workspace");
  // A rule without patterns never matches.
  Firewall empty(std::vector<Rule>{rule("nothing", "*", "", {}, "deny")});
  EXPECT_EQ(empty.Check(req("Read", "read", "/x")).Reason, "read_allowed");
}

TEST_F(FirewallTest, PatternsMatchAsGlobsOrAsPiecesInOrder) {
  struct Case {
    std::string pattern, target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*/.env", "/srv/.env", true},
      {"*/.env", "/srv/.env.local", true},  // the pieces are found anywhere
      {"/usr/*", "/home/me/usr/x", false},  // a pattern from the root matches from the start
      {"/usr/*", "/usr/lib/x", true},
      {"/a/*/c*", "/a/b/cd", true},
      {"*/.ssh/*", "/home/me/.ssh/id_rsa", true},
      {"*.go", "/a/b/c.GO", true},
      {"/a/?.txt", "/a/b.txt", true},
      {"/a/?.txt", "/a/bc.txt", false},
      {"/a/[bc].txt", "/a/c.txt", true},
      {"/a/[^bc].txt", "/a/c.txt", false},
      {"/a/[b-d].txt", "/a/d.txt", true},
      {"/a/[bc.txt", "/a/[bc.txt", false},  // malformed: no glob match, and no star
      {"/a/[bc*", "/a/[bcx", true},         // malformed, but its pieces occur
      {"C:\\Windows\\*", "c:/windows/x", true},
      {"rm -rf /", "rm -rf /tmp", false},   // no star: the whole target only
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.target), c.want) << c.pattern << " " << c.target;
}

TEST_F(FirewallTest, ExtensionListRefusesOtherWritesWithTheExtensionsNamed) {
  Firewall fw;
  fw.SetWorkspacePath(ws);
  fw.SetAllowedExtensions({".go"});
  EXPECT_EQ(shown(fw.Check(req("Write", "write", ws + "/A.GO"))), "allow workspace_scoped low");
  EXPECT_EQ(shown(fw.Check(req("Write", "write", ws + "/Makefile"))), "deny extension_blocked: (allowed: .go) high");
  EXPECT_EQ(shown(fw.Check(req("Write", "write", ws + "/a.txt"))), "deny extension_blocked:.txt (allowed: .go) high");
  // Only writes are tested.
  EXPECT_EQ(fw.Check(req("Read", "read", ws + "/a.txt")).Permission, "allow");
  fw.SetAllowedExtensions({".go", ".MD"});
  EXPECT_EQ(fw.Check(req("Write", "write", ws + "/README.md")).Permission, "allow");
  EXPECT_EQ(fw.Check(req("Write", "write", ws + "/x.yaml")).Reason, "extension_blocked:.yaml (allowed: .go, .MD)");
}

TEST_F(FirewallTest, StrictConfinementComparesRealPlaces) {
  Firewall fw;
  fw.SetWorkspacePath(ws + "/");
  fw.SetStrictWorkspace(true);
  std::string upper = dir.path + "/Proj";
  std::filesystem::create_symlink(dir / "elsewhere/created.txt", dir / "proj/dang");
  struct Case {
    std::string tool, action, target, want;
  };
  const std::vector<Case> cases = {
      {"Write", "write", ws, "allow workspace_scoped low"},
      {"Write", "write", ws + "/src/a.go", "allow workspace_scoped low"},
      {"Write", "write", ws + "/src/./new/../b.go", "allow workspace_scoped low"},
      {"Write", "write", ws + "/../x", "deny outside_workspace high"},
      {"Write", "write", ws + "/src/../../elsewhere/a", "deny outside_workspace high"},
      {"Write", "write", upper + "/a", "deny outside_workspace high"},  // another folder on Linux
      {"Write", "write", ws + "/out/a.go", "deny outside_workspace high"},  // a link to a folder outside
      {"Write", "write", ws + "/out", "deny outside_workspace high"},
      {"Write", "write", ws + "/out/", "deny outside_workspace high"},
      {"Write", "write", ws + "/new/../out/a.go", "deny outside_workspace high"},  // ".." after a missing folder
      {"Write", "write", ws + "/fifo", "allow workspace_scoped low"},  // judged without being opened
      {"Write", "write", ws + "/null", "deny outside_workspace high"},  // a link to a device outside
      {"Write", "write", "/dev/null", "deny outside_workspace high"},
      {"Write", "write", ws + "2/a.go", "deny outside_workspace high"},
      // A relative path is taken from the workspace folder.
      {"Write", "write", "src/a.go", "allow workspace_scoped low"},
      {"Read", "read", "notes.txt", "allow allow_read low"},
      {"Write", "write", "../x", "deny outside_workspace high"},
      {"Write", "write", "out/a.go", "deny outside_workspace high"},
      // ".." after a link is the parent of where the link leads, as the kernel reads it.
      {"Write", "write", ws + "/out/../victim.txt", "deny outside_workspace high"},
      {"Delete", "delete", ws + "/out/../gone.txt", "deny outside_workspace high"},
      {"Read", "read", "out/../s.txt", "deny outside_workspace high"},
      // A dangling link creates its file where it leads.
      {"Write", "write", ws + "/dang", "deny outside_workspace high"},
      // A deletion removes the link itself, which is inside.
      {"Delete", "delete", ws + "/out", "confirm confirm_delete medium"},
      {"WebFetch", "network", "https://example.com", "deny outside_workspace high"},
      {"Execute", "execute", "ls /", "allow execute_allowed low"},
      {"Read", "read", ws + "/src/a.go", "allow allow_read low"},
      // Confinement comes before the rules: a deny rule never sees an outside target.
      {"Write", "write", "/etc/passwd", "deny outside_workspace high"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(fw.Check(req(c.tool, c.action, c.target))), c.want) << c.target;
  EXPECT_EQ(fw.WorkspacePath(), util::toLower(ws)) << "stored normalised";

  // Off, or without a workspace, nothing is confined.
  fw.SetStrictWorkspace(false);
  EXPECT_EQ(shown(fw.Check(req("Write", "write", ws + "/../x"))), "confirm write_outside_workspace medium");
  Firewall noWorkspace;
  noWorkspace.SetStrictWorkspace(true);
  EXPECT_EQ(noWorkspace.Check(req("Write", "write", "/x/y")).Reason, "write_outside_workspace");
}

TEST_F(FirewallTest, RulesAndExtensionsAlsoJudgeWhereALinkLeads) {
  // A project as a cloned repository may bring it: links to system folders, credentials and
  // files of other kinds, each under an innocent name.
  dir.mkdir("home/.ssh");
  dir.write("home/.ssh/id_rsa", "secret");
  dir.write("elsewhere/profile", "");
  std::filesystem::create_directory_symlink("/etc", dir / "proj/conf");
  std::filesystem::create_symlink(dir / "home/.ssh/id_rsa", dir / "proj/notes.txt");
  std::filesystem::create_symlink(dir / "elsewhere/profile", dir / "proj/main.go");
  Firewall fw;
  fw.SetWorkspacePath(ws);
  struct Case {
    std::string tool, action, target, want;
  };
  const std::vector<Case> cases = {
      {"Write", "write", ws + "/conf/hosts", "deny deny_system_files critical"},
      {"Write", "write", ws + "/conf/new/../x", "deny deny_system_files critical"},
      {"Read", "read", ws + "/notes.txt", "confirm_sensitive confirm_credentials high"},
      // A listing or a search of a credential folder reads what it holds.
      {"Grep", "read", dir.path + "/home/.ssh", "confirm_sensitive confirm_credentials high"},
      {"Read", "read", ws + "/src/a.go", "allow allow_read low"},
      {"Write", "write", ws + "/src/a.go", "allow workspace_scoped low"},
      {"Write", "write", ws + "/main.go", "confirm write_outside_workspace medium"},
      // A command or an address is not a path, whatever it starts with.
      {"Execute", "execute", "/bin/sh -c true", "allow execute_allowed low"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(fw.Check(req(c.tool, c.action, c.target))), c.want) << c.target;

  fw.SetAllowedExtensions({".go"});
  EXPECT_EQ(shown(fw.Check(req("Write", "write", ws + "/main.go"))), "deny extension_blocked: (allowed: .go) high");
  EXPECT_EQ(shown(fw.Check(req("Write", "write", ws + "/src/b.go"))), "allow workspace_scoped low");

  // A deletion removes a final link itself, not what it leads to; through a linked folder it
  // reaches the folder's entries.
  Firewall own(std::vector<Rule>{rule("keep", "*", "delete", {dir.path + "/elsewhere/*"}, "deny", "high")});
  own.SetWorkspacePath(ws);
  own.SetStrictWorkspace(true);
  EXPECT_EQ(shown(own.Check(req("Delete", "delete", ws + "/out/profile"))), "deny outside_workspace high");
  EXPECT_EQ(shown(own.Check(req("Delete", "delete", ws + "/main.go"))), "allow workspace_scoped low");
  own.SetStrictWorkspace(false);
  EXPECT_EQ(shown(own.Check(req("Delete", "delete", ws + "/out/profile"))), "deny keep high");
  EXPECT_EQ(shown(own.Check(req("Delete", "delete", ws + "/out"))), "allow workspace_scoped low");
}

TEST_F(FirewallTest, ProjectRulesKeepEveryDenyAheadOfTheirConfirmationsAndReplaceTheEarlierProject) {
  Firewall fw;
  fw.AddRule(rule("console", "*", "", {"/console/*"}, "allow", "low"));
  // As a project lists them: deny A, B; confirm C, D; each list last entry first.
  fw.SetProjectRules({rule("B", "*", "", {"/b/*"}, "deny", "high"), rule("A", "*", "", {"/shared/*"}, "deny", "high")},
                     {rule("D", "*", "", {"/d/*"}, "confirm"), rule("C", "*", "", {"/shared/*"}, "confirm")});
  std::vector<std::string> names;
  for (const auto& r : fw.Rules()) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "console", "deny_rm_rf_root", "deny_system_files", "D", "C",
                                             "confirm_credentials", "confirm_delete", "allow_read"}));
  // A target that matches both a deny entry and a confirm entry is denied.
  EXPECT_EQ(shown(fw.Check(req("Write", "write", "/shared/x"))), "deny A high");
  // A project's confirmation never turns a built-in deny into a question.
  fw.SetProjectRules({}, {rule("etc", "*", "", {"/etc/*"}, "confirm")});
  EXPECT_EQ(fw.Check(req("Write", "write", "/etc/hosts")).Reason, "deny_system_files");
  names.clear();
  for (const auto& r : fw.Rules()) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"console", "deny_rm_rf_root", "deny_system_files", "etc",
                                             "confirm_credentials", "confirm_delete", "allow_read"}))
      << "the earlier project's rules are gone";
}

TEST_F(FirewallTest, EvaluateResolvesConfirmationsThroughAutonomyAndTheCallback) {
  Firewall fw;
  auto del = req("Delete", "delete", "/x");
  EXPECT_EQ(fw.Evaluate(del), (std::pair<bool, Decision>{true, Decision{"confirm", "confirm_delete", "medium"}}))
      << "no callback: allowed";

  std::vector<std::string> asked;
  bool answer = false;
  fw.SetConfirmFunc([&](const Request& r, const Decision& d) {
    asked.push_back(r.Tool + "|" + d.Reason + "|" + r.SessionID);
    return answer;
  });
  fw.SetAutonomousMode(true);
  auto [allowed, d] = fw.Evaluate(del);
  EXPECT_FALSE(allowed);
  EXPECT_EQ(shown(d), "confirm autonomous_mode_blocked medium");
  EXPECT_TRUE(asked.empty());

  del.Autonomous = true;
  del.SessionID = "s1";
  EXPECT_FALSE(fw.Evaluate(del).first);
  answer = true;
  EXPECT_TRUE(fw.Evaluate(del).first);
  EXPECT_EQ(asked, (std::vector<std::string>{"Delete|confirm_delete|s1", "Delete|confirm_delete|s1"}));

  // A deny is never asked about; an allow never needs to be.
  EXPECT_EQ(fw.Evaluate(req("Write", "write", "/etc/x")), (std::pair<bool, Decision>{false, {"deny", "deny_system_files", "critical"}}));
  EXPECT_TRUE(fw.Evaluate(req("Read", "read", "/x")).first);
  Firewall odd(std::vector<Rule>{rule("odd", "*", "", {"*"}, "maybe")});
  EXPECT_FALSE(odd.Evaluate(req("Read", "read", "/x")).first) << "an unknown permission refuses";
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(FirewallTest, SettingsMayChangeWhileCallsAreJudged) {
  Firewall fw;
  fw.SetWorkspacePath(ws);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      fw.SetAutonomousMode(i % 2 == 0);
      fw.SetStrictWorkspace(i % 3 == 0);
      fw.SetAllowedExtensions(i % 2 ? std::vector<std::string>{".go"} : std::vector<std::string>{});
      fw.AddRule(rule("r" + std::to_string(i), "*", "", {"/nothing/" + std::to_string(i)}, "deny"));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto [allowed, d] = fw.Evaluate(req("Delete", "delete", ws + "/a.go"));
    EXPECT_FALSE(d.Permission.empty());
    (void)allowed;
  }
  stop = true;
  setter.join();
}

}  // namespace
}  // namespace solvaren::firewall
