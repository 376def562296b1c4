// Definition loading: precedence, folder errors, validation of one folder, and new definitions.
#include <gtest/gtest.h>

#include <chrono>

#include "subagents/loader.h"
#include "subagents_fixture.h"
#include "util/files.h"
#include "util/project_fs.h"
#include "util/strings.h"
#include "util/writer.h"

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

// Runs the definition loader on real files: a test writes SUBAGENT.yaml folders at project or
// personal level, calls LoadAll, then looks at Get, List and GetErrors. A Loader answers from its
// last LoadAll, so files written or removed later show only after another load. A folder that
// cannot be used becomes one error entry and the others still load. CreateSubagent writes a
// definition into the project, and ValidateSubagent checks one folder without loading it. The key
// kinds are tested on parseSubagentYaml directly.
class LoaderTest : public SubagentsTest {};

TEST_F(LoaderTest, ProjectReplacesPersonalReplacesBuiltIn) {
  Loader l(project);
  l.LoadAll();
  ASSERT_TRUE(l.Get("analyzer"));
  EXPECT_TRUE(l.Get("analyzer")->IsBuiltIn);
  // Nothing is written yet, so these seven are the built-ins. Adding a built-in changes this
  // number and also the 8 that manager_test.cpp expects from ListTypes.
  EXPECT_EQ(l.List().size(), 7u);

  // The last argument puts the file at the personal level. The folder is called mine, yet the
  // definition replaces analyzer: the type key decides what is replaced, not the folder name.
  writeDefinition("mine", "type: analyzer\nname: Personal\n", true);
  l.LoadAll();
  EXPECT_EQ(l.Get("analyzer")->Name, "Personal");
  EXPECT_TRUE(l.Get("analyzer")->IsPersonal);

  // The personal definition is still on disk here, so this shows the project level winning over it
  // and not just over the built-in.
  writeDefinition("deep", "type: analyzer\nname: Deep\ntimeout: 45\n");
  l.LoadAll();
  SubagentPtr a = l.Get("analyzer");
  EXPECT_EQ(a->Name, "Deep");
  EXPECT_FALSE(a->IsBuiltIn);
  EXPECT_FALSE(a->IsPersonal);
  EXPECT_EQ(a->SourceDir, project + "/.solvaren/subagents/deep");
  EXPECT_EQ(a->Timeout, 45);
  EXPECT_EQ(a->MaxTokens, 4000);  // defaults applied

  // Removing the files brings the built-in back at the next load.
  std::filesystem::remove_all(project + "/.solvaren");
  // Both levels have to go. With only the project folder removed, the personal definition would
  // win again instead of the built-in.
  std::filesystem::remove_all(home.dir.path + "/.solvaren/subagents");
  l.LoadAll();
  EXPECT_TRUE(l.Get("analyzer")->IsBuiltIn);
}

TEST_F(LoaderTest, TheFolderThatSortsLastWinsAndAFolderNamesAMissingType) {
  // Two folders of the same level claim one type. b sorts after a, so its definition replaces the
  // first, and the duplicate is not reported as an error.
  writeDefinition("a", "type: shared\nname: First\n");
  writeDefinition("b", "type: shared\nname: Second\n");
  writeDefinition("my-agent", "name: Mine\ndescription: sem type\n");
  Loader l(project);
  l.LoadAll();
  EXPECT_EQ(l.Get("shared")->Name, "Second");
  ASSERT_TRUE(l.Get("my-agent"));
  EXPECT_EQ(l.Get("my-agent")->Name, "Mine");
  EXPECT_TRUE(l.GetErrors().empty());
}

TEST_F(LoaderTest, BadFoldersAreRecordedAndTheRestLoads) {
  // This one parses, but its mode is refused by validation, so its message differs from those of
  // kinds and quoted, which already fail while the YAML is read.
  writeDefinition("x", "type: x\nmode: fast\n");
  util::mkdirAll(project + "/.solvaren/subagents/empty").value();
  writeDefinition("kinds", "type: kinds\nmax_depth: [1]\n");
  // The quotes make 30 a string, and a string is not converted for a number field.
  writeDefinition("quoted", "type: quoted\ntimeout: \"30\"\n");
  writeDefinition("good", "type: good\nname: Good\n");
  // A file lying directly in the subagents folder is not a definition folder: it is skipped
  // without an error, which is why four errors are expected and not five.
  util::atomicWrite(project + "/.solvaren/subagents/stray.yaml", "type: stray\n").value();
  Loader l(project);
  l.LoadAll();
  const auto& errors = l.GetErrors();
  // Errors come in the order of the folder names, not of writing: empty, kinds, quoted, x,
  // although x was written first.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_TRUE(errors[0].starts_with("subagent empty: SUBAGENT.yaml não encontrado: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("subagent kinds: SUBAGENT.yaml inválido: ")) << errors[1];
  EXPECT_TRUE(errors[2].starts_with("subagent quoted: SUBAGENT.yaml inválido: ")) << errors[2];
  EXPECT_EQ(errors[3], "subagent x: validação falhou: [mode inválido: fast]");
  EXPECT_TRUE(l.Get("good"));
  EXPECT_FALSE(l.Get("x"));
  EXPECT_FALSE(l.Get("stray"));
}

