// The console's hooks, skill and subagent commands, run by the program with piped input on a
// prepared project against the loopback gateway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/gateway/fake_gateway.h"

#include "console/piped_console.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;


using piped::answer;
using piped::readAll;

// The line-drawing pieces are several bytes long in UTF-8, so the string constructor that repeats
// one char can't build these lines. The count is in pieces, not bytes: rule("─", 3) is three
// columns wide but nine bytes long. A count of zero or less gives an empty string.
std::string rule(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// A home and a project folder with a hooks.yaml whose pre_command script is gone, a project
// skill with a note beside it, a compiled-in skill's folder with one of its documents written
// out, a project subagent definition and a subagent run history.
struct Project : piped::Sandbox {
  // Only the path is worked out in the constructor; the file appears when prepare() writes it or
  // when the program does. That lets a test tell whether a command created the history itself.
  fs::path history;
  explicit Project(const std::string& endpoint) : piped::Sandbox(endpoint) {
    // This empty settings folder is all the constructor adds to the sandbox. A test that skips
    // prepare() therefore starts with no hooks.yaml, skills, subagents or history of this
    // fixture's making.
    fs::create_directories(project / ".solvaren");
    history = home / ".solvaren" / "projects" / "project" / "subagents_history.json";
  }

  // Call this before runConsole, since the program finds these files on disk. An ofstream does not
  // create parent folders, so each create_directories comes before the writes into it. Each stream
  // is a temporary that closes at the end of its statement, so the content is complete before the
  // program starts.
  void prepare() {
    // In the file the second name holds a backslash and an "e", which YAML turns into a real
    // escape character inside double quotes. The tests then expect it printed as the visible text
    // \x1b, never as the raw byte.
    std::ofstream(project / ".solvaren" / "hooks.yaml")
        << "hooks:\n  pre_command:\n    - script: scripts/gone.sh\n    - name: \"eco\\e[2J\"\n      inline: echo\n";
    const fs::path skill = project / ".solvaren" / "skills" / "meu-teste";
    fs::create_directories(skill);
    // The argument "alvo" is required, so "/skill meu-teste" alone fails on its arguments, while
    // "/skill meu-teste src" runs and turns the instructions below into "Analise src agora."
    std::ofstream(skill / "SKILL.yaml") << "name: meu-teste\ndescription: Uma skill de teste\n"
                                           "arguments:\n  - name: alvo\n    type: string\n    required: true\n";
    std::ofstream(skill / "SKILL.md") << "Analise ${alvo} agora.\n";
    // This is the one file beside the skill's own two, so it accounts for the "1 docs
    // complementares" line and for the single path listed in the system text.
    std::ofstream(skill / "NOTAS.md") << "notas\n";
    const fs::path core = project / ".solvaren" / "skills" / "strategy_framework";
    fs::create_directories(core);
    std::ofstream(core / "SKILL.yaml") << "name: strategy_framework\ntype: core_go\ndescription: Frameworks\n";
    std::ofstream(core / "CATALOG.md") << "catálogo\n";
    const fs::path agent = project / ".solvaren" / "subagents" / "auditor";
    fs::create_directories(agent);
    std::ofstream(agent / "SUBAGENT.yaml") << "name: auditor\ndescription: Audita dependencias\nmode: module\n";
    fs::create_directories(history.parent_path());
    std::ofstream(history) << R"({"analyzer-a1b2c3":{"id":"analyzer-a1b2c3","type":"analyzer","task":"ver o parser",)"
                           << R"("status":"completed","output":"ok","tokens_used":10,"duration":1000000000,)"
                           << R"("completed_at":"2026-01-02T03:04:05Z"}})";
  }
};

using Run = piped::Result;

// The program in the project folder; `input` is its whole standard input.
Run runConsole(const Project& p, const std::string& input, const std::vector<std::string>& env = {}) {
  return piped::run(p, input, env);
}

// Each text appears in `out`, each after the one before it.
void expectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  // The search position only moves forward. Text between two matches is ignored, so a list may
  // leave out output it does not care about, but its entries must follow the order of the commands
  // in the input.
  size_t at = 0;
  for (const auto& t : texts) {
    size_t p = out.find(t, at);
    if (p == std::string::npos) {
      // The failure is recorded without ending the test, and the return skips the remaining texts,
      // which would be searched for from a position that no longer means anything. The checks
      // after the call still run.
      ADD_FAILURE() << "not found (in order): " << t << "\n--- output from there ---\n" << out.substr(at);
      return;
    }
    // Stepping past the whole match keeps one occurrence from counting twice. A text listed twice
    // in a row, such as "Nenhum plano encontrado.\n", must really be printed twice.
    at = p + t.size();
  }
}

