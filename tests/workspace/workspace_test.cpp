/*
 * Checks how a project folder `.solvaren` is found, created, loaded and added to, mostly through
 * real files in scratch folders. New turns a path into a workspace and loads the project folder if
 * there is one; Init and InitDefault create that folder and leave the workspace loaded. Later
 * calls on the same object, such as Load and AddMemory, work on those files, so tests often
 * compare both the in-memory records and the text on disk. The parsers and insertAfterSection are
 * also driven directly with literal text, which pins down their edge cases without a folder.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/clock.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "util/writer.h"
#include "support/file_size_limit.h"
#include "support/scratch.h"

namespace solvaren::workspace {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;

TEST(WorkspaceNew, OpensAFolderWithoutProjectFolderUnloaded) {
  ScratchDir d;
  auto ws = New(d.path);
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_EQ((*ws)->Path, d.path);
  // The ID is the first 16 hex digits, that is 64 bits, of the hash of the absolute path, so it
  // stays the same each time the same path is opened.
  EXPECT_EQ((*ws)->ID, util::sha256Hex(d.path).substr(0, 16));
  EXPECT_FALSE((*ws)->Project);
  EXPECT_FALSE((*ws)->Rules);
  EXPECT_FALSE((*ws)->Initialized());
  EXPECT_FALSE((*ws)->Exists());
  EXPECT_EQ((*ws)->Dir(), d.path + "/.solvaren");
}

TEST(WorkspaceNew, EmptyPathMeansTheCurrentFolderAndRelativePathsAreMadeAbsolute) {
  ScratchDir d;
  d.mkdir("sub");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  // The current folder belongs to the whole process, so it is put back before the results are
  // checked: an ASSERT that fails returns at once and would otherwise leave later tests in a
  // scratch folder.
  ASSERT_EQ(chdir(d.path.c_str()), 0);
  auto here = New("");
  auto rel = New("sub/../sub/");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(here && rel);
  EXPECT_EQ((*here)->Path, d.path);
  EXPECT_EQ((*rel)->Path, d.path + "/sub");
}

// The two names differ only in case. The hash is taken over the text as given, so the IDs differ
// even where a file system treats both names as one folder.
TEST(WorkspaceNew, IdDependsOnTheExactPathText) {
  ScratchDir d;
  d.mkdir("Proj");
  d.mkdir("proj");
  auto a = New(d / "Proj");
  auto b = New(d / "proj");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->ID, (*b)->ID);
  EXPECT_EQ((*a)->ID.size(), 16u);
}

TEST(WorkspaceInitDefault, WritesTheDefaultProjectFolderAndLoadsIt) {
  ScratchHome home;
  ScratchDir d;
  auto ws = *New(d.path);
  ASSERT_TRUE(ws->InitDefault());
  EXPECT_TRUE(ws->Initialized());
  ASSERT_TRUE(ws->Project);
  EXPECT_EQ(ws->Project->Name, "Meu Projeto");
  EXPECT_EQ(ws->Project->Description, "Descreva seu projeto aqui. Esta seção é injetada no contexto do LLM.");
  ASSERT_TRUE(ws->Rules);
  EXPECT_EQ(ws->Rules->Project.Name, "Meu Projeto");
  EXPECT_EQ(ws->Rules->Project.Language, "");
  EXPECT_EQ(ws->Rules->Rules.size(), 4u);
  EXPECT_EQ(ws->Rules->Firewall.Deny, (std::vector<std::string>{"rm -rf /", "DROP TABLE", "DELETE FROM * WHERE 1=1"}));
  EXPECT_EQ(ws->Rules->Firewall.Confirm, (std::vector<std::string>{"git push", "deploy", "migrate"}));
  EXPECT_TRUE(ws->Rules->Firewall.Allow.empty());
  EXPECT_FALSE(ws->Rules->AutoClear.Enabled);
  EXPECT_EQ(ws->Rules->AutoClear.MaxTurns, 0);
  EXPECT_EQ(ws->Rules->AutoClear.MaxTokensPct, 0);
  EXPECT_FALSE(ws->Rules->AutoClear.Notify);
  // The whole map is compared, so an extra key fails too. Values stay text: max_tokens is the
  // string "4000", not a number.
  EXPECT_EQ(ws->Rules->Context, (std::map<std::string, std::string>{{"max_tokens", "4000"}, {"prioritize", "recent"}}));

  for (const char* f : {"PROJECT.md", "RULES.yaml", "MEMORY.md", ".todo.md", "skills/example/SKILL.yaml",
                        "skills/example/SKILL.md", "hooks/README.md", ".gitignore"}) {
    EXPECT_TRUE(d.exists(std::string(".solvaren/") + f)) << f;
    EXPECT_EQ(d.mode(std::string(".solvaren/") + f), 0644u) << f;
  }
  EXPECT_TRUE(d.exists(".solvaren/cache"));
  EXPECT_EQ(d.mode(".solvaren/cache"), 0755u);
  EXPECT_EQ(d.read(".solvaren/.gitignore"), "cache/\n*.bak\n");
  std::string todo = d.read(".solvaren/.todo.md");
  EXPECT_NE(todo.find("## Backlog\n- [ ] Primeira tarefa de exemplo\n- [ ] Segunda tarefa de exemplo\n"), std::string::npos);
}

// The check for an existing folder comes before the first write: the user's PROJECT.md keeps its
// text, and no RULES.yaml appears beside it.
TEST(WorkspaceInitDefault, RefusesAnExistingProjectFolderAndChangesNothing) {
  ScratchDir d;
  d.write(".solvaren/PROJECT.md", "# Mine\n");
  auto ws = *New(d.path);
  auto st = ws->InitDefault();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "workspace already exists");
  EXPECT_EQ(d.read(".solvaren/PROJECT.md"), "# Mine\n");
  EXPECT_FALSE(d.exists(".solvaren/RULES.yaml"));

  // A plain file of that name counts as existing too.
  ScratchDir e;
  e.write(".solvaren", "x");
  EXPECT_EQ((*New(e.path))->InitDefault().error().message, "workspace already exists");
}

TEST(WorkspaceInitDefault, ReportsTheFolderThatCannotBeCreated) {
  ScratchDir d;
  d.write("file", "x");
  auto ws = *New(d / "file");  // the project root is a plain file: nothing can go below it
  auto st = ws->InitDefault();
  ASSERT_FALSE(st);
  // Only the start of the message is fixed; what follows the colon is the reason for the failure.
  EXPECT_TRUE(st.error().message.starts_with("creating directory " + d.path + "/file/.solvaren: ")) << st.error().message;
}

// An initialisation the disk stops part-way (at its first file, or after some were written)
// takes back what it made: the project has no half-made .solvaren, and the next try, once the
// disk takes writes, makes the whole folder.
TEST(WorkspaceInit, AnInitialisationThatFailsLeavesNothingAndCanBeDoneAgain) {
  ScratchHome home;
  struct Init {
    const char* name;
    util::Status (*run)(Workspace&);
    rlim_t limit;  // PROJECT.md, written first, fits below it; RULES.yaml, next, does not
  };
  // Each limit must lie between the sizes of that template's PROJECT.md and RULES.yaml. If a
  // template text changes, check its limit again, or the part-way case may stop at the first file
  // or not fail at all.
  const Init inits[] = {
      {"default", [](Workspace& ws) { return ws.InitDefault(); }, 700},
      {"named", [](Workspace& ws) { return ws.Init("Loja"); }, 400},
  };
  struct Failure {
    const char* name;
    util::WriteFault fault;  // None: the init's file size limit
    const char* said;
  };
  const Failure failures[] = {
      {"full disk", util::WriteFault::NoSpace, "no space left on device"},
      {"read-only", util::WriteFault::ReadOnly, "read-only file system"},
      {"part-way", util::WriteFault::None, "file too large"},
  };
  for (const Init& init : inits) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(init.name) + " / " + f.name);
      // Each of the 2 x 3 = 6 combinations gets its own folder, so nothing left by one can make
      // the next report an existing workspace.
      ScratchDir d;
      auto ws = *New(d.path);
      util::Status st = util::ok();
      if (f.fault == util::WriteFault::None) {
        // The limit ends with this block, as the fault scope does in the other branch, so the
        // second attempt below runs with writes working again.
        testing::FileSizeLimit limit(init.limit);
        st = init.run(*ws);
      } else {
        util::WriteFaultScope scope(d.path, f.fault);
        st = init.run(*ws);
      }
      ASSERT_FALSE(st);
      // The message is lowered first because system error texts may start with a capital, while
      // the expected pieces are in lower case.
      EXPECT_NE(util::toLower(st.error().message).find(f.said), std::string::npos) << st.error().message;
      EXPECT_FALSE(d.exists(".solvaren")) << "a half-made project folder stays";
      EXPECT_FALSE(ws->Initialized());
      // The same workspace object is used again, so the failed run must leave neither files nor
      // state that blocks a new start.
      ASSERT_TRUE(init.run(*ws)) << "done again once the disk takes writes";
      EXPECT_TRUE(d.exists(".solvaren/MEMORY.md"));
    }
  }
}

TEST(WorkspaceInit, WritesTheSmallTemplatesWithTheName) {
  ScratchDir d;
  auto ws = *New(d.path);
  ASSERT_TRUE(ws->Init("Loja"));
  EXPECT_EQ(ws->Project->Name, "Loja");
  EXPECT_EQ(ws->Project->Description, "[Descreva seu projeto aqui]");
  EXPECT_EQ(ws->Rules->Project.Name, "Loja");
  EXPECT_EQ(ws->Rules->Rules.size(), 3u);
  EXPECT_EQ(ws->Rules->Context.at("max_tokens"), "4000");
  EXPECT_TRUE(ws->Rules->Firewall.Deny.empty());
  EXPECT_FALSE(ws->Rules->AutoClear.Enabled);  // the block is commented out
  EXPECT_TRUE(d.exists(".solvaren/skills"));
  EXPECT_TRUE(d.exists(".solvaren/hooks"));
  EXPECT_FALSE(d.exists(".solvaren/.todo.md"));
  EXPECT_EQ(d.read(".solvaren/MEMORY.md"),
            "# Memória do Projeto\n\nEste arquivo é atualizado automaticamente pelo SOLVAREN para manter contexto "
            "entre sessões.\n\n## Resumos\n\n## Decisões\n\n## Referências\n");
  // A second Init is refused even with another name, by the same rule as InitDefault.
  EXPECT_EQ(ws->Init("x").error().message, "workspace already exists");
}

// The first title with text gives the name, taken untrimmed after "# ". A description runs from
// its heading to the next line starting with "##", deeper headings included; its lines are
// trimmed, blank ones dropped and the rest joined with single spaces.
TEST(ParseProjectMD, NameAndDescriptionRules) {
  // In the fifth case the lines " a ", "", " b", "# not an end" and " c" become "a b # not an end
  // c", and the "#" line also sets the name. The last two cases show that a later heading starting
  // with the same words begins the description afresh, even if nothing follows it.
  struct Case {
    const char* text;
    const char* name;
    const char* description;
  } cases[] = {
      {"no title\n## Descrição\n text \n", "", "text"},
      {"# First\n# Second\n", "First", ""},
      {"#\n# \n#  Padded\r\nx", " Padded\r", ""},
      {"# P\n## Descrição\n### Sub\nhidden\n", "P", ""},
      {"## Descrição\n a \n\n b\n# not an end\n c\n## Stack\nd\n", "not an end", "a b # not an end c"},
      {"## Descrição\nold\n## Descrição longa\nnew\n", "", "new"},
      {"## Descrição\nkept\n## Descrição\n", "", ""},
  };
  for (const auto& c : cases) {
    ProjectConfig p;
    parseProjectMD(c.text, p);
    EXPECT_EQ(p.Name, c.name) << c.text;
    EXPECT_EQ(p.Description, c.description) << c.text;
  }
}

// A missing file and a malformed one are treated differently: the first leaves the loaded record
// alone, the second replaces it with an empty one. Load reports success in both cases.
TEST(WorkspaceLoad, KeepsRecordsWhoseFilesAreGoneAndReadsBadYamlAsEmptyRules) {
  ScratchDir d;
  d.write(".solvaren/PROJECT.md", "# A\n");
  d.write(".solvaren/RULES.yaml", "rules:\n  - one\n");
  auto ws = *New(d.path);
  ASSERT_TRUE(ws->Rules);
  std::filesystem::remove(d / ".solvaren/RULES.yaml");
  // RULES.yaml is gone, yet the rule "one" read by New must survive.
  ASSERT_TRUE(ws->Load());
  ASSERT_TRUE(ws->Rules);
  EXPECT_EQ(ws->Rules->Rules, std::vector<std::string>{"one"});

  d.write(".solvaren/RULES.yaml", "rules: [unclosed\n  : : :\n");
  ASSERT_TRUE(ws->Load());
  ASSERT_TRUE(ws->Rules);
  EXPECT_TRUE(ws->Rules->Rules.empty());
  EXPECT_TRUE(ws->Rules->Firewall.Deny.empty());
}

TEST(ParseRulesYaml, ReadsEveryKeyAndSkipsValuesOfTheWrongKind) {
  // Without a comma, [.go .md] is a list of one item, ".go .md". The map inside rules and the
  // nested context value are dropped while their neighbours stay; a number where deny needs a list
  // gives an empty list, and max_tokens_pct: x stays 0.
  RulesConfig r = parseRulesYaml(
      "project: {name: P, language: go .go}\n"
      "rules: [a, {x: 1}, b]\n"
      "firewall:\n  allow: [.go .md]\n  deny: 5\n  confirm: [push]\n"
      "context: {max_tokens: \"4000\", prioritize: recent, nested: {a: b}}\n"
      "auto_clear: {enabled: true, max_turns: 20, max_tokens_pct: x, notify: yes}\n"
      "unknown: 1\n");
  EXPECT_EQ(r.Project.Language, "go .go");
  EXPECT_EQ(r.Rules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Firewall.Allow, std::vector<std::string>{".go .md"});
  EXPECT_TRUE(r.Firewall.Deny.empty());
  EXPECT_EQ(r.Firewall.Confirm, std::vector<std::string>{"push"});
  EXPECT_EQ(r.Context, (std::map<std::string, std::string>{{"max_tokens", "4000"}, {"prioritize", "recent"}}));
  EXPECT_TRUE(r.AutoClear.Enabled);
  EXPECT_EQ(r.AutoClear.MaxTurns, 20);
  EXPECT_EQ(r.AutoClear.MaxTokensPct, 0);
  EXPECT_TRUE(r.AutoClear.Notify);
}

// The text goes after the end of the first line that contains the heading anywhere, so "### ## H
// x" matches "## H". A missing heading is added at the end after a blank line. If the heading ends
// the text without a newline, the entry is joined straight onto it, giving "## HE".
TEST(InsertAfterSection, Cases) {
  EXPECT_EQ(insertAfterSection("a\n## H\nb\n", "## H", "E"), "a\n## H\nEb\n");
  EXPECT_EQ(insertAfterSection("a\n### ## H x\nb", "## H", "E"), "a\n### ## H x\nEb");
  EXPECT_EQ(insertAfterSection("a\n", "## H", "E"), "a\n\n## H\nE");
  EXPECT_EQ(insertAfterSection("a\n## H", "## H", "E"), "a\n## HE");
}

TEST(WorkspaceAddMemory, PlacesEntriesByKind) {
  ScratchHome home;
  ScratchDir d;
  auto ws = *New(d.path);
  // Without a project folder nothing is written.
  ASSERT_TRUE(ws->AddMemory("decision", "x"));
  EXPECT_FALSE(d.exists(".solvaren"));

  ASSERT_TRUE(ws->InitDefault());
  // The clock stands still, so the stamp worked out here matches the written one even if the real
  // minute changes during the test.
  auto clock = std::make_shared<util::FakeClock>(util::WallClock::now());
  ws->setClock(clock);
  std::string stamp = util::formatLocal(clock->now(), "%Y-%m-%d %H:%M");
  std::string before = d.read(".solvaren/MEMORY.md");

  ASSERT_TRUE(ws->AddMemory("decision", "Usar SQLite"));
  std::string after = d.read(".solvaren/MEMORY.md");
  std::string entry = "\n### [" + stamp + "] decision\nUsar SQLite\n";
  // The entry starts with its own newline, which leaves a blank line under the heading, and it
  // lands before the template's comment, so newer decisions come above older text.
  EXPECT_NE(after.find("## Decisões\n" + entry + "<!-- Decisões importantes tomadas no projeto -->"), std::string::npos)
      << after;

  ASSERT_TRUE(ws->AddMemory("summary", "Resumo"));
  after = d.read(".solvaren/MEMORY.md");
  // This tail has the shape insertAfterSection gives for a missing heading: a newline, the
  // heading, then the entry.
  EXPECT_TRUE(after.ends_with("\n## Resumos\n\n### [" + stamp + "] summary\nResumo\n")) << after;

  // A kind without a section of its own goes to the very end of the file, with no heading added.
  ASSERT_TRUE(ws->AddMemory("note", "solta"));
  EXPECT_TRUE(d.read(".solvaren/MEMORY.md").ends_with("\n### [" + stamp + "] note\nsolta\n"));
  EXPECT_EQ(d.mode(".solvaren/MEMORY.md"), 0644u);
}

TEST(WorkspaceGlobalMemoryPath, IsUnderTheUserFolder) {
  ScratchHome home;
  ScratchDir d;
  auto ws = *New(d.path);
  // The path is built from the user folder and the ID alone, so it is available before any project
  // folder exists, and projects at different paths get separate places.
  EXPECT_EQ(ws->GetGlobalMemoryPath(), home.dir.path + "/.solvaren/workspaces/" + ws->ID);
}

}  // namespace
}  // namespace solvaren::workspace