TEST_F(LoaderTest, AnAliasBombIsThatFoldersErrorAndTheBuiltInStays) {
  // Each later line lists the line before it ten times, so the size grows tenfold: a holds 10
  // values, b 100, c 1000, and h would hold 100 million. The text itself stays under 400 bytes, so
  // a limit on file size would not catch it; the count of nodes does.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + prev;
    bomb += "]\n";
    // An alias may only name an anchor defined earlier in the text, so each line points back at
    // the one just written.
    prev = c;
  }
  // The file claims a built-in type. Since it is refused as a whole, it must not displace the
  // built-in explorer, which the last check confirms.
  bomb += "type: explorer\nname: Bomb\n";
  writeDefinition("explorer", bomb);
  Loader l(project);
  l.LoadAll();
  ASSERT_EQ(l.GetErrors().size(), 1u);
  EXPECT_TRUE(l.GetErrors()[0].starts_with("subagent explorer: SUBAGENT.yaml inválido: yaml: more than 100000 nodes"))
      << l.GetErrors()[0];
  EXPECT_TRUE(l.Get("explorer")->IsBuiltIn);
}

TEST_F(LoaderTest, ValidatingOneFolder) {
  Loader l(project);
  const std::string root = project + "/.solvaren/subagents/";
  util::mkdirAll(root + "none").value();
  // The messages come without the "subagent none: " prefix that GetErrors puts before them, as the
  // caller already named the folder.
  EXPECT_EQ(l.ValidateSubagent(root + "none"), (std::vector<std::string>{"SUBAGENT.yaml não encontrado"}));

  // Read is a known tool and WebFetch is not. Anything is unknown too but stands under deny, and
  // only the allow list is reported on. Missing include files come first, in the order listed,
  // then the tools.
  writeDefinition("web", "type: web\ntools:\n  allow: [Read, WebFetch]\n  deny: [Anything]\n"
                         "context:\n  include_files: [docs/missing.md, README.md, /nowhere/at/all]\n");
  // A relative include path is looked up from the project root, not from the definition's folder.
  // Without this file README.md would be reported as a third missing include.
  util::atomicWrite(project + "/README.md", "x").value();
  EXPECT_EQ(l.ValidateSubagent(root + "web"),
            (std::vector<std::string>{"include_file não encontrado: docs/missing.md",
                                      "include_file não encontrado: /nowhere/at/all",
                                      "ferramenta desconhecida: WebFetch"}));
  // It still loads: validation of a folder is advice, not a load error.
  l.LoadAll();
  EXPECT_TRUE(l.Get("web"));

  writeDefinition("bad", "type: bad\nmode: fast\n");
  EXPECT_EQ(l.ValidateSubagent(root + "bad"),
            (std::vector<std::string>{"validação falhou: [mode inválido: fast]"}));
}

TEST_F(LoaderTest, CreatingADefinitionWritesTheTemplate) {
  Loader l(project);
  l.LoadAll();
  ASSERT_TRUE(l.CreateSubagent("sec-review", "Revisa segurança", "routine"));
  const std::string file = project + "/.solvaren/subagents/sec-review/SUBAGENT.yaml";
  // The file is compared byte for byte, comments and blank lines included, so a change to the
  // template must be made here as well. It holds no type key: the folder name supplies the type at
  // the next load.
  const std::string expected =
      "# Subagent: sec-review\n"
      "name: sec-review\n"
      "version: \"1.0\"\n"
      "description: Revisa segurança\n"
      "\n"
      "# Comportamento\n"
      "mode: routine\n"
      "model: inherit\n"
      "model_tier: standard\n"
      "max_tokens: 4000\n"
      "timeout: 300\n"
      "max_depth: 1\n"
      "\n"
      "# Capacidades\n"
      "capabilities:\n"
      "  read_files: true\n"
      "  write_files: false\n"
      "  execute_commands: false\n"
      "  web_search: false\n"
      "  spawn_subagents: false\n"
      "  execute_skills: true\n"
      "\n"
      "# Ferramentas permitidas\n"
      "tools:\n"
      "  allow:\n"
      "    - Read\n"
      "    - Grep\n"
      "    - Glob\n"
      "  # deny:\n"
      "  #   - Execute\n"
      "\n"
      "# Contexto inicial\n"
      "context:\n"
      "  system_prompt: |\n"
      "    Você é um assistente especializado.\n"
      "    [Descreva as responsabilidades aqui]\n"
      "  # include_files:\n"
      "  #   - \".solvaren/SOLVAREN.md\"\n"
      "\n"
      "# Comunicação\n"
      "communication:\n"
      "  report_progress: true\n"
      "  report_interval: 30\n"
      "  can_request_help: true\n"
      "\n"
      "# Competição\n"
      "competition:\n"
      "  eligible: true\n"
      "  strengths:\n"
      "    - sec-review\n";
  EXPECT_EQ(util::readFile(file).value(), expected);
  EXPECT_EQ(home.dir.mode("proj/.solvaren/subagents/sec-review/SUBAGENT.yaml"), 0644u);
  EXPECT_FALSE(l.Get("sec-review"));  // known from the next load on
  l.LoadAll();
  ASSERT_TRUE(l.Get("sec-review"));
  // The block style of the template drops the four spaces of indent and keeps the line break at
  // the end. Inside it the square brackets are plain text, not a list.
  EXPECT_EQ(l.Get("sec-review")->Context->SystemPrompt,
            "Você é um assistente especializado.\n[Descreva as responsabilidades aqui]\n");
}