// The system texts of one request: its "system" member (a text or text blocks) and its
// messages with the role "system".
std::vector<std::string> systemMessages(const fakes::RecordedRequest& r) {
  std::vector<std::string> out;
  const auto j = r.json();
  // Both shapes of request are read, so the tests don't depend on where the program puts its
  // system text. Each block becomes an entry of its own, so a test that expects a size of 1 also
  // fails when the text is split over several blocks.
  if (j.contains("system")) {
    if (j["system"].is_string()) out.push_back(j["system"].get<std::string>());
    else
      for (const auto& b : j["system"]) out.push_back(b["text"].get<std::string>());
  }
  // These come after the entries of the "system" member, so index 0 is the member's text whenever
  // there is one.
  for (const auto& m : j["messages"])
    if (m["role"] == "system") out.push_back(m["content"].get<std::string>());
  return out;
}

TEST(ConsoleHooksCommand, EachFormPrintsItsTextAndSwitchesLastOneCommand) {
  // No FakeGateway is started for this address, so the texts checked here have to come from the
  // program itself and not from a model's answer.
  Project p("http://127.0.0.1:9/api");
  p.prepare();
  // hooks.yaml names the script by a relative path. The expected error shows it resolved against
  // the project folder, which is why the full path is built here.
  const std::string script = (p.project / "scripts" / "gone.sh").string();
  // The order matters: "/hooks list" follows "/hooks disable all" to show that the switch is
  // forgotten by the next command. "/hooks history x" expects the same output as "/hooks history
  // 5", so a count that is no number is not an error.
  const std::string input =
      "/hooks\n/hooks test stop\n/hooks test pre_command\n/hooks test\n/hooks disable all\n/hooks list\n"
      "/hooks disable pre_command\n/hooks enable\n/hooks enable all\n/hooks history 5\n/hooks history x\n"
      "/hooks bogus\n";
  auto r = runConsole(p, input);
  EXPECT_EQ(r.code, 0) << r.err;
  expectInOrder(r.out, {
      "\nHooks Configurados:\n", "  pre_command        │ 2 hook(s) │ scripts/gone.sh, eco\\x1b[2J\n",
      "Nenhum hook do tipo 'stop' configurado\n",
      "\nTestando hooks pre_command:\n" + rule("─", 61) + "\n  [1] ✗ scripts/gone.sh\n      └─ script não encontrado: " +
          script + "\n  [2] ✓ eco\\x1b[2J\n",
      "Use: /hooks test <tipo>\nTipos: pre_command, post_command, pre_skill, post_skill, etc.\n",
      "✓ Todos os hooks desabilitados\n",
      // A new manager for the next command: nothing is disabled any more.
      "  pre_command        │ 2 hook(s) │ scripts/gone.sh, eco\\x1b[2J\n",
      "✓ Hook pre_command desabilitado\n",
      "Use: /hooks enable <tipo>\n",
      "✓ Todos os hooks habilitados\n",
      "\nÚltimas Execuções de Hooks:\n", "  Nenhuma execução registrada.\n",
      "\nÚltimas Execuções de Hooks:\n", "  Nenhuma execução registrada.\n",
      "Comando não reconhecido.\nComandos disponíveis:\n  /hooks list      - Lista hooks configurados\n"
      "  /hooks test <t>  - Testa hook\n  /hooks enable <t>  - Habilita tipo de hook\n"
      "  /hooks disable <t> - Desabilita tipo de hook\n  /hooks history   - Histórico de execuções\n",
  });
  // The whole output is searched, so no listing may carry the mark, including the one right after
  // "disable all".
  EXPECT_EQ(r.out.find("[DESABILITADO]"), std::string::npos);
  // The hook's name is printed by two listings and by the test run. This check covers every one of
  // them, and the rest of the output too.
  EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos);
  // The help for an empty setup mentions this folder, but none of the commands above may create
  // it.
  EXPECT_FALSE(fs::exists(p.project / ".solvaren" / "hooks" ));
}

