// The console's status, context, project, governor and editor commands in process, against a
// bare engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "console/console.h"
#include "console/editor.h"
#include "governor/governor.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/strings.h"
#include "workspace/workspace.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;

// Checks console commands inside the test process, without a gateway. The context dashboard is
// first tested as a plain function from figures to text; the fixture then builds a Console over a
// default-configured engine, and its run() returns what one command printed. Commands act on the
// engine's services, so the workspace, level and governor set by one line are seen by the next,
// and tests can inspect them directly. The last group launches stub scripts as editors, which
// relies on the EDITOR and VISUAL variables and on descriptor 0 of the whole process.
const std::string kEmptyDashboard =
    "\n\033[1m┌─────────────────────────────────────────────────────────────┐\033[0m\n"
    "\033[1m│                    CONTEXTO ATUAL                           │\033[0m\n"
    "\033[1m├─────────────────────────────────────────────────────────────┤\033[0m\n"
    "\033[94m│  SYSTEM PROMPT                                              │\033[0m\n"
    "│  ├── Base system prompt:        \033[90m 1500 tokens\033[0m                │\n"
    "│  ├── Previous context (warm):   \033[90m    0 tokens\033[0m                │\n"
    "│  └── Workspace context:         \033[90m    0 tokens\033[0m                │\n"
    "│                                                             │\n"
    "\033[33m│  HISTÓRICO DE MENSAGENS                                     │\033[0m\n"
    "│  ├── Total mensagens:              \033[90m  0\033[0m                      │\n"
    "│  ├── Tokens:                   \033[90m    0 tokens\033[0m                 │\n"
    "│  └── Limite:                   \033[90m245760 tokens\033[0m (\033[32m0%\033[0m usado)     │\n"
    "│      \033[32m[░░░░░░░░░░░░░░░░░░░░]\033[0m                                 │\n"
    "│                                                             │\n"
    "\033[1m├─────────────────────────────────────────────────────────────┤\033[0m\n"
    "│  \033[1mTOTAL:\033[0m                        \033[36m  1500 tokens\033[0m                │\n"
    "│  Custo estimado/chamada:       \033[90m$0.0225\033[0m (no-such-model)      │\n"
    "\033[1m└─────────────────────────────────────────────────────────────┘\033[0m\n";

// Printed after the closed box, so the tests look for it at the very end of the text.
const std::string kTips =
    "\n\033[33m Dicas para reduzir tokens:\033[0m\n   - Resuma o MEMORY.md\n   - Simplifique o PROJECT.md\n"
    "   - Remova rules desnecessárias do RULES.yaml\n";

// The limit shown is the model's: kordexis-code's 262,144-token window less 16,384 for the answer.
TEST(ContextDashboard, EmptyFiguresDrawTheWholeBox) {
  ContextFigures f;
  f.limit = 245760;
  f.model = "no-such-model";  // priced at the fallback 15 dollars per million in
  // The cost line follows from the total: 1500 tokens at 15 dollars per million is $0.0225. The
  // percentage stays at 0 and the bar empty because no history was given.
  EXPECT_EQ(contextDashboardText(f), kEmptyDashboard);
}