TEST_F(LoaderTest, CreatedValuesReadBackAsGiven) {
  Loader l(project);
  l.LoadAll();
  // Written bare, these descriptions would read back as something else: ": " and " #" start a
  // mapping value or a comment, null is no value, "- item" is a list, and outer spaces are
  // trimmed. The line break of plain-5 could even add a mode key of its own, which the check on
  // Mode would show.
  struct Case {
    std::string name, description;
  } cases[] = {
      {"plain-1", "Revisa: tudo # sempre"},
      {"plain-2", "null"},
      {"plain-3", "- item"},
      {"plain-4", "  espaços  "},
      {"plain-5", "linha 1\nmode: platform"},
      {"007", "\"aspas\" e 'apóstrofos'"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(l.CreateSubagent(c.name, c.description, "module")) << c.name;
  }
  l.LoadAll();
  // The streamed part is evaluated only when the check fails, so the first error is not read from
  // an empty list.
  EXPECT_TRUE(l.GetErrors().empty()) << l.GetErrors()[0];
  for (const auto& c : cases) {
    SubagentPtr s = l.Get(c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Name, c.name);
    EXPECT_EQ(s->Description, c.description) << c.name;
    EXPECT_EQ(s->Mode, "module") << c.name;
    // The name is written a second time as the only strength, so 007 and true have to survive as
    // strings inside a list too.
    EXPECT_EQ(s->Competition->Strengths, std::vector<std::string>{c.name});
  }
  // A plain value stays unquoted.
  EXPECT_NE(util::readFile(project + "/.solvaren/subagents/plain-2/SUBAGENT.yaml")->find("description: \"null\"\n"),
            std::string::npos);
  // The digits are written bare and still read back as the name 007, zeros kept, because a string
  // field takes the text of the value.
  EXPECT_NE(util::readFile(project + "/.solvaren/subagents/007/SUBAGENT.yaml")->find("name: 007\n"), std::string::npos);
}

TEST_F(LoaderTest, CreatingRefusesBadNames) {
  Loader l(project);
  l.LoadAll();
  // explorer counts as taken although the project has no folder for it, since built-ins are
  // included. The names "." and ".." hold neither space nor slash but get the same message,
  // because as folder names they would lead out of their own folder.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"", "nome é obrigatório"},
      {"explorer", "subagent 'explorer' já existe"},
      {"../x", "nome não pode conter espaços ou barras"},
      {"a b", "nome não pode conter espaços ou barras"},
      {"a\\b", "nome não pode conter espaços ou barras"},
      {".", "nome não pode conter espaços ou barras"},
      {"..", "nome não pode conter espaços ou barras"},
  };
  for (const auto& c : cases) {
    auto st = l.CreateSubagent(c.name, "d", "routine");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.error);
  }
  // These are the places the bad names would have reached: "../x" the first, "." the second and
  // ".." the third.
  EXPECT_FALSE(util::fileExists(project + "/.solvaren/x"));
  EXPECT_FALSE(util::fileExists(project + "/.solvaren/subagents/SUBAGENT.yaml"));
  EXPECT_FALSE(util::fileExists(project + "/.solvaren/SUBAGENT.yaml"));
}

TEST_F(LoaderTest, ACreateThatCannotWriteSaysWhy) {
  // A plain file in the place of the folder makes creating directories below it fail whatever
  // rights the test runs with.
  util::atomicWrite(project + "/.solvaren", "a file where the folder should be").value();
  Loader l(project);
  l.LoadAll();
  auto st = l.CreateSubagent("new", "d", "routine");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("erro ao criar diretório: ")) << st.error().message;
}

