/*
 * Runs the engine's /init commands, its workspace box and its skills list against scratch folders
 * on disk and compares the returned texts. The fixture attaches no workspace; a test attaches one
 * with useProject() or setWorkspace(), or leaves it out to see what the engine does by itself.
 * HandleInit reports failures as text too, so a test tells success from failure by the string and
 * by the files left in the folder. The steps of /init this build on state kept between calls, so
 * the order of calls inside those tests matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config.h"
#include "rationalizer/rationalizer.h"
#include "support/scratch.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {
namespace {

using solvaren::testing::ScratchDir;
using solvaren::testing::ScratchHome;

// Members are built in this order, so the scratch home and project exist before the engine is
// created and outlast the fixture's hold on it.
struct WorkspaceEngine : ::testing::Test {
  ScratchHome home;
  ScratchDir project;
  std::shared_ptr<Rationalizer> engine = Rationalizer::New(std::make_shared<config::Config>());
  // Opens the folder anew on each call, so a test can attach it again after writing project files.
  void useProject() { engine->services().setWorkspace(*workspace::New(project.path)); }
};

TEST_F(WorkspaceEngine, HandleInitArguments) {
  useProject();
  EXPECT_EQ(engine->HandleInit({}), "Use: /init default ou /init this");
  // Arguments match by exact case: Default is unknown, and the answer repeats it before the usage
  // line.
  EXPECT_EQ(engine->HandleInit({"Default"}), "Parâmetro desconhecido: Default\nUse: /init default ou /init this");
}

TEST_F(WorkspaceEngine, InitDefaultWritesTheProjectFolderOnce) {
  useProject();
  std::string dir = project.path + "/.solvaren";
  EXPECT_EQ(engine->HandleInit({"default"}),
            "✓ Workspace criado: " + dir +
                "\n  Arquivos criados:\n    .solvaren/PROJECT.md\n    .solvaren/RULES.yaml\n    .solvaren/MEMORY.md\n"
                "    .solvaren/.todo.md\n    .solvaren/skills/example/SKILL.md\n    .solvaren/hooks/README.md\n"
                "    .solvaren/.gitignore");
  // The same call refreshes the attached workspace: Project is set without attaching again.
  ASSERT_TRUE(engine->services().workspace()->Project);
  EXPECT_EQ(engine->services().workspace()->Project->Name, "Meu Projeto");

  // The changed text shows whether the second call writes anything: it must refuse and leave the
  // edit alone.
  project.write(".solvaren/PROJECT.md", "# Editado\n");
  EXPECT_EQ(engine->HandleInit({"default"}), "✗ Workspace já existe neste diretório\n  Path: " + dir);
  EXPECT_EQ(project.read(".solvaren/PROJECT.md"), "# Editado\n");
}

TEST_F(WorkspaceEngine, InitDefaultFailureIsReportedAsText) {
  // The workspace path is a regular file, so no .solvaren folder can be created beneath it.
  project.write("plain", "x");
  engine->services().setWorkspace(*workspace::New(project.path + "/plain"));
  EXPECT_TRUE(engine->HandleInit({"default"}).starts_with("✗ Erro ao criar workspace: creating directory "));
}

TEST_F(WorkspaceEngine, InitDefaultWithoutAWorkspaceOpensTheWorkingFolder) {
  char old[4096];
  // The current folder belongs to the whole process, so it is changed just around the call and
  // restored before the text is checked.
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(project.path.c_str()), 0);
  std::string text = engine->HandleInit({"default"});
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(text.starts_with("✓ Workspace criado: " + project.path + "/.solvaren\n")) << text;
  ASSERT_TRUE(engine->services().workspace());
  EXPECT_EQ(engine->services().workspace()->Path, project.path);
}

// Each plain /init this takes one step: the first call scans and stops at phase 2, the second
// stops at phase 3, the third writes the files.
TEST_F(WorkspaceEngine, InitThisStepsStatusAndReset) {
  useProject();
  project.write("go.mod", "module x\n");
  // Neither file's text mentions Gin, so the framework can only be recognised from this file's
  // name.
  project.write("api/gin_handlers.go", "package api\n");
  EXPECT_EQ(engine->HandleInit({"this", "status"}), "Nenhum /init this em andamento");
  EXPECT_EQ(engine->HandleInit({"this"}),
            "🔎 Fase 2/3: Analyzing... (0 arquivos)\n   Detectado: Go + Gin\n"
            "   Execute /init this novamente para continuar");
  // The two files written above are the two scanned; none is analysed yet.
  EXPECT_EQ(engine->HandleInit({"this", "status"}),
            "📊 Status do /init this\n   Status: analyzing\n   Fase: 2/3\n   Arquivos scaneados: 2\n"
            "   Arquivos analisados: 0\n   Linguagem: Go\n   Framework: Gin\n");
  EXPECT_EQ(engine->HandleInit({"this"}), "📝 Fase 3/3: Generating...\n   Execute /init this novamente para continuar");
  const std::string done =
      "✅ Workspace analisado e .solvaren/ criado!\n\n   Arquivos gerados:\n   - .solvaren/PROJECT.md\n"
      "   - .solvaren/RULES.yaml\n   - .solvaren/MEMORY.md\n   - .solvaren/.todo.md\n\n"
      "   Revise e ajuste conforme necessário.";
  EXPECT_EQ(engine->HandleInit({"this"}), done);
  // A finished run repeats its result, and an unknown second word gets that same answer.
  EXPECT_EQ(engine->HandleInit({"this", "anything"}), done);
  EXPECT_EQ(engine->HandleInit({"this", "reset"}), "✓ Estado do /init this limpo");
  EXPECT_EQ(engine->HandleInit({"this", "status"}), "Nenhum /init this em andamento");
  // Resetting with nothing left to clear gives the same answer.
  EXPECT_EQ(engine->HandleInit({"this", "reset"}), "✓ Estado do /init this limpo");
}

TEST_F(WorkspaceEngine, InitThisErrorTexts) {
  useProject();
  // Each of these signs is four bytes in UTF-8, so the first four bytes are enough to tell the
  // phase.
  ASSERT_EQ(engine->HandleInit({"this"}).substr(0, 4), "🔎");
  ASSERT_EQ(engine->HandleInit({"this"}).substr(0, 4), "📝");
  // A folder in the place of PROJECT.md makes the third step fail when it writes that file.
  project.mkdir(".solvaren/PROJECT.md/blocked");
  std::string failed = engine->HandleInit({"this"});
  EXPECT_TRUE(failed.starts_with("✗ Erro: ")) << failed;
  EXPECT_TRUE(failed.ends_with("\n   Use /init this reset para recomeçar")) << failed;
  // The failure is kept in the state, so a later status call still reports it.
  std::string status = engine->HandleInit({"this", "status"});
  EXPECT_NE(status.find("   Status: error\n"), std::string::npos);
  EXPECT_NE(status.find("   ⚠ Erro: "), std::string::npos);

  // A state that cannot be saved is the call's failure.
  ScratchDir other;
  // A folder sits where the state file belongs, so even the first step in this fresh workspace
  // fails.
  other.mkdir(".solvaren/.init-state.json/x");
  engine->services().setWorkspace(*workspace::New(other.path));
  EXPECT_TRUE(engine->HandleInit({"this"}).starts_with("✗ Erro: "));
}

TEST_F(WorkspaceEngine, WorkspaceInfoBox) {
  useProject();
  EXPECT_EQ(engine->GetWorkspaceInfo(), "");  // no project folder yet
  project.write(".solvaren/PROJECT.md", "# Loja\n");
  // Attached again so that the workspace is opened with PROJECT.md present.
  useProject();
  auto ws = engine->services().workspace();
  // A path longer than the 33-byte column keeps 30 bytes and gains three dots: 40 bytes become 30
  // + 3 = 33.
  std::string path = ws->Path.size() > 33 ? ws->Path.substr(0, 30) + "..." : ws->Path;
  // The comparison guards the unsigned subtraction, which would wrap to a huge count for a string
  // wider than w.
  auto pad = [](std::string s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
  std::string eq, dash;
  // These signs take several bytes each, so std::string(42, c) could not repeat them.
  for (int i = 0; i < 42; ++i) eq += "═", dash += "─";
  EXPECT_EQ(engine->GetWorkspaceInfo(),
            "╔" + eq + "╗\n║           WORKSPACE INFO                 ║\n╠" + eq + "╣\n║  Path: " + pad(path, 33) +
                "║\n║  ID: " + pad(ws->ID, 35) + "║\n║  Nome: " + pad("Loja", 33) + "║\n╠" + dash +
                "╣\n║  Arquivos:                               ║\n║    .solvaren/PROJECT.md                  ║\n"
                "║    .solvaren/RULES.yaml                  ║\n║    .solvaren/MEMORY.md                   ║\n╚" +
                eq + "╝");
}

TEST_F(WorkspaceEngine, WorkspaceInfoCutsLongPathsAndNames) {
  // Forty letters push the path past 33 bytes wherever the scratch folder lies; the name's 34
  // letters are one over its limit.
  std::string deep = project.path + "/" + std::string(40, 'p');
  project.write(std::string(40, 'p') + "/.solvaren/PROJECT.md", "# " + std::string(34, 'N') + "\n");
  engine->services().setWorkspace(*workspace::New(deep));
  std::string info = engine->GetWorkspaceInfo();
  EXPECT_NE(info.find("║  Path: " + deep.substr(0, 30) + "...║"), std::string::npos) << info;
  EXPECT_NE(info.find("║  Nome: " + std::string(30, 'N') + "...║"), std::string::npos) << info;
}

// Project, built-in and home skills share one list sorted by name, each marked with its origin.
TEST_F(WorkspaceEngine, SkillsListNamesOrigins) {
  useProject();
  // Both skills are written after the workspace is attached, so the list has to find files added
  // since.
  home.dir.write(".solvaren/skills/mine/SKILL.yaml", "name: mine\ndescription: minha skill\n");
  project.write(".solvaren/skills/deploy/SKILL.yaml", "name: deploy\ndescription: Publica - com hífen\n");
  EXPECT_EQ(engine->GetSkillsList(),
            "Skills disponíveis:\n"
            "  • deploy (projeto) - Publica - com hífen\n"
            "  • explore (builtin) - Explorar e entender a estrutura do projeto\n"
            "  • mine (pessoal) - minha skill\n"
            "  • plan (builtin) - Criar plano de implementação para uma tarefa\n"
            "  • review (builtin) - Realizar code review focado em qualidade\n");
}

}  // namespace
}  // namespace solvaren::rationalizer