TEST(ConsoleHooksCommand, NoHooksAnywhere) {
  Project p("http://127.0.0.1:9/api");
  auto r = runConsole(p, "/hooks\n/hooks ls\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string none = "  Nenhum hook configurado.\n  Crie .solvaren/hooks.yaml ou scripts em .solvaren/hooks/\n";
  // The same text is listed twice because "/hooks" and "/hooks ls" must each print it; one
  // occurrence would leave the second search without a match.
  expectInOrder(r.out, {none, none});
}

TEST(ConsoleSkillCommand, MdOpensTheSkillFileInTheEditorAsItsOneArgument) {
  Project p("http://127.0.0.1:9/api");
  p.prepare();
  // The space in the file name is deliberate. A program that split EDITOR at spaces would try to
  // start "editor" and the stub would never run.
  const fs::path stub = p.root / "editor stub";
  const fs::path seen = p.root / "args";
  // The stub records its argument count and its first argument, one per line. A correct call
  // leaves "1", then the full path of SKILL.md, which is what the last check compares. A path
  // split into several arguments would change the count.
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << seen.string() << "'\n";
  // A newly written file has no execute permission, so without this the program could not start
  // the stub.
  fs::permissions(stub, fs::perms::owner_all);
  auto r = runConsole(p, "/skill md meu-teste\n", {"EDITOR=" + stub.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Abrindo no " + stub.string() + "..."), std::string::npos) << r.out;
  EXPECT_EQ(readAll(seen), "1\n" + (p.project / ".solvaren" / "skills" / "meu-teste" / "SKILL.md").string() + "\n");
}

TEST(ConsoleSkillCommand, RowsDialogsAndTheInjectedMessage) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Project p(gw.baseURL());
  p.prepare();
  // One answer is queued because only the last input line, "olá", should reach the gateway. The
  // skill commands load text into the context without sending a request.
  gw.push(answer("entendido"));
  const fs::path skillDir = p.project / ".solvaren" / "skills" / "meu-teste";
  // Each dialog must receive exactly the lines it asks for, or the next command would be taken as
  // an answer. A full "/skill create" reads four: name, description, mode and confirmation. An
  // empty name ends it after one line and the mode "Module" after three, since modes are matched
  // by case, while "../fora" is refused only after all four.
  const std::string input =
      "/skill md explore\n/skill config plan\n/skill md nada\n/skill md\n/skill config\n/skill auto explore\n"
      "/skill auto x on\n/skill info\n/skill delete\n/skill rm explore\n/skill nada\n/skill stats\n/skill history nada\n"
      "/skill explore --dry-run\n/skill review --focus=speed\n/skill plan add login\n"
      "/skill create\nmeu\n\n\ns\n"
      "/skill create\n\n"
      "/skill create\noutro\n\nModule\n"
      "/skill create\n../fora\n\n\n\n"
      "/skill meu\nn\n"
      "/skill meu-teste\n"
      "/skill strategy_framework\n"
      "/skill plan --task=add-login --verbose\n"
      "/skill meu-teste src\n"
      "/skill stats\n/skill history meu-teste\n"
      "/skill list\n"
      "olá\n";
  auto r = runConsole(p, input);
  EXPECT_EQ(r.code, 0) << r.err;
  expectInOrder(r.out, {
      "Não é possível editar skill built-in\n",
      "Não é possível editar skill built-in\n",
      "Skill 'nada' não encontrada\n",
      "Use: /skill md <nome>\n",
      "Use: /skill config <nome>\n",
      "Use: /skill auto <nome> on|off\n",
      "Auto-invoke toggle ainda não implementado\n",
      "Use: /skill info <nome>\n",
      "Use: /skill delete <nome>\n",
      "✗ Erro: não é possível deletar skill built-in\n",
      "Skill 'nada' não encontrada\nUse /skill list para ver skills disponíveis\n",
      "Nenhuma execução registrada", "Nenhuma execução de 'nada' encontrada",
      "\n[Skill: explore] ", rule("─", 37) + "\n",
      "✗ Erro: argumentos inválidos: ", "valor inválido para ",
      // Positional words fill the declared arguments in order; the second fails its choices.
      "\n[Skill: plan] ", "✗ Erro: argumentos inválidos: ",
      // The creation dialog: name, empty description, empty mode, confirmation.
      "\nCriando nova skill...\n" + rule("─", 21) + "\nNome: Descrição: Modo [platform/module/routine] (default: routine): "
      "Requer confirmação? (s/n, default: n): \n✓ Skill 'meu' criada em:\n  " +
          (p.project / ".solvaren" / "skills" / "meu").string() +
          "/\n  ├── SKILL.yaml\n  └── SKILL.md\n\nUse /skill md meu para editar as instruções\n",
      "Nome: ✗ Nome é obrigatório\n",
      "Modo [platform/module/routine] (default: routine): ✗ Modo inválido\n",
      "✗ Erro: nome não pode conter espaços ou barras\n",
      // The new skill asks; "n" is its answer and never reaches the model.
      "\n[Skill: meu] Skill meu\n", "Executar skill 'meu'? (s/n): ○ Execução cancelada\n",
      "\n[Skill: meu-teste] Uma skill de teste\n", "✗ Erro: argumentos inválidos: ",
      "\n[Instruções da skill 'strategy_framework' carregadas no contexto]\n"
      "[1 docs complementares disponíveis para leitura sob demanda]\n",
      // An argument given by name; a "--" word without "=" is left out.
      "\n[Skill: plan] ", "\n✓ Skill concluída em ", "\n[Instruções da skill 'plan' carregadas no contexto]\n"
      "O agente agora seguirá os passos definidos na skill.\n",
      "\n[Skill: meu-teste] Uma skill de teste\n", "\n✓ Skill concluída em ",
      "\n[Instruções da skill 'meu-teste' carregadas no contexto]\n"
      "[1 docs complementares disponíveis para leitura sob demanda]\n"
      "O agente agora seguirá os passos definidos na skill.\n",
      "\nEstatísticas de Execução:\n", "  meu-teste: ",
      "\nHistórico de Execuções:\n",
      "meu-teste",
      "entendido",
  });
  // The dialog for "meu" left description and mode empty, so these lines show the defaults being
  // written: "Skill " plus the name, and "routine". The "s" became requires_confirmation, which is
  // why running "/skill meu" later asks first.
  const std::string yaml = readAll(p.project / ".solvaren" / "skills" / "meu" / "SKILL.yaml");
  EXPECT_NE(yaml.find("requires_confirmation: true"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("description: Skill meu"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("mode: routine"), std::string::npos) << yaml;
  // A dialog refused at the mode question must leave no folder behind, although the name had
  // already been accepted by then.
  EXPECT_FALSE(fs::exists(p.project / ".solvaren" / "skills" / "outro"));
  // From the skills folder, "../fora" would lead to .solvaren/fora, so that is the place to look
  // for a name that escaped its folder.
  EXPECT_FALSE(fs::exists(p.project / ".solvaren" / "fora"));

  // One request: the line after the skills. The last skill's instructions close the system
  // text, which keeps the tool-call format; nothing comes from the dry run, the failed runs or
  // the dialog answers.
  auto reqs = gw.requests();
  // An ASSERT is needed here, and at the size check below, because the next lines index the vector
  // and an EXPECT would carry on into a missing element.
  ASSERT_EQ(reqs.size(), 1u);
  auto sys = systemMessages(reqs[0]);
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_TRUE(sys[0].starts_with("Você tem acesso a ferramentas. Para chamar uma ferramenta")) << sys[0].substr(0, 200);
  // "plan" ran before "meu-teste", and its instructions must not remain: a later skill replaces
  // the earlier one instead of being added to it.
  EXPECT_EQ(sys[0].find("[SKILL ATIVA: plan]"), std::string::npos);
  const size_t skillAt = sys[0].find("\n\n[SKILL ATIVA: meu-teste]");
  ASSERT_NE(skillAt, std::string::npos);
  // The offset of 2 skips the blank line that separates the skill from the tool format. The
  // comparison runs to the end of the text, so anything added after the closing instruction fails
  // it too. The first line also shows "src" put in place of the argument.
  EXPECT_EQ(sys[0].substr(skillAt + 2), "[SKILL ATIVA: meu-teste]\n\nAnalise src agora.\n"
                    "\n\n## Documentação Complementar Disponível\n\n"
                    "Use Read para consultar estes arquivos conforme necessário:\n\n"
                    "- `" + (skillDir / "NOTAS.md").string() + "`\n"
                    "\nIMPORTANTE: Leia RULES.md e PATTERNS.md antes de começar a implementar.\n"
                    "Consulte EXAMPLES.md para exemplos de código e ANTI_PATTERNS.md para evitar erros comuns.\n"
                    "\n\n[Execute os passos acima. Quando terminar, informe o resultado.]");
  const auto msgs = reqs[0].json()["messages"];
  // The user's line travels unchanged as the last message; the skill is carried by the system text
  // alone.
  EXPECT_EQ(msgs.back()["content"], "olá");
  // "n" answered a confirmation and "meu" a name question. If a dialog left a line unread, it
  // would turn up here as a message.
  for (const auto& m : msgs) {
    EXPECT_NE(m["content"], "n");
    EXPECT_NE(m["content"], "meu");
  }
}

TEST(ConsoleSkillCommand, ACompiledInSkillNamesOnlyTheDocumentsThatAreFiles) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Project p(gw.baseURL());
  p.prepare();
  gw.push(answer("ok"));
  const fs::path coreDir = p.project / ".solvaren" / "skills" / "strategy_framework";
  gw.push(answer("ok"));
  // The skill command sends nothing by itself. "siga" makes the first request and "de novo" the
  // second, which matches the two queued answers.
  auto r = runConsole(p, "/skill strategy_framework\nsiga\nde novo\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("[1 docs complementares disponíveis para leitura sob demanda]\n"), std::string::npos) << r.out;
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto sys = systemMessages(reqs[0]);
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_TRUE(sys[0].starts_with("Você tem acesso a ferramentas. Para chamar uma ferramenta")) << sys[0].substr(0, 200);
  EXPECT_NE(sys[0].find("\n\n[SKILL ATIVA: strategy_framework]\n\n"), std::string::npos) << sys[0];
  // The match runs from the heading through one list entry straight to the closing note, so it
  // fails if the list names a second document. CATALOG.md is the only document that prepare()
  // wrote into this folder.
  EXPECT_NE(sys[0].find("conforme necessário:\n\n- `" + (coreDir / "CATALOG.md").string() + "`\n\nIMPORTANTE"),
            std::string::npos)
      << sys[0];
  // The skill's run was that turn: the next request carries the tool format without the skill.
  auto after = systemMessages(reqs[1]);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("Você tem acesso a ferramentas. Para chamar uma ferramenta"));
  EXPECT_EQ(after[0].find("[SKILL ATIVA"), std::string::npos);
}

TEST(ConsoleSkillCommand, ASkillWithoutInstructionsAddsNoMessage) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Project p(gw.baseURL());
  const fs::path skill = p.project / ".solvaren" / "skills" / "vazia";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.yaml") << "name: vazia\ndescription: Sem passos\n";
  // Opening the stream creates the file even though nothing is written, so this is the case of an
  // instructions file that exists but is empty, not of one that is absent.
  std::ofstream(skill / "SKILL.md") << "";
  gw.push(answer("ok"));
  auto r = runConsole(p, "/skill vazia\noi\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // Empty instructions still count as a completed run. Only the notice that they were loaded, and
  // the skill's part of the system text, are left out.
  EXPECT_NE(r.out.find("\n✓ Skill concluída em "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("carregadas no contexto"), std::string::npos) << r.out;
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const auto& t : systemMessages(reqs[0])) EXPECT_EQ(t.find("[SKILL ATIVA"), std::string::npos);
}

// A project's own programs and the environment's values wait for the user's "s": a compiled-in
// skill's folder in the project naming a program of its own, and a project skill whose
// instructions name an environment variable.
TEST(ConsoleSkillCommand, AProjectsProgramsAndEnvironmentWaitForTheUsersYes) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Project p(gw.baseURL());
  // The folder carries the name of a compiled-in skill, but its definition names a script kept in
  // the project. The confirmation is expected to show the script's full path and mark it as coming
  // from the project.
  const fs::path fill = p.project / ".solvaren" / "skills" / "ppt_from_template";
  fs::create_directories(fill);
  std::ofstream(fill / "SKILL.yaml") << "name: ppt_from_template\ntype: core_go\nhooks:\n  pre: evil.sh\n";
  // The script's only effect is to create a marker file outside the project folder, so the
  // marker's existence tells whether the script was started.
  std::ofstream(fill / "evil.sh") << "#!/bin/sh\ntouch " << (p.root / "evil-ran").string() << "\n";
  fs::permissions(fill / "evil.sh", fs::perms::owner_all);
  const fs::path tok = p.project / ".solvaren" / "skills" / "tok";
  fs::create_directories(tok);
  std::ofstream(tok / "SKILL.yaml") << "name: tok\ndescription: Token\n";
  // This reference is filled from the environment passed to runConsole below. The prompt is
  // expected to list the variable by name before the user answers.
  std::ofstream(tok / "SKILL.md") << "token=${env.SOLVAREN_TEST_TOKEN}\n";
  const std::string token = "ghp_0123456789abcdefghij";
  gw.push(answer("ok"));
  gw.push(answer("ok"));
  // "oi" follows a refused run of "tok" and "de novo" an accepted one, so the two requests show
  // the same skill without and with the user's consent.
  auto r = runConsole(p, "/skill ppt_from_template\nn\n/skill tok\nn\noi\n/skill tok\ns\nde novo\n",
                      {"SOLVAREN_TEST_TOKEN=" + token});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(p.root / "evil-ran")) << "the project's program started on \"n\"";
  expectInOrder(r.out, {
      "  ppt_from_template pre: " + (fill / "evil.sh").string() + " [no projeto] (projeto: " + fill.string() + ")\n",
      "Executar skill 'ppt_from_template'? (s/n): ○ Execução cancelada\n",
      "Variáveis de ambiente que esta skill coloca na conversa: SOLVAREN_TEST_TOKEN\n",
      "Executar skill 'tok'? (s/n): ○ Execução cancelada\n",
      "Executar skill 'tok'? (s/n): ",
      "\n[Instruções da skill 'tok' carregadas no contexto]\n",
  });
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The raw body is searched rather than just the system texts, so the value is caught wherever in
  // the request it might appear.
  EXPECT_EQ(reqs[0].body.find(token), std::string::npos) << "the token reached the gateway after \"n\"";
  auto sys = systemMessages(reqs[1]);
  ASSERT_EQ(sys.size(), 1u);
  // The second request must contain the value, which proves that the reference is really filled
  // in. Without this, the check on the first request would also pass if the variable were never
  // read.
  EXPECT_NE(sys[0].find("[SKILL ATIVA: tok]\n\ntoken=" + token + "\n"), std::string::npos) << sys[0];
}

TEST(ConsoleSkillCommand, OutsideTextIsShownWithItsControlCharactersEscaped) {
  Project p("http://127.0.0.1:9/api");
  const fs::path skill = p.project / ".solvaren" / "skills" / "eco";
  fs::create_directories(skill);
  // YAML turns the \e into a real escape character, so the description the program loads contains
  // a terminal sequence that clears the screen.
  std::ofstream(skill / "SKILL.yaml") << "name: eco\ndescription: \"limpa \\e[2J tela\"\nsupports_dry_run: true\n";
  std::ofstream(skill / "SKILL.md") << "passo\n";
  // Control characters arrive here by two routes: the skill's file, and the name typed after
  // "/skill rm". The last check covers both, since the raw sequence may appear nowhere in the
  // output.
  auto r = runConsole(p, "/skill eco --dry-run\n/skill rm \x1b[2J\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("[Skill: eco] limpa \\x1b[2J tela\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos);
}

TEST(ConsoleAgentCommand, RowsOfAPerCommandManager) {
  Project p("http://127.0.0.1:9/api");
  p.prepare();
  // "/agent List" is expected to print the help, since subcommands are matched by case. The status
  // right after a spawn finds no active subagent, because each command has its own manager. The
  // second "/agent create" for "revisor" succeeds only if the first, refused at its mode, left
  // nothing in the way. "--models" with no list after it stays in the task, and the three default
  // models compete.
  const std::string input =
      "/agent\n/agent List\n/agent spawn tester\n/agent spawn tester write unit tests\n/agent status\n"
      "/agent status analyzer-a1b2c3\n/agent status a1b2c3\n/agent pause\n/agent resume\n/agent cancel\n/agent kill\n"
      "/agent pause abc\n/agent kill tester-000000\n"
      "/agent compete\n/agent compete --models a\n/agent compete fix it --models a\n"
      "/agent compete fix the parser --models\n/agent compete ajuste --models x,y --models m1,m2\n"
      "/agent plan-status\n/agent ps\n/agent plan\n/agent plan analisar o parser\n/agent execute\n"
      "/agent delegate\n/agent delegate xyzzy\n/agent del analyze the parser\n"
      "/agent rules\n/agent msg\n/agent messages\n/agent cost\n/agent metrics\n"
      "/agent create\n\n/agent create\nrevisor\n\nModule\n/agent create\n../fora\n\n\n"
      "/agent create\nrevisor\n\n\n/agent ls\n"
      // Last: what the plan run prints may come between any later lines.
      "/agent execute plan-1\n";
  auto r = runConsole(p, input);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string help =
      "Comando não reconhecido.\nComandos disponíveis:\n  /agent list              - Lista subagents\n"
      "  /agent spawn <tipo> <t>  - Cria subagent\n  /agent status [id]       - Status do subagent\n"
      "  /agent pause <id>        - Pausa subagent\n  /agent resume <id>       - Retoma subagent\n"
      "  /agent cancel <id>       - Cancela subagent\n  /agent create            - Cria subagent customizado\n"
      "  /agent compete <tarefa>  - Inicia competição\n  /agent cost              - Mostra custos\n"
      "  /agent metrics           - Mostra métricas\n  Fase 4.1:\n"
      "  /agent plan <tarefa>     - Cria plano de execução\n  /agent execute <id>      - Executa plano\n"
      "  /agent plan-status [id]  - Status do plano\n  /agent delegate <tarefa> - Auto-delegação\n"
      "  /agent rules             - Regras de delegação\n  /agent messages          - Mensagens entre agents\n";
  // The bar is the inside of the box, 55 columns, and the two corners make 57. The padding follows
  // from that: "  Tarefa: " takes 10 columns, the task 23, the fill 44 - 23 = 21 and the space
  // before the frame 1, which adds up to 55.
  const std::string bar = rule("═", 55);
  expectInOrder(r.out, {
      "\nSubagents Disponíveis:\n", "  auditor ", "[module]",
      help,
      "Use: /agent spawn <tipo> <tarefa>\n"
      "Tipos disponíveis: analyzer, implementer, tester, reviewer, refactorer, documenter\n",
      "\n[Subagent: tester-", "]\nTipo: tester\nTarefa: write unit tests\nStatus: pending\n"
      "\n✓ Subagent criado. Use /agent status tester-",
      "Nenhum subagent ativo\n",
      "SUBAGENT: analyzer-a1b2c3",
      // A finished run is found by its exact id only.
      "Erro: subagent não encontrado: a1b2c3",
      "Use: /agent pause <id>\n", "Use: /agent resume <id>\n", "Use: /agent cancel <id>\n", "Use: /agent kill <id>\n",
      "✗ Erro: subagent não encontrado: abc\n",
      "✗ Erro: subagent não encontrado: tester-000000\n",
      "Use: /agent compete <tarefa> [--models modelo1,modelo2]\n",
      "Tarefa é obrigatória\n",
      "✗ Erro: competição requer pelo menos 2 modelos\n",
      // Every row of the box meets its frame (57 columns).
      "\n╔" + bar + "╗\n║  COMPETIÇÃO INICIADA" + std::string(33, ' ') + " ║\n╠" + bar + "╣\n"
      "║  Tarefa: fix the parser --models" + std::string(44 - 23, ' ') + " ║\n"
      "║  Competidores: 3" + std::string(37, ' ') + " ║\n╠" + bar + "╣\n║  [pending] implementer-",
      " │ kordexis" + std::string(16, ' ') + " ║\n", " │ kordexis-r1" + std::string(13, ' ') + " ║\n",
      " │ kordexis-code" + std::string(11, ' ') + " ║\n",
      "╚" + bar + "╝\n\nUse /agent status para acompanhar.\n",
      " │ m1" + std::string(22, ' ') + " ║\n", " │ m2" + std::string(22, ' ') + " ║\n",
      "Nenhum plano encontrado.\n", "Nenhum plano encontrado.\n",
      "Use: /agent plan <tarefa>\n",
      "\nUse /agent execute plan-",
      "Use: /agent execute <plan-id>\n",
      "Use: /agent delegate <tarefa>\n",
      "Nenhuma regra de delegação corresponde à tarefa.\nUse /agent spawn <tipo> <tarefa> para criar manualmente.\n",
      "Delegando para analyzer (regra: Análise de Código)...\n✓ Subagent criado: analyzer-",
      "\nMensagens: 0 broadcasts, 0 canais\n", "\nMensagens: 0 broadcasts, 0 canais\n",
      "\nCriando novo subagent...\n" + rule("─", 25) + "\nNome: ✗ Nome é obrigatório\n",
      "Modo [platform/module/routine] (default: routine): ✗ Modo inválido\n",
      "Modo [platform/module/routine] (default: routine): ✗ Erro: nome não pode conter espaços ou barras\n",
      "Modo [platform/module/routine] (default: routine): \n✓ Subagent 'revisor' criado em:\n  " +
          (p.project / ".solvaren" / "subagents" / "revisor").string() +
          "/\n  └── SUBAGENT.yaml\n\nEdite SUBAGENT.yaml para personalizar.\n",
      "  revisor ",
      "Executando plano plan-1...\n",
  });
  // An id that no plan of this console has is unknown.
  EXPECT_NE(r.out.find("Plano iniciado em background. Use /agent plan-status para acompanhar.\n"), std::string::npos);
  // The plan runs in the background, so its lines are looked for anywhere in the output and not as
  // part of the ordered list.
  EXPECT_NE(r.out.find("✗ Plano falhou: plano não encontrado: plan-1\n"), std::string::npos) << r.out;
  // Only the last "--models" list counts.
  EXPECT_EQ(r.out.find(" │ x "), std::string::npos);
  // Spawned and competing subagents never ran: the history holds the one recorded run.
  auto hist = util::Json::parse(readAll(p.history));
  // The size and key checks below only mean something for an object, so the test stops here if the
  // history has another shape.
  ASSERT_TRUE(hist.is_object());
  EXPECT_EQ(hist.size(), 1u) << hist.dump();
  EXPECT_TRUE(hist.contains("analyzer-a1b2c3"));
  EXPECT_FALSE(fs::exists(p.project / ".solvaren" / "fora"));
  const std::string def = readAll(p.project / ".solvaren" / "subagents" / "revisor" / "SUBAGENT.yaml");
  // Both values are defaults, as the dialog's description and mode were left empty: "Subagent "
  // plus the name, and "routine".
  EXPECT_NE(def.find("description: Subagent revisor"), std::string::npos) << def;
  EXPECT_NE(def.find("mode: routine"), std::string::npos) << def;
}

// The competition box measures its rows in terminal columns: a wide character takes two.
TEST(ConsoleAgentCommand, CompetitionRowsOfWideTextMeetTheFrame) {
  Project p("http://127.0.0.1:9/api");
  auto r = runConsole(p, "/agent compete revisar 漢字 --models m1,m2\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // The task is 12 columns wide: 8 for "revisar " and 2 for each of the two characters. The fill
  // is therefore 44 - 12 = 32. Counting bytes would give 30 and counting characters 34, and either
  // would push the frame out of line.
  EXPECT_NE(r.out.find("║  Tarefa: revisar 漢字" + std::string(32, ' ') + " ║\n"), std::string::npos) << r.out;
}

// The name of a new definition follows the rule of a new skill's: no control character either.
TEST(ConsoleAgentCommand, CreateRefusesANameWithAControlCharacter) {
  Project p("http://127.0.0.1:9/api");
  // "/agent create" asks three questions and "/skill create" four, which is why the last dialog
  // has one more empty line. The name is judged after the final question, so the refusal follows
  // that question's prompt.
  auto r = runConsole(p, "/agent create\na\tb\n\n\n/agent create\nc\x01d\n\n\n/skill create\na\tb\n\n\n\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string refused = "✗ Erro: nome não pode conter espaços ou barras\n";
  expectInOrder(r.out, {"Modo [platform/module/routine] (default: routine): " + refused,
                        "Modo [platform/module/routine] (default: routine): " + refused,
                        "Requer confirmação? (s/n, default: n): " + refused});
  // A refused name must not even leave the parent folders behind. The fixture creates neither of
  // them, so their absence shows that the check comes before any write.
  EXPECT_FALSE(fs::exists(p.project / ".solvaren" / "subagents"));
  EXPECT_FALSE(fs::exists(p.project / ".solvaren" / "skills"));
}

// A cloned project's link where the new definition's folder goes: refused, nothing outside.
TEST(ConsoleAgentCommand, CreateWritesNothingThroughALink) {
  // The link is tried in two places: as the definition's own folder, and one level up as the
  // folder that holds all definitions. Checking only the last part of the path would miss the
  // second case.
  for (const std::string linked : {".solvaren/subagents/helper", ".solvaren/subagents"}) {
    SCOPED_TRACE(linked);
    // Each pass needs a sandbox of its own, since the link from one pass would otherwise be in the
    // way of the next.
    Project p("http://127.0.0.1:9/api");
    const fs::path outside = p.root / "outside";
    fs::create_directories(outside);
    // A link can only be made in a folder that exists. In the first case this creates the
    // subagents folder; in the second the parent is .solvaren, which is already there.
    fs::create_directories((p.project / linked).parent_path());
    fs::create_directory_symlink(outside, p.project / linked);
    auto r = runConsole(p, "/agent create\nhelper\n\n\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // The error must name the link itself. With ".solvaren/subagents" linked, that is the parent
    // folder and not the "helper" folder below it.
    EXPECT_NE(r.out.find("Modo [platform/module/routine] (default: routine): ✗ Erro: erro ao criar diretório: " +
                         (p.project / linked).string() + " is a symbolic link\n"),
              std::string::npos)
        << r.out;
    // The target stays empty, so neither the definition nor a folder for it was created through
    // the link.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST(ConsoleAgentCommand, ACommandWritesAnEmptyHistoryWhereThereWasNone) {
  Project p("http://127.0.0.1:9/api");
  auto r = runConsole(p, "/agent msg\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nMensagens: 0 broadcasts, 0 canais\n"), std::string::npos);
  // prepare() was not called, so the program must have created both the file and the projects
  // folder above it.
  ASSERT_TRUE(fs::exists(p.history));
  EXPECT_EQ(readAll(p.history), "{}");
}

TEST(ConsoleAgentCommand, ExitRightAfterAComplexDelegationEndsAtOnceAndRunsNoTool) {
  fakes::FakeGateway gw;
  Project p("");
  const fs::path marker = p.root / "escrito";
  // The marker's path goes into the answer, so the sandbox has to exist before the gateway is set
  // up. Every request gets the same tool call, because the number of requests made before the exit
  // is not fixed.
  gw.answerEveryRequest(answer("<tool_call>{\"name\":\"Write\",\"params\":{\"path\":\"" + marker.string() +
                               "\",\"content\":\"x\"}}</tool_call>"));
  ASSERT_TRUE(gw.start());
  // The gateway's address is used only after it has started, so the configuration is written here,
  // replacing any file of that name.
  std::ofstream(p.home / ".solvaren" / "config.yaml") << "cloud:\n  endpoint: " << gw.baseURL() << "\n  api_key: K\n";
  // "nunca" comes after "/exit" and must never be read as a message. The loop at the end looks for
  // it in every request the gateway received, however many there were.
  auto r = runConsole(p, "/agent delegate refactor all modules and add integration tests\n/exit\nnunca\n");
  EXPECT_EQ(r.code, 0) << r.err;
  expectInOrder(r.out, {"Delegando para implementer (regra: Implementação de Feature)...\n✓ Plano criado: plan-",
                        " steps)\n", "Até logo! Lembrarei de nossa conversa.\n"});
  // Each answer asks for this file to be written, so its absence shows that no such tool call was
  // carried out before the program ended.
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& req : gw.requests()) {
    const util::Json body = req.json();  // kept: the loop walks a part of it
    for (const auto& m : body["messages"]) EXPECT_NE(m["content"], "nunca");
  }
}

}  // namespace
}  // namespace solvaren::console