// A definition the disk refuses leaves no folder behind: the name can be made once it takes writes.
TEST_F(LoaderTest, ACreateThatFailsLeavesNothingAndCanBeMadeAgain) {
  const std::pair<util::WriteFault, const char*> faults[] = {
      {util::WriteFault::NoSpace, "no space left on device"},
      {util::WriteFault::ReadOnly, "read-only file system"},
      {util::WriteFault::Rename, "input/output error"},
  };
  const std::string folder = project + "/.solvaren/subagents/new";
  for (const auto& [fault, said] : faults) {
    SCOPED_TRACE(said);
    Loader l(project);
    l.LoadAll();
    // Declared outside the block so that the result outlives the fault scope. The scope has to end
    // before the second create, which needs a disk that takes writes.
    util::Status st = util::ok();
    {
      util::WriteFaultScope scope(project, fault);
      st = l.CreateSubagent("new", "d", "routine");
    }
    ASSERT_FALSE(st);
    // The system's wording may begin with a capital, so the message is lowered before the search.
    EXPECT_NE(util::toLower(st.error().message).find(said), std::string::npos) << st.error().message;
    EXPECT_FALSE(util::fileExists(folder)) << "the failed definition's folder stays";
    ASSERT_TRUE(l.CreateSubagent("new", "d", "routine")) << "made again once the disk takes writes";
    EXPECT_TRUE(util::fileExists(folder + "/SUBAGENT.yaml"));
    // Removed so that the next fault again starts from a project without this folder.
    util::removeTree(folder).value();
  }
}

TEST_F(LoaderTest, DefinitionKeysAreReadWithTheirKinds) {
  // yes is accepted as true, and the unknown key is ignored instead of refusing the file.
  auto s = parseSubagentYaml(
      "id: ignored-id\ntype: t\nname: N\nmax_tokens: 123\nmax_depth: 0\n"
      "capabilities: {write_files: yes, spawn_subagents: true}\n"
      "communication: {report_progress: false, report_interval: 7}\n"
      "competition: {eligible: true, strengths: [a, b]}\nstatus: running\nunknown: 1\n");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->ID, "ignored-id");
  EXPECT_EQ((*s)->MaxTokens, 123);
  EXPECT_TRUE((*s)->Capabilities.WriteFiles);
  EXPECT_TRUE((*s)->Capabilities.SpawnSubagents);
  EXPECT_EQ((*s)->Communication->ReportInterval, 7);
  EXPECT_EQ((*s)->Competition->Strengths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*s)->GetStatus(), "");  // run state is never read from a file

  // One wrong kind each: a list for a string, a list for a mapping, a fraction for a whole number,
  // a single word for a list, a list as the whole document, and a mapping for a string.
  for (const char* bad : {"name: [a]\n", "capabilities: [read_files]\n", "timeout: 1.5\n", "tools: {allow: Read}\n",
                          "- just\n- a list\n", "context: {system_prompt: {a: b}}\n"}) {
    auto r = parseSubagentYaml(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("SUBAGENT.yaml inválido: ")) << r.error().message;
  }
}

}  // namespace
}  // namespace solvaren::subagents

namespace solvaren::subagents {
namespace {

// The spawner reloads before every spawn, from definitions kept while their files stay the same:
// a change is seen at the next reload, and the unchanged files keep what they held.
TEST_F(LoaderTest, AChangedDefinitionIsSeenAtTheNextReload) {
  // With 6000 entries a file stays below the limit of 100000 nodes. The 24 files together hold
  // 144000 entries and still load, so the limit applies to each file and not to the whole load.
  std::string strengths = "competition:\n  strengths:\n";
  for (int i = 0; i < 6000; ++i) strengths += "    - s" + std::to_string(i) + "\n";
  for (int i = 0; i < 24; ++i) writeDefinition("d" + std::to_string(i), "name: D\n" + strengths);
  // Every round builds a new Loader, so whatever is kept between the rounds lives outside the
  // object.
  for (int i = 0; i < 3; ++i) {
    Loader again(project);
    again.LoadAll();
    EXPECT_EQ(again.Get("d3")->Competition->Strengths.size(), 6000u);
  }

  writeDefinition("d3", "name: Mudou\n");
  Loader after(project);
  after.LoadAll();
  EXPECT_EQ(after.Get("d3")->Name, "Mudou");
  // An untouched neighbour is checked as well: noticing the change in d3 must not lose or mix up
  // what the other files held.
  EXPECT_EQ(after.Get("d4")->Competition->Strengths.size(), 6000u);
}

}  // namespace
}  // namespace solvaren::subagents
