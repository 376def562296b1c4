/*
 * Checks the skill manager against a scratch project and a scratch home: the text of the list and
 * of the info card, the making of a skill from templates, and deletion. Hand-written skills go to
 * disk as YAML under .solvaren/skills before the manager is constructed; after that, Create and
 * Delete must keep the manager's own table in step with the disk. Refused and failed operations
 * are judged by their message and, where files are at stake, by what is left in the folders.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "skills/skill.h"
#include "support/file_size_limit.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/writer.h"

namespace solvaren::skills {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;

// Both folders start without skills, so the counts a test expects depend on what it writes itself:
// the untouched fixture lists 0 projeto and 0 pessoal. Personal skills go in through home.dir,
// project skills through projectSkill.
struct ManagerFixture : ::testing::Test {
  ScratchHome home;
  ScratchDir project;
  // The folder and the name inside the YAML are independent: folder "a" below holds the skill
  // "thirty". The manager is asked by the YAML name, while paths on disk use the folder.
  void projectSkill(const std::string& folder, const std::string& yaml) {
    project.write(".solvaren/skills/" + folder + "/SKILL.yaml", yaml);
  }
  // Fits only skills whose folder has the same name as the skill. The path is put together without
  // looking at the disk, so it also serves to check that a folder is gone.
  std::string skillDir(const std::string& name) const { return project.path + "/.solvaren/skills/" + name; }
};

// The rule character takes three bytes in UTF-8, so this is 57 characters but 171 bytes long.
const std::string kRule = util::repeat("─", 57);

// Shows that descriptions are cut by bytes but padded by characters. "Criar plano de implementaç"
// is 27 bytes and 26 characters; with the dots it is 29 characters wide, so one space of padding
// joins the separator and two spaces stand before [platform]. The "explore" row cuts at 27 plain
// characters, fills its 30 and has one space.
TEST_F(ManagerFixture, ListOfTheBuiltInsIsExact) {
  Manager m(project.path);
  EXPECT_EQ(m.FormatList(),
            "\nSkills Disponíveis:\n" + kRule + "\n" +
                "  explore              Explorar e entender a estru... [platform] [built-in]\n"
                "  plan                 Criar plano de implementaç...  [platform] [built-in]\n"
                "  review               Realizar code review focado... [routine] [built-in]\n" +
                kRule + "\n" +
                "  3 skills (0 projeto, 0 pessoal, 3 built-in)\n"
                "\nUse: /skill <nome> [args] para executar\n"
                "Use: /skill info <nome> para detalhes\n");
}

TEST_F(ManagerFixture, ListCutsAtThirtyBytesAndCountsOrigins) {
  // Exactly 30 bytes is the longest description shown whole; the next skill, one byte longer, is
  // cut to 27 bytes plus three dots.
  projectSkill("a", "name: thirty\ndescription: " + std::string(30, 'x') + "\n");
  projectSkill("b", "name: thirtyone\ndescription: " + std::string(31, 'y') + "\nmode: module\n");
  // 26 bytes, then a two-byte character across the 27-byte cut: the cut keeps 26 bytes.
  projectSkill("c", "name: acentos\ndescription: " + std::string(26, 'z') + "çççç\n");
  // Neither description nor mode is given: the row must show an empty column and the mode
  // "routine", which is what a skill gets when it names none.
  home.dir.write(".solvaren/skills/p/SKILL.yaml", "name: pessoal-nome-muito-comprido-aqui\n");
  std::string list = Manager(project.path).FormatList();
  // The name column is 20 wide plus a separator: "thirty" is followed by 15 spaces. A project
  // skill has an empty origin tag, which leaves the space before the line end; a change that trims
  // rows would break these matches.
  EXPECT_NE(list.find("  thirty               " + std::string(30, 'x') + " [routine] \n"), std::string::npos) << list;
  EXPECT_NE(list.find("  thirtyone            " + std::string(27, 'y') + "... [module] \n"), std::string::npos) << list;
  EXPECT_NE(list.find("  acentos              " + std::string(26, 'z') + "...  [routine] \n"), std::string::npos)
      << list;
  // A name longer than its column pushes the others; the empty description still takes 30.
  EXPECT_NE(list.find("  pessoal-nome-muito-comprido-aqui" + std::string(32, ' ') + "[routine] [pessoal]\n"),
            std::string::npos)
      << list;
  // The total is the sum of the three origins, 3 + 1 + 3, with the built-ins counted although no
  // file stands for them here.
  EXPECT_NE(list.find("  7 skills (3 projeto, 1 pessoal, 3 built-in)\n"), std::string::npos) << list;
}

// The YAML leaves out type, timeout and dry-run, so the card shows their defaults: standard, 300s
// and sim. The description keeps 35 characters, which are 38 bytes because ç, ã and á take two
// each; padding has to count characters or the right border would shift on such rows.
TEST_F(ManagerFixture, InfoCardIsExactAndPadsByCharacters) {
  projectSkill("deploy",
               "name: deploy\n"
               "version: \"2.1\"\n"
               "description: Publicação automática no ambiente público e mais texto\n"
               "mode: módulo\n"
               "requires_confirmation: true\n"
               "arguments:\n"
               "  - name: environment\n"
               "    type: string\n"
               "    required: true\n"
               "    choices: [staging, production]\n"
               "    default: staging\n"
               "  - name: retries\n"
               "    type: int\n"
               "    default: 12345678901\n"
               "  - name: tags\n"
               "    type: list\n"
               "    default: [a, 2]\n"
               "tools:\n"
               "  allow: [Read, Execute]\n"
               "  deny: [Delete]\n"
               "hooks:\n"
               "  pre: pre.sh\n"
               "  on_error: err.sh\n"
               "  on_cancel: c.sh\n");
  const std::string border = "╔" + util::repeat("═", 55) + "╗\n";
  const std::string divider = "╠" + util::repeat("═", 55) + "╣\n";
  const std::string bottom = "╚" + util::repeat("═", 55) + "╝\n";
  // Argument rows have no right border and no padding. A star marks a required argument, choices
  // are joined with bars, and a long default is cut: 12345678901 becomes 123456 and three dots,
  // while "staging" stays whole. A list default is printed with spaces, [a 2]. The on_cancel hook
  // in the YAML has no place in the Hooks row.
  EXPECT_EQ(Manager(project.path).FormatInfo("deploy"),
            "\n" + border +
                "║  SKILL: deploy                                         ║\n" + divider +
                "║  Descrição: Publicação automática no ambiente p...     ║\n"
                "║  Modo: módulo                                          ║\n"
                "║  Versão: 2.1                                           ║\n"
                "║  Tipo: standard                                        ║\n"
                "║  Confirmação: sim                                      ║\n"
                "║  Timeout: 300s                                         ║\n"
                "║  Dry-run: sim                                          ║\n" +
                divider +
                "║  Argumentos:                                           ║\n"
                "║    environment*  string[staging|production] (default: staging)\n"
                "║    retries  int (default: 123456...\n"
                "║    tags  list (default: [a 2])\n" +
                divider +
                "║  Ferramentas: Read, Execute                            ║\n"
                "║  Bloqueadas: Delete                                    ║\n"
                "║  Hooks: pre, on_error                                  ║\n" +
                divider +
                "║  Origem: projeto                                       ║\n" + bottom);
}

// An unknown name gives back a sentence in place of the card, not an error value, so a caller that
// prints the result needs no separate branch. A built-in has its own wording for the origin, since
// it comes from no file.
TEST_F(ManagerFixture, InfoOfAnUnknownNameAndOfABuiltIn) {
  Manager m(project.path);
  EXPECT_EQ(m.FormatInfo("x"), "Skill 'x' não encontrada");
  std::string plan = m.FormatInfo("plan");
  EXPECT_NE(plan.find("║    task*  string\n║    complexity  string[auto|simple|medium|complex]\n"), std::string::npos)
      << plan;
  EXPECT_NE(plan.find("║  Origem: built-in (hardcoded)                          ║\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("║  Ferramentas: Read, Grep, Glob                         ║\n"), std::string::npos) << plan;
}

// The metadata file of a new skill, line by line.
std::string expectedMetadata(const std::string& name, const std::string& descriptionValue, const std::string& mode,
                             const std::string& confirm) {
  // The description goes in exactly as it must stand in the file, so a caller expecting quotes
  // passes them along. An empty value leaves "description: " with its trailing space. The skill's
  // name also appears inside the commented hook and trigger examples, so it is filled in at four
  // places.
  return "name: " + name + "\n" +
         "version: \"1.0\"\n"
         "description: " + descriptionValue + "\n" +
         "\n"
         "mode: " + mode + "\n" +
         "requires_confirmation: " + confirm + "\n" +
         "timeout: 300\n"
         "supports_dry_run: true\n"
         "\n"
         "# Argumentos\n"
         "# arguments:\n"
         "#   - name: environment\n"
         "#     type: string\n"
         "#     required: true\n"
         "#     choices: [staging, production]\n"
         "#     description: Ambiente de execução\n"
         "\n"
         "# Ferramentas permitidas\n"
         "# tools:\n"
         "#   allow:\n"
         "#     - Read\n"
         "#     - Execute\n"
         "\n"
         "# Hooks\n"
         "# hooks:\n"
         "#   pre: \".solvaren/hooks/pre-" + name + ".sh\"\n" +
         "#   post: \".solvaren/hooks/post-" + name + ".sh\"\n" +
         "\n"
         "# Auto-invocação\n"
         "# auto_invoke:\n"
         "#   enabled: false\n"
         "#   trigger_patterns:\n"
         "#     - \"" + name + "\"\n";
}

// Refusals come first, on a project without a .solvaren folder, so that the check after them can
// prove that no refused name created even the parent folder. Only then is a good name used.
TEST_F(ManagerFixture, CreateRefusesInOrderAndWritesTheTemplates) {
  Manager m(project.path);
  struct Case {
    std::string name, error;
  };
  // The two dot names are refused with the same message as slashes because as a folder they would
  // mean the skills folder itself or its parent. A line break counts as blank space. "explore" is
  // well formed but already taken by a built-in.
  const Case refused[] = {
      {"", "nome é obrigatório"},
      {"two words", "nome não pode conter espaços ou barras"},
      {"a/b", "nome não pode conter espaços ou barras"},
      {"a\\b", "nome não pode conter espaços ou barras"},
      {".", "nome não pode conter espaços ou barras"},
      {"..", "nome não pode conter espaços ou barras"},
      {"line\nbreak", "nome não pode conter espaços ou barras"},
      {"explore", "skill 'explore' já existe"},
  };
  for (const Case& c : refused) {
    auto st = m.Create(c.name, "d", "routine", false);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.error) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(project.path + "/.solvaren"));

  ASSERT_TRUE(m.Create("deploy", "Publica em produção", "module", true));
  EXPECT_EQ(project.read(".solvaren/skills/deploy/SKILL.yaml"),
            expectedMetadata("deploy", "Publica em produção", "module", "true"));
  // The expected mode is octal: the owner may write, others may read.
  EXPECT_EQ(project.mode(".solvaren/skills/deploy/SKILL.yaml"), 0644u);
  EXPECT_EQ(project.read(".solvaren/skills/deploy/SKILL.md"),
            "# deploy\n\nPublica em produção\n\n## Pré-requisitos\n\n- [Liste os pré-requisitos aqui]\n\n## Passos\n\n"
            "### 1. Primeiro Passo\n\nDescreva o que fazer...\n\n### 2. Segundo Passo\n\nDescreva o próximo passo...\n\n"
            "## Variáveis Disponíveis\n\n- ${user} - Usuário atual\n- ${timestamp} - Data/hora atual\n"
            "- ${git.branch} - Branch atual\n- ${project.name} - Nome do projeto\n\n## Notas\n\n"
            "[Adicione observações importantes]\n");
  // Three built-ins and the new skill make four. The same manager is asked, so this fails if
  // Create writes the files but leaves the table loaded earlier as it was.
  auto list = m.List();  // reloaded: the new skill is in the table
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]->Name, "deploy");
  EXPECT_TRUE(list[0]->RequiresConfirmation);
  EXPECT_EQ(list[0]->Mode, "module");
  // The refusal depends on the table having been reloaded after the first Create, and the empty
  // description plays no part in it.
  EXPECT_EQ(m.Create("deploy", "", "routine", false).error().message, "skill 'deploy' já existe");
}

// A value that would not read back as written plain is quoted; ordinary text stays plain.
TEST_F(ManagerFixture, CreatedValuesReadBackExactly) {
  Manager m(project.path);
  // Each value would change if written bare: a hash starts a comment, outer blanks are stripped,
  // null reads as no value, and the second line of "newline" would become a name key of its own
  // and rename the skill.
  const std::pair<std::string, std::string> cases[] = {
      {"colon", "Deploy: prod"},
      {"hash", "#primeiro"},
      {"quote", "\"entre aspas\""},
      {"newline", "linha 1\nname: outra"},
      {"blanks", "  espaços  "},
      {"null", "null"},
      {"empty", ""},
  };
  for (const auto& [name, description] : cases) ASSERT_TRUE(m.Create(name, description, "routine", false)) << name;
  // A fresh loader reads the files back from disk, so the comparison does not rest on anything the
  // manager still holds in memory.
  Loader loader(project.path);
  const auto& t = loader.LoadAll();
  for (const auto& [name, description] : cases) {
    ASSERT_TRUE(t.contains(name)) << name;
    EXPECT_EQ(t.at(name)->Description, description) << name;
  }
  EXPECT_EQ(project.read(".solvaren/skills/colon/SKILL.yaml"),
            expectedMetadata("colon", "\"Deploy: prod\"", "routine", "false"));
  // An empty description is written bare, without quotes, and the loop above has shown that it
  // still reads back as an empty string.
  EXPECT_EQ(project.read(".solvaren/skills/empty/SKILL.yaml"), expectedMetadata("empty", "", "routine", "false"));
}

// A creation the disk refuses (at its first file, or its second once the first was written)
// leaves nothing of the skill behind: the same name can be made once the disk takes writes.
TEST(ManagerCreate, ACreationThatFailsLeavesNothingAndCanBeMadeAgain) {
  ScratchHome home;
  struct Case {
    const char* name;
    util::WriteFault fault;  // None: the size limit below
    const char* said;
  };
  const Case cases[] = {
      {"full disk", util::WriteFault::NoSpace, "no space left on device"},
      {"read-only", util::WriteFault::ReadOnly, "read-only file system"},
      {"rename refused", util::WriteFault::Rename, "input/output error"},
      // SKILL.yaml fits below the limit, SKILL.md does not.
      {"second file", util::WriteFault::None, "file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each case, so that a folder left by one failure cannot make the next
    // Create fail with "já existe".
    ScratchDir project;
    const std::string folder = project.path + "/.solvaren/skills/deploy";
    Manager m(project.path);
    util::Status st = util::ok();
    // The size limit and the write fault are objects that act while they live. Each is confined to
    // its block, because the second Create further down has to run with writes working again.
    if (c.fault == util::WriteFault::None) {
      testing::FileSizeLimit limit(300);
      st = m.Create("deploy", "d", "routine", false);
    } else {
      util::WriteFaultScope scope(project.path, c.fault);
      st = m.Create("deploy", "d", "routine", false);
    }
    ASSERT_FALSE(st);
    // Lowercased before the search because the system's own error texts begin with a capital, as
    // in "No space left on device".
    EXPECT_NE(util::toLower(st.error().message).find(c.said), std::string::npos) << st.error().message;
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the failed skill's folder stays";
    // Uses the same manager on purpose: a failed creation must not leave the name in its table
    // either, or this call would be refused as a duplicate.
    EXPECT_TRUE(m.Create("deploy", "d", "routine", false)) << "made again once the disk takes writes";
    EXPECT_TRUE(std::filesystem::exists(folder + "/SKILL.md"));
  }
}

// A link standing where the new skill's folder goes is not written through.
TEST_F(ManagerFixture, CreateRefusesALinkInPlaceOfTheFolder) {
  ScratchDir outside;
  project.mkdir(".solvaren/skills");
  // The parent folder is real and only the last step is a link, pointing at an existing empty
  // folder. Following it would succeed without complaint and put the skill's files in the other
  // folder, which the last check would catch.
  ASSERT_EQ(::symlink(outside.path.c_str(), skillDir("linked").c_str()), 0);
  Manager m(project.path);
  auto st = m.Create("linked", "d", "routine", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "erro ao criar diretório: " + skillDir("linked") + " is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path));
}

TEST_F(ManagerFixture, DeleteRefusalsAndRemovals) {
  projectSkill("mine", "name: mine\n");
  // Folder "pessoal" holds the skill "personal". Deleting by the skill's name must therefore find
  // the folder it was loaded from and not build a path out of the name.
  home.dir.write(".solvaren/skills/pessoal/SKILL.yaml", "name: personal\n");
  Manager m(project.path);
  EXPECT_EQ(m.Delete("plan").error().message, "não é possível deletar skill built-in");
  EXPECT_EQ(m.Delete("nada").error().message, "skill 'nada' não encontrada");
  ASSERT_TRUE(m.Delete("mine"));
  EXPECT_FALSE(std::filesystem::exists(skillDir("mine")));
  ASSERT_TRUE(m.Delete("personal"));
  EXPECT_FALSE(std::filesystem::exists(home.dir.path + "/.solvaren/skills/pessoal"));
  // Deletion stops at the skill's own folder; the shared skills folder above it stays even when it
  // has become empty.
  EXPECT_TRUE(std::filesystem::exists(home.dir.path + "/.solvaren/skills"));
  EXPECT_EQ(m.List().size(), 3u);
}

// A skill folder can hold links to anything; deleting the skill removes the links, never what
// they point at.
TEST_F(ManagerFixture, DeleteNeverFollowsALinkInsideTheFolder) {
  ScratchDir outside;
  outside.write("keep/precious.txt", "precious");
  outside.write("file.txt", "also precious");
  projectSkill("linked", "name: linked\n");
  project.write(".solvaren/skills/linked/sub/deep/x.md", "x");
  // The three links differ in how a removal could go wrong: one to a folder, one nested deeper
  // whose target ends in a slash, and one to a file. A recursive removal that enters a linked
  // folder would empty "keep"; one that treats links as entries to unlink leaves both files
  // readable afterwards.
  ASSERT_EQ(::symlink((outside.path + "/keep").c_str(), (skillDir("linked") + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path + "/keep/").c_str(), (skillDir("linked") + "/sub/slashlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path + "/file.txt").c_str(), (skillDir("linked") + "/filelink").c_str()), 0);
  Manager m(project.path);
  ASSERT_TRUE(m.Delete("linked"));
  EXPECT_FALSE(std::filesystem::exists(skillDir("linked")));
  EXPECT_EQ(outside.read("keep/precious.txt"), "precious");
  EXPECT_EQ(outside.read("file.txt"), "also precious");
}

}  // namespace
}  // namespace solvaren::skills
