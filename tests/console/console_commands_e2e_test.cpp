// The console program's status, mode, project, context, governor and memory commands, with
// piped input on a prepared project, and their effect on the next request to the gateway.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "console/piped_console.h"
#include "util/files.h"
#include "util/strings.h"

namespace solvaren::console {
namespace {

using namespace piped;

// Runs the console program as a user would with piped input: each test starts a fake gateway,
// makes a sandbox pointed at its address, and hands the whole session to one run() call. Gateway
// answers are queued before run(), because the program makes all its requests while run() is under
// way, and they are used up in the order they were pushed. Afterwards the tests read the exit
// code, the two output streams, the requests the gateway recorded and the files left in the
// sandbox. Most checks look for fragments of text, so unrelated output in between does not matter.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }


// All rows go through a single session, so a row depends on the ones above it: /status shows
// medium autonomy because "/auto M" came before, and the second /sync answers in Portuguese
// because "/lang pt" came between the two.
TEST(ConsoleCommands, PipedCommandsPrintTheirTexts) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  struct Row {
    std::string line;
    // Fragments that must appear in this order; the text between them, such as paths, ids or
    // times, is left unchecked.
    std::vector<std::string> want;
  };
  // The rows also fix how strictly arguments are read: "/auto M" and "/verbose MED" are accepted
  // in capitals, while "/think C" only prints the usage and "/think c" works. A rejected argument
  // leaves the setting alone, so "/verbose" still reports medium after "/status".
  const std::vector<Row> rows{
      {"/auto max", {"Use: /auto [low|medium|high]\n"}},
      {"/auto M", {"Autonomia: \033[33m◐ medium\033[0m (confirma sensíveis)\n"}},
      {"/verbose MED", {"\033[32m✓ Verbose: medium (respostas normais)\033[0m\n"}},
      {"/status",
       {"\n\033[1m=== SOLVAREN STATUS ===\033[0m\n", "\n\033[94mModelo:\033[0m kordexis-code\n  Provider: ",
        "\n\033[33mNível:\033[0m \033[34m◆ default\033[0m\n",
        "\n\033[32mAutonomia:\033[0m \033[33m◐ medium\033[0m (confirma sensíveis)\n",
        "\n\033[36mTokens:\033[0m 0 / 256000 (0.0%) | Custo: $0.0000\n", "\n\033[90mVerbose:\033[0m normal\n\n"}},
      {"/verbose", {"Verbose: medium (tamanho das respostas)\n"}},
      {"/think C", {"Uso: /think [off|compact|verbose]\n"}},
      {"/think c", {"Modo thinking: COMPACT (resumido)\n"}},
      {"/think 0", {"Uso: /think [off|compact|verbose]\n"}},
      {"/think", {"Modo thinking atual: COMPACT\nUso: /think [off|compact|verbose]\n"}},
      {"/verbose 5", {"Use: /verbose [low|medium|high] ou [0|1|2]\n"}},
      {"/model",
       {"\n\033[1m=== Modelo Atual ===\033[0m\nNome: \033[94mkordexis-code\033[0m\nProvider: kordexis\nContext:  ",
        "\nPara trocar: /model [1|2|3]\n"}},
      {"/model KORDEXIS-CODE", {"\033[32m✓ Modelo: [K]ordexis Code (kordexis-code)\033[0m\n"}},
      {"/lang fr", {"Usage: /lang [en|pt]\nAvailable: en (English), pt (Portuguese)\n"}},
      {"/lang", {"Current: English\nUsage: /lang [en|pt]\n"}},
      {"/audit",
       {"\n=== Audit Trail ===\nSessão: ", "\nTotal eventos: ",
        "\nTool calls: 0\nLLM requests: 0\nErros: 0\nDuração total: "}},
      {"/auto", {"Autonomia atual: medium\n  /auto low    - Confirma todas as operações\n"}},
      {"/model xyz",
       {"\033[31mModelo desconhecido: \"xyz\"\033[0m\nModelos disponíveis:\n  /model kordexis     — ",
        "  /model kordexis-r1  — ", "  /model kordexis-code — "}},
      {"/model 2", {"\033[32m✓ Modelo: [K]ordexis R1 (kordexis-r1)\033[0m\n"}},
      {"/level m", {"Nível alterado para: architecture\n"}},
      {"/level x", {"Nível inválido. Use: default, routine, architecture, platform\n"}},
      {"/project", {"Nenhum workspace ativo\nUse /project init <nome> para criar um\n"}},
      {"/init xyz", {"Parâmetro desconhecido: xyz\nUse: /init default ou /init this\n"}},
      {"/rules off", {"Rules são gerenciadas via .solvaren/RULES.yaml\nUse /project init para criar o workspace\n"}},
      {"/context", {"│  ├── Base system prompt:        \033[90m 1500 tokens\033[0m                │\n"}},
      {"/gov audit x",
       {"\nÚltimas 10 Entradas de Auditoria:\n" + util::repeat("─", 61) + "\n  Nenhuma entrada registrada.\n"}},
      {"/search", {"Uso: /search <termo>\n"}},
      {"/kill", {"Uso: /kill <motivo>\n"}},
      {"/sync", {"\n  SYNC MEMORY → CLOUD\n  Sync is not available: memory stays on this machine.\n"}},
      {"/firewall",
       {"\n=== Firewall Rules ===\nDENY:    deny_rm_rf_root (rm -rf /, rm -rf ~, rm -rf /*, rm -rf C:\\, "
        "Remove-Item -Recurse -Force C:\\)\nDENY:    deny_system_files (/etc/*, ",
        "CONFIRM: confirm_credentials (*/.ssh/*, */.aws/*, */.env, */credentials*, */.gitconfig)\n"
        "CONFIRM: confirm_delete (*)\nALLOW:   allow_read (*)\n"}},
      {"/lang pt", {"Idioma alterado para: Português\n"}},
      {"/sync", {"\n  SYNC MEMÓRIA → CLOUD\n  Sincronização indisponível: a memória fica nesta máquina.\n"}},
  };
  std::string input;
  for (const auto& r : rows) input += r.line + "\n";
  auto res = run(sb, input);
  ASSERT_EQ(res.code, 0) << res.err;
  // Each row's text follows the one before it.
  size_t at = 0;
  // The position only moves forward, past each match. A text printed earlier therefore cannot
  // satisfy a later row, which matters for fragments that occur more than once, such as the usage
  // line of /think.
  for (const auto& r : rows) {
    for (const auto& w : r.want) {
      // Standard output is a pipe: the texts come without their colours.
      const std::string want = piped::plain(w);
      size_t p = res.out.find(want, at);
      ASSERT_NE(p, std::string::npos) << r.line << " wants:\n" << want << "\n--- after ---\n" << res.out.substr(at);
      at = p + want.size();
    }
  }
  EXPECT_FALSE(has(res.out, "✓ Memória")) << "no sync success line";
  EXPECT_FALSE(has(res.out, "não está disponível nesta versão"));
  const auto lang = sb.home / ".solvaren" / "language.json";
  // An unreadable file becomes an empty string here, so a missing language.json fails the
  // expectation instead of throwing.
  EXPECT_TRUE(has(util::readFile(lang.string()).value_or(""), "\"pt\""));
  struct stat st {};
  ASSERT_EQ(::stat(lang.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // None of these commands may cost a model call; every one is answered locally.
  EXPECT_EQ(gw.requestCount(), 0u);
}

// Three prompts with a command between each pair: request 0 shows the defaults, request 1 the new
// level, and request 2 the new model on top of it.
TEST(ConsoleCommands, ModelAndLevelReachTheNextRequest) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // One answer for each plain line of the input; the two slash commands use none.
  for (int i = 0; i < 3; ++i) gw.push(answer("ok"));
  auto res = run(sb, "um\n/level platform\ndois\n/model 2\ntres\n");
  ASSERT_EQ(res.code, 0) << res.err;
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].json()["model"], "zq-r1");
  EXPECT_EQ(reqs[2].json()["model"], "zq-r1");
  const std::string before = systemMessage(reqs[0]), after = systemMessage(reqs[1]);
  // Without this check a first request lacking a system message would also count as different from
  // the second.
  ASSERT_FALSE(before.empty());
  EXPECT_NE(before, after);
  // The rewritten message still teaches the textual tool-call format.
  EXPECT_TRUE(has(after, "<tool_call>")) << after;
  EXPECT_TRUE(has(systemMessage(reqs[2]), "<tool_call>"));
}