// Covers both sides of the workspace warning (3000 tokens is quiet, 3001 brings the mark and the
// tips) and the usage bar. A long history alone turns the bar red but gives no tips.
TEST(ContextDashboard, UsageColourBarMarkAndTips) {
  struct Case {
    int64_t workspace, historyTokens;
    std::string line7, line15, line16;
    bool tips;
  };
  // The dashboard does not work out the percentage itself but takes it as a figure, so the test
  // computes it: 221184 of 245760 is 90%, drawn as 18 of 20 cells. 300000 gives 122%, where the
  // label goes past 100 but the bar stops at 20 cells.
  auto pct = [](int64_t t) { return static_cast<double>(t) / 245760 * 100; };
  const std::vector<Case> cases{
      {3000, 0, "\033[90m 3000 tokens\033[0m                │", "\033[32m0%", "\033[32m[" + util::repeat("░", 20) + "]",
       false},
      {3001, 0, "\033[90m 3001 tokens ⚠️\033[0m" + std::string(13, ' ') + "│", "\033[32m0%", "\033[32m[" + util::repeat("░", 20) + "]",
       true},
      {0, 221184, "\033[90m    0 tokens\033[0m", "\033[31m90%",
       "\033[31m[" + util::repeat("█", 18) + util::repeat("░", 2) + "]", false},
      {0, 147456, "\033[90m    0 tokens\033[0m", "\033[32m60%",
       "\033[32m[" + util::repeat("█", 12) + util::repeat("░", 8) + "]", false},
      {0, 300000, "\033[90m    0 tokens\033[0m", "\033[31m122%", "\033[31m[" + util::repeat("█", 20) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.workspace) + " " + std::to_string(c.historyTokens));
    ContextFigures f;
    f.workspace = c.workspace;
    f.historyTokens = c.historyTokens;
    f.limit = 245760;
    f.percent = pct(c.historyTokens);
    f.model = "kordexis";
    const std::string text = contextDashboardText(f);
    EXPECT_NE(text.find("│  └── Workspace context:         " + c.line7), std::string::npos) << text;
    EXPECT_NE(text.find("tokens\033[0m (" + c.line15 + "\033[0m usado) "), std::string::npos) << text;
    // Every row of the box meets its border.
    std::istringstream lines(text.substr(0, text.find("┘") + 3));
    // The cut keeps everything up to the lower right corner, whose character takes 3 bytes in
    // UTF-8. This leaves out the tips, which are not part of the box.
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // Width is measured in terminal columns, not bytes: 61 dashes and two corners make 63, with
      // colour codes counting nothing. The warning mark takes two columns plus its space, hence 13
      // spaces of padding in that row instead of 16.
      EXPECT_EQ(ui::Columns(line), 63) << line;
    }
    EXPECT_NE(text.find("│      " + c.line16 + "\033[0m        "), std::string::npos) << text;
    // Comparing with the flag checks both directions, so tips that appear when they should not
    // also fail.
    EXPECT_EQ(text.ends_with(kTips), c.tips);
    EXPECT_NE(text.find(std::to_string(1500 + c.workspace + c.historyTokens) + " tokens"), std::string::npos);
  }
}

// Members are built in the order written, so the scratch home exists before the engine is created.
// The console keeps pointers to the two streams and must not outlive them.
struct Fixture : ::testing::Test {
  testing::ScratchHome home;
  testing::ScratchDir project;
  std::ostringstream out, err;
  std::shared_ptr<rationalizer::Rationalizer> engine =
      rationalizer::Rationalizer::New(std::make_shared<config::Config>(config::DefaultConfig()));
  std::unique_ptr<Console> console;
  void SetUp() override {
    Options o;
    o.out = &out;
    o.err = &err;
    o.workDir = project.path;
    // The exit callback does nothing, so a command that calls it cannot end the test process.
    o.exit = [](int) {};
    console = std::make_unique<Console>(engine, o);
  }
  void TearDown() override { console.reset(); }
  // Clears the output first, so the result belongs to this command alone and can be compared
  // whole. The error stream is not cleared and collects over the test.
  std::string run(const std::string& line) {
    out.str("");
    EXPECT_TRUE(console->handleCommand(line));
    return out.str();
  }
  // Also works on a folder that has no .solvaren yet, which the /init test depends on. Files that
  // the workspace should find are written before this call.
  std::shared_ptr<workspace::Workspace> openProject() {
    auto ws = workspace::New(project.path);
    EXPECT_TRUE(ws.has_value());
    engine->services().setWorkspace(*ws);
    return *ws;
  }
};

TEST_F(Fixture, DashboardReadsTheWorkspaceAndTheConversation) {
  project.write(".solvaren/PROJECT.md", "# Projeto\n" + std::string(1000, 'p') + "\n");
  auto ws = openProject();
  ASSERT_TRUE(ws->Exists());
  types::Message m;
  m.Role = "user";
  // Tokens are estimated at 4 bytes each, so these 4000 bytes must show as 1000 tokens.
  m.Content = std::string(4000, 'u');
  engine->session().append(m);
  const std::string text = run("/ctx");
  const int64_t wsTokens = static_cast<int64_t>(ws->GetContext().size()) / 4;
  // The 1000 letters alone make 250 tokens; anything above shows that the rest of the context was
  // counted too.
  ASSERT_GT(wsTokens, 250);
  EXPECT_NE(text.find(fmt::format("Workspace context:         \033[90m{:5d} tokens\033[0m", wsTokens)), std::string::npos)
      << text;
  EXPECT_NE(text.find("│      ├── .solvaren/PROJECT.md\033[0m" + std::string(31, ' ') + "│\n"), std::string::npos) << text;
  EXPECT_NE(text.find("│      └── .solvaren/MEMORY.md\033[0m" + std::string(32, ' ') + "│\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Total mensagens:              \033[90m  1\033[0m"), std::string::npos);
  EXPECT_NE(text.find("Tokens:                   \033[90m 1000 tokens"), std::string::npos);
  // The limit of the configured model, kordexis-code: 262,144 less 16,384 for the answer.
  EXPECT_NE(text.find("Limite:                   \033[90m245760 tokens\033[0m"), std::string::npos) << text;
  // The limit follows the model in use without a new console: 111,616 is 128,000 less the same
  // 16,384 kept for the answer.
  engine->services().setModelName("kordexis");
  EXPECT_NE(run("/ctx").find("Limite:                   \033[90m111616 tokens\033[0m"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("\033[36m{:6d} tokens", 1500 + wsTokens + 1000)), std::string::npos);
}

TEST_F(Fixture, ProjectBoxCutsALongPath) {
  // A project folder whose path is 40 bytes long.
  std::string dir = project.path + "/";
  // Needs a scratch path shorter than 40 bytes including the slash, as the subtraction is unsigned
  // and would wrap round to a huge length.
  dir += std::string(40 - dir.size(), 'd');
  ASSERT_EQ(dir.size(), 40u);
  fs::create_directories(dir + "/.solvaren");
  std::ofstream(dir + "/.solvaren/PROJECT.md") << "# Nome Curto\n";
  auto ws = workspace::New(dir);
  ASSERT_TRUE(ws.has_value());
  engine->services().setWorkspace(*ws);
  const std::string text = run("/project info");
  // Long paths keep their first 30 bytes and gain "...", filling 33 places, while the ID is padded
  // with spaces to 35, so both rows end at the border.
  EXPECT_NE(text.find("║  Path: " + dir.substr(0, 30) + "...║\n"), std::string::npos) << text;
  EXPECT_NE(text.find("║  ID: " + (*ws)->ID + std::string(35 - (*ws)->ID.size(), ' ') + "║\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("╚══════════════════════════════════════════╝\n"));
  EXPECT_TRUE(run("/project rules").starts_with("Comandos disponíveis:\n  /project init default [nome] - "));
  EXPECT_EQ(run("/project init"), "Uso: /project init default [nome]\n  ou: /init default\n");
  EXPECT_EQ(run("/rules"), "Use: /rules on|off\n  ou /project rules para listar rules\n");
  EXPECT_EQ(run("/rules maybe"), "Use: /rules on|off\n");
}

// "/init default" and "/project init default" act on the same folder: once the first has created
// it, the second only reports where it is.
TEST_F(Fixture, InitDefaultCreatesOnceThenReportsTheFolder) {
  openProject();
  EXPECT_TRUE(run("/init default").starts_with("✓ Workspace criado: "));
  EXPECT_TRUE(fs::exists(project.path + "/.solvaren/RULES.yaml"));
  EXPECT_EQ(run("/project init default"),
            "✗ Workspace já existe neste diretório\n  Path: " + project.path + "/.solvaren\n");
}

// A reload is recognised by identity: a different workspace object means that the project was read
// again, the same one that nothing was done. Setting the current level again still prints the
// confirmation.
TEST_F(Fixture, LevelReloadsOnlyWhenItChanges) {
  openProject();
  auto before = engine->services().workspace();
  EXPECT_EQ(run("/level m"), "Nível alterado para: architecture\n");
  EXPECT_EQ(engine->GetLevel(), "architecture");
  auto reloaded = engine->services().workspace();
  EXPECT_NE(reloaded, before);  // the project configuration was read again
  EXPECT_EQ(run("/level architecture"), "Nível alterado para: architecture\n");
  EXPECT_EQ(engine->services().workspace(), reloaded);
  EXPECT_EQ(run("/level"), "Nível atual: architecture\nUso: /level [platform|module|routine]\n");
  EXPECT_EQ(run("/l P"), "Nível alterado para: platform\n");
}

TEST_F(Fixture, KillJoinsTheReasonAndLearnSwitches) {
  // A governor of its own, placed in the services, keeps this kill switch apart from the global
  // one that the status test uses.
  auto gov = governor::New({});
  engine->services().setGovernor(gov);
  // The reason is rebuilt from separate words, so the three spaces in the input come out as one.
  EXPECT_EQ(run("/kill teste   agora"), "[KILL SWITCH ATIVADO: teste agora]\n");
  EXPECT_TRUE(gov->IsKilled());
  EXPECT_EQ(gov->GetKillReason(), "teste agora");
  EXPECT_EQ(run("/resume"), "[Kill switch desativado - execuções liberadas]\n");
  EXPECT_FALSE(gov->IsKilled());

  EXPECT_EQ(run("/learn"), "Aprendizado: true\nUso: /learn [on|off]\n");
  EXPECT_EQ(run("/learn off"), "Aprendizado DESLIGADO - modo neutro ativado\n");
  EXPECT_FALSE(engine->services().learningEnabled());
  // Only lower case is understood here: "OFF" prints the current state, still false from the line
  // before, while /debug below does accept "TRUE".
  EXPECT_EQ(run("/learn OFF"), "Aprendizado: false\nUso: /learn [on|off]\n");
  EXPECT_EQ(run("/learn on"), "Aprendizado LIGADO\n");
  EXPECT_EQ(run("/audit"), "Audit trail não ativo\n");
  EXPECT_EQ(run("/debug maybe"), "Use: /debug [on|off]\n");
  EXPECT_EQ(run("/debug TRUE"), "\033[32m✓ Debug: ON (mostra tools)\033[0m\n");
  EXPECT_TRUE(run("/debug").starts_with("Debug: ON (mostra tools)\n"));
  EXPECT_EQ(run("/debug 0"), "\033[32m✓ Debug: OFF (oculta tools)\033[0m\n");
}

// No governor is set in the services, so the commands fall back on the global one, and the test
// watches the same object through gov.
TEST_F(Fixture, GovernorStatusBoxAndSwitches) {
  auto gov = governor::Global();
  const std::string text = run("/governor");
  EXPECT_EQ(run("/gov status"), text);
  const auto u = gov->GetTokenUsage();
  // The limit is read from the governor instead of written out, so the check holds whatever the
  // default is.
  const std::string pair = fmt::format("{}/{}", u.used, u.limit);
  const std::vector<std::string> want{
      "\n╔═══════════════════════════════════════════════════════════╗\n",
      "║  Status: ATIVO" + std::string(43, ' ') + " ║\n",
      "║  Modo: default" + std::string(43, ' ') + " ║\n",
      "║    Tokens: " + pair + " (reset em ",
      "║    Workers: 0/" + std::to_string(gov->GetWorkerUsage().second) + " ativos",
      "║    Comandos: 0" + std::string(43, ' ') + " ║\n",
      "║    Erros: 0" + std::string(46, ' ') + " ║\n",
      "║  Auditoria: ",
      "║  Tamanho: 0.00 KB" + std::string(40, ' ') + " ║\n",
  };
  size_t at = 0;
  for (const auto& w : want) {
    size_t p = text.find(w, at);
    ASSERT_NE(p, std::string::npos) << w << "\n" << text;
    at = p + w.size();
  }
  EXPECT_NE(text.find(home.dir.path + "/.solvaren/governor/audit.log"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home.dir.path + "/.solvaren/governor"));

  EXPECT_EQ(run("/gov pause"), "✓ Governor pausado\n");
  EXPECT_TRUE(gov->IsKilled());
  EXPECT_NE(run("/gov").find("║  Status: PARADO (Pausado pelo usuário)" + std::string(19, ' ') + " ║\n"),
            std::string::npos);
  // Every row meets the border, also with wide characters and a reason too long for the box.
  gov->Kill("停止する理由: ação " + std::string(60, 'r'));
  {
    std::istringstream lines(run("/gov"));
    std::string line;
    int rows = 0;
    // Stops at the bottom border, which is left in line and measured after the loop; the 18 rows
    // counted do not include it.
    while (std::getline(lines, line) && !line.starts_with("╚")) {
      if (line.empty()) continue;
      EXPECT_EQ(ui::Columns(line), 61) << line;
      ++rows;
    }
    EXPECT_EQ(ui::Columns(line), 61) << line;
    EXPECT_EQ(rows, 18);
  }
  // The global governor outlives this test, so it must not be left killed for the tests that run
  // after it.
  EXPECT_EQ(run("/gov resume"), "✓ Governor retomado\n");
  EXPECT_FALSE(gov->IsKilled());
  EXPECT_EQ(run("/gov reset"), "✓ Rate limits resetados\n");
  EXPECT_NE(run("/gov audit 3").find("\nÚltimas 3 Entradas de Auditoria:\n"), std::string::npos);
  // Leading digits are enough: "7x" is read as 7.
  EXPECT_NE(run("/gov audit 7x").find("\nÚltimas 7 Entradas de Auditoria:\n"), std::string::npos);
  EXPECT_TRUE(run("/gov what").starts_with("Comando não reconhecido.\nComandos disponíveis:\n"));
}

// With no store attached, /mem still answers with zeros, while /search reports an error instead of
// an empty result.
TEST_F(Fixture, MemoryCommandsWithoutAMemoryStore) {
  EXPECT_EQ(run("/mem"),
            "\n=== Memória do Solvaren ===\nHot (sessão atual):  0 entradas, 0 tokens\n"
            "Warm (resumos):      0 entradas, 0 tokens\nCold (arquivo):      0 entradas\n"
            "Exchange (persistente): 0 entradas\n");
  EXPECT_TRUE(run("/search x").starts_with("Erro na busca: "));
}

// The editor launcher: a stub editor records its arguments.
struct EditorTest : ::testing::Test {
  testing::ScratchDir dir;
  // getenv gives null for an unset variable, which a string cannot be built from. It is kept as
  // empty and later put back as empty, which the launcher treats like unset when it chooses
  // between EDITOR and VISUAL.
  std::string savedEditor = std::getenv("EDITOR") ? std::getenv("EDITOR") : "";
  std::string savedVisual = std::getenv("VISUAL") ? std::getenv("VISUAL") : "";
  void TearDown() override {
    setenv("EDITOR", savedEditor.c_str(), 1);
    setenv("VISUAL", savedVisual.c_str(), 1);
  }
  // Writes to one fixed name, so a second call within a test replaces the first script. The
  // execute permission is needed because the launcher starts the file directly.
  std::string stub(const std::string& body) {
    const std::string p = dir / "stub-editor";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

TEST_F(EditorTest, TheStubGetsThePathAsItsOnlyArgument) {
  const std::string args = dir / "args";
  // The script writes each argument in brackets on its own line, which makes both their number and
  // their limits visible.
  setenv("EDITOR", stub("for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> " + args + "; done\n").c_str(), 1);
  // A shell would split this name at the space and the semicolon, so a single bracketed line with
  // the full name shows that it was passed on as one argument.
  const std::string file = dir / "a file; $(touch pwned).md";
  auto r = openInEditor(file);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, dir / "stub-editor");
  EXPECT_EQ(editorCommand(), dir / "stub-editor");
  EXPECT_EQ(*util::readFile(args), "[" + file + "]\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// The variable's whole value is taken as a program name. "stub-editor -x" is therefore not found
// although stub-editor exists, and with EDITOR empty VISUAL is used.
TEST_F(EditorTest, FailuresAreErrors) {
  struct Case {
    std::string editor, visual, error;
  };
  const std::string failing = stub("exit 3\n");
  const std::vector<Case> cases{
      {"prog -x", "", "exec: \"prog -x\": executable file not found in $PATH"},
      {failing + " -x", "", "exec: \"" + failing + " -x\": executable file not found in $PATH"},
      {failing, "", "exit status 3"},
      {"", failing, "exit status 3"},
  };
  for (const auto& c : cases) {
    // Both variables are set in every round, so no value from the case before can leak in.
    setenv("EDITOR", c.editor.c_str(), 1);
    setenv("VISUAL", c.visual.c_str(), 1);
    auto r = openInEditor(dir / "x.md");
    ASSERT_FALSE(r.has_value()) << c.editor;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Descriptor 0 is pointed at a pseudo-terminal, so the stub's stty changes that terminal and not
// the one the tests run in.
TEST_F(EditorTest, TerminalSettingsComeBackAfterAnEditorThatLeavesThemRaw) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // Echo must be on at the start, or finding it on at the end would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);
  const int savedIn = dup(0);
  ASSERT_EQ(dup2(slave, 0), 0);
  // The script fails on purpose after changing the terminal: the settings must come back on the
  // error path too.
  setenv("EDITOR", stub("stty raw -echo\nexit 1\n").c_str(), 1);
  auto r = openInEditor(dir / "x.md");
  termios after{};
  // Read before the descriptors are closed, and through the slave, which shares its settings with
  // descriptor 0.
  tcgetattr(slave, &after);
  // Standard input is put back before any further assertion, since a failed ASSERT leaves the test
  // at once and later tests would inherit the closed terminal.
  dup2(savedIn, 0);
  close(savedIn);
  close(slave);
  close(master);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "exit status 1");
  EXPECT_TRUE(after.c_lflag & ECHO);
  // Raw mode also turns off line-by-line input, so echo alone would not show a full restore.
  EXPECT_TRUE(after.c_lflag & ICANON);
}

}  // namespace
}  // namespace solvaren::console