// Autonomy is changed in mid-session: at high the Write runs unasked, at low even a Read needs
// consent. The final "n" of the input is the reply to that question, not a third prompt.
TEST(ConsoleCommands, AutonomyCommandDecidesTheNextQuestions) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write("a.txt", "texto\n");
  const auto written = sb.project / "b.txt";
  gw.push(callAnswer("Write", util::Json{{"path", written.string()}, {"content", "novo"}}));
  gw.push(answer("escrito"));
  gw.push(callAnswer("Read", util::Json{{"path", (sb.project / "a.txt").string()}}));
  gw.push(answer("lido"));
  auto res = run(sb, "/auto high\nescreva\n/auto low\nleia\nn\n");
  ASSERT_EQ(res.code, 0) << res.err;
  // Exactly one question: two would mean that the Write at high autonomy had asked as well.
  EXPECT_EQ(util::countSubstr(res.out, "Permitir execução? [s/N]: "), 1u) << res.out;
  EXPECT_EQ(util::readFile(written.string()).value_or(""), "novo");
  const auto reqs = gw.requests();
  // Each prompt takes two requests, one answered by a tool call and one that carries the tool's
  // result back.
  ASSERT_EQ(reqs.size(), 4u);
  // A refusal does not end the turn; the model is told in the next request that the call was
  // blocked.
  EXPECT_TRUE(has(lastUserMessage(reqs[3]), "Read: BLOCKED - bloqueado: ")) << lastUserMessage(reqs[3]);
}

// The first Read is stopped by the kill switch and its turn ends with an error, so no follow-up
// request is made. After /resume the second Read runs and its result goes back, giving 1 + 2 = 3
// requests.
TEST(ConsoleCommands, KillBlocksTheNextToolRoundAndResumeFreesIt) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write("a.txt", "texto\n");
  const util::Json read{{"path", (sb.project / "a.txt").string()}};
  gw.push(callAnswer("Read", read));
  gw.push(callAnswer("Read", read));
  gw.push(answer("lido"));
  auto res = run(sb, "/kill teste agora\nleia\n/resume\nleia de novo\n");
  ASSERT_EQ(res.code, 0) << res.err;
  // Announced once, by the governor's switch.
  EXPECT_EQ(util::countSubstr(res.out, "[KILL SWITCH ATIVADO: teste agora]\n"), 1u) << res.out;
  EXPECT_TRUE(has(res.err, "Error: execução bloqueada: teste agora\n")) << res.err;
  EXPECT_TRUE(has(res.out, "[Kill switch desativado - execuções liberadas]\n"));
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(has(lastUserMessage(reqs[2]), "<tool_result name=\"Read\">\ntexto")) << lastUserMessage(reqs[2]);
}

// Progress of /init this has to survive between commands: the status is asked before the first
// call and after the fourth, and must go from nothing under way to done.
TEST(ConsoleCommands, InitThisRunsOnePhasePerCall) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write("go.mod", "module example.com/x\n\ngo 1.22\n");
  sb.write("main.go", "package main\n\nfunc main() {}\n");
  auto res = run(sb, "/init this status\n/init this\n/init this\n/init this\n/init this\n/init this status\n/project\n");
  ASSERT_EQ(res.code, 0) << res.err;
  const std::vector<std::string> want{"Nenhum /init this em andamento\n",
                                      "🔍 Analisando workspace...\n🔎 Fase 2/3: Analyzing... (0 arquivos)\n",
                                      "   Execute /init this novamente para continuar\n",
                                      "🔍 Analisando workspace...\n📝 Fase 3/3: Generating...\n",
                                      "✅ Workspace analisado e .solvaren/ criado!\n",
                                      "✅ Workspace analisado e .solvaren/ criado!\n\n   Arquivos gerados:\n",
                                      "   Revise e ajuste conforme necessário.\n",
                                      "\n📊 Status do /init this\n   Status: done\n",
                                      "║           WORKSPACE INFO                 ║\n"};
  size_t at = 0;
  // Because the search resumes after each match, the two entries that begin with the same
  // "criado!" line need two separate printings of it.
  for (const auto& w : want) {
    size_t p = res.out.find(w, at);
    ASSERT_NE(p, std::string::npos) << w << "\n--- after ---\n" << res.out.substr(at);
    at = p + w.size();
  }
  EXPECT_TRUE(fs::exists(sb.project / ".solvaren" / "PROJECT.md"));
}

TEST(ConsoleCommands, SearchCutsLongHitsAndMemoryCounts) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  gw.push(answer("ok"));
  const std::string line = "zeta " + std::string(145, 'a');  // 150 bytes
  auto res = run(sb, line + "\n/search zeta\n/search nada-disso\n/memory\n");
  ASSERT_EQ(res.code, 0) << res.err;
  const std::string head = "\n=== Resultados para 'zeta' ===\n1. [";
  size_t p = res.out.find(head);
  ASSERT_NE(p, std::string::npos) << res.out;
  // "2024-05-01 14:30] " then 100 bytes and "...".
  const std::string hit = res.out.substr(p + head.size(), 16 + 2 + 100 + 4);
  EXPECT_EQ(hit.substr(16), "] " + line.substr(0, 100) + "...\n") << hit;
  // Only the shape of the timestamp is checked, as its value changes with each run: in "2024-05-01
  // 14:30" index 4 is the first dash and index 13 the colon.
  EXPECT_EQ(hit[4], '-');
  EXPECT_EQ(hit[13], ':');
  EXPECT_TRUE(has(res.out, "Nenhum resultado encontrado.\n"));
  // The two entries are the prompt and its answer; the /search lines typed before /memory are not
  // counted.
  EXPECT_TRUE(has(res.out, "\n=== Memória do Solvaren ===\nHot (sessão atual):  2 entradas, ")) << res.out;
  EXPECT_TRUE(has(res.out, "Exchange (persistente): 0 entradas\n"));
}

}  // namespace
}  // namespace solvaren::console
