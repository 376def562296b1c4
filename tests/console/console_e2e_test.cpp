// The console program end to end: under a pseudo-terminal and with piped input, against the
// loopback gateway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console/piped_console.h"
#include "console/pty_console.h"
#include "console/scripted_answers.h"
#include "fakes/gateway/fake_gateway.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using piped::Sandbox;

using pty::PtyRun;
using pty::kPrompt;

using scripted::streamed;
using scripted::text;

using piped::lastUserMessage;

// Three turns share one pseudo-terminal session, and the queued answers are taken in order: two
// for the confirmed call, one for the cancelled answer, two for the refused call. Adding a turn,
// or an answer in the queue, shifts every later one and the request indexes checked below.
TEST(ConsoleProgram, ToolRoundConfirmationCancelAndExitOnATerminal) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  std::ofstream(sb.project / ".env") << "SECRET=1\n";
  const std::string readEnv =
      "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"" + (sb.project / ".env").string() + "\"}}</tool_call>";
  gw.push(streamed({text("Vou ler.\n"), text(readEnv)}));
  gw.push(streamed({text("Pronto.")}));
  // The stream sends some text and then stays open, so the cancel key pressed later has an
  // unfinished answer to interrupt.
  gw.push(util::Json{{"events", {text("parcial "), util::Json{{"hang", true}}}}});
  gw.push(streamed({text(readEnv)}));
  gw.push(streamed({text("Certo.")}));

  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor("[Tools carregadas: "));
  ASSERT_TRUE(run.waitFor("[Audit trail ativo]"));
  ASSERT_TRUE(run.waitFor("[Governor ativo: 256000 tokens/min, 5 workers max]"));
  ASSERT_TRUE(run.waitFor("SOLVAREN"));
  ASSERT_TRUE(run.waitFor(kPrompt));

  run.send("leia o env\n");
  ASSERT_TRUE(run.waitFor("Vou ler."));
  ASSERT_TRUE(run.waitFor("┌─ Confirmação"));
  ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
  run.send("s\n");
  ASSERT_TRUE(run.waitFor("Pronto."));
  ASSERT_TRUE(run.waitFor(kPrompt));
  // The user sees the prose of the answer but not the markup of the call inside it.
  EXPECT_EQ(run.seen.find("<tool_call>"), std::string::npos);
  ASSERT_GE(gw.requestCount(), 2u);
  // Request 0 carries the question and request 1 the round's follow-up, where the tool's results
  // travel back to the model as a user message.
  const std::string results = lastUserMessage(gw.requests()[1]);
  EXPECT_TRUE(results.starts_with("\n\n=== Resultados das Ferramentas ===\n")) << results;
  EXPECT_NE(results.find("<tool_result name=\"Read\">\nSECRET=1"), std::string::npos) << results;

  run.send("conte\n");
  // The partial text has to show before the key is sent; otherwise the key could arrive before the
  // answer has begun.
  ASSERT_TRUE(run.waitFor("parcial"));
  // Byte 0x18 is Ctrl+X. It goes without a newline, so the console must act on the single key
  // while the answer is still streaming.
  run.send("\x18");
  ASSERT_TRUE(run.waitFor("[Cancelado]"));
  ASSERT_TRUE(run.waitFor(kPrompt));

  run.send("leia de novo\n");
  ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
  run.send("n\n");
  // A terminal gets colours, so the expected text has the reset code between the tool's name and
  // the verdict.
  ASSERT_TRUE(run.waitFor("⊘ Read\033[0m bloqueado"));
  ASSERT_TRUE(run.waitFor("Certo."));
  ASSERT_TRUE(run.waitFor(kPrompt));
  const auto reqs = gw.requests();
  // Two requests for the first turn, one for the cancelled turn and two for the third make 5.
  // Index 4 is therefore the follow-up that reports the refused call.
  ASSERT_EQ(reqs.size(), 5u);
  // The rule made the console ask; the user refused, and the model is told so.
  EXPECT_NE(lastUserMessage(reqs[4]).find("Read: BLOCKED - bloqueado: negado pelo usuário"), std::string::npos)
      << lastUserMessage(reqs[4]);

  run.send("/help\n");
  ASSERT_TRUE(run.waitFor("/kill <reason>  /resume  /governor  /audit  /firewall"));
  run.send("/exit\n");
  ASSERT_TRUE(run.waitFor("Até logo! Lembrarei de nossa conversa."));
  // The exit status is collected before the files are checked, because the session state need only
  // be on disk once the program has ended.
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.settingsKept());
  EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "session_state.json"));
}

TEST(ConsoleProgram, EndOfInputOnATerminalSavesAndLeavesTheTerminalCooked) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // The answer comes in two pieces, and the wait for "um dois" checks that they are joined on the
  // screen with nothing between them.
  gw.push(streamed({text("um "), text("dois")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\n");
  ASSERT_TRUE(run.waitFor("um dois"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  // Byte 0x04 is Ctrl+D, sent at an empty prompt: it ends the input there, and the closing lines
  // are expected just as after a normal exit.
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Audit trail salvo]"));
  ASSERT_TRUE(run.waitFor("[Sessão: "));
  ASSERT_TRUE(run.waitFor(" tokens usados, custo: $"));
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  // The terminal is the program's until it ends: cooked again once it has.
  EXPECT_EQ(run.wait(), 0);
  termios t{};
  // On Linux the settings of the terminal can be read through the master side, so they can still
  // be checked after the program on the other side has gone.
  ASSERT_EQ(tcgetattr(run.master, &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "history"));
}

// The two rounds carry different counts, so a lost round shows in the total: counting the
// follow-up alone would give 2060 tokens and $0.0345.
TEST(ConsoleProgram, TheSessionLineCountsEveryRoundOfEveryTurn) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write("a.txt", "x\n");
  // Builds the usage event that closes each stream; the first number is tokens in, the second
  // tokens out.
  auto usage = [](int in, int out) { return util::Json{{"usage", {{"input", in}, {"output", out}}}}; };
  // A turn whose answer calls a tool, and the round's follow-up; kordexis-code costs $15 per
  // million tokens in and $75 per million out.
  gw.push(streamed({text("<tool_call>" +
                       util::dumpJson(util::Json{{"name", "Read"}, {"params", {{"path", (sb.project / "a.txt").string()}}}}) +
                       "</tool_call>"),
                  usage(1000, 100)}));
  gw.push(streamed({text("lido"), usage(2000, 60)}));
  auto r = piped::run(sb, "leia\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // Checked first so that a follow-up that never came is reported as such, and not as a wrong
  // total.
  ASSERT_NE(r.out.find("lido"), std::string::npos) << r.out;
  // 1000 + 100 + 2000 + 60 tokens; $0.0225 + $0.0345.
  EXPECT_NE(r.out.find("[Sessão: 3160 tokens usados, custo: $0.0570]"), std::string::npos) << r.out;
}

TEST(ConsoleProgram, PipedInputEndOfInputAndBadLines) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // Two answers are enough for six input lines: only "primeira" and "segunda" become requests. The
  // commands and the 70,000-character line are dealt with by the console itself, which the request
  // count below confirms.
  gw.push(util::Json{{"status", 500}, {"body", "boom"}});
  gw.push(streamed({text("olá \x1b[2J fim")}));
  const std::string input = "primeira\n/foo\n" + std::string(70000, 'x') + "\n/help\n/clear\nsegunda\n";
  auto r = piped::run(sb, input);
  EXPECT_EQ(r.code, 0) << r.err;
  // The failure is said once, where it happened.
  EXPECT_NE(r.out.find("✗ cloud error (500): boom"), std::string::npos) << r.out;
  // When the first and last occurrence are at the same place, the text occurs once. Both outputs
  // are joined so that a repetition on standard error counts too.
  EXPECT_EQ((r.out + r.err).find("cloud error (500): boom"), (r.out + r.err).rfind("cloud error (500): boom"))
      << r.out << r.err;
  EXPECT_EQ(r.out.find("\033["), std::string::npos) << r.out;  // a pipe gets no colours
  EXPECT_NE(r.out.find("Comando não reconhecido. Use /help"), std::string::npos);
  EXPECT_NE(r.out.find("[Error]"), std::string::npos);
  EXPECT_NE(r.out.find("  /kill <reason>  /resume  /governor  /audit  /firewall"), std::string::npos);
  // An escape sequence in the model's text is printed as visible characters, so an answer cannot
  // clear the screen or move the cursor.
  EXPECT_NE(r.out.find("olá \\x1b[2J fim"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Audit trail salvo]"), std::string::npos);
  EXPECT_NE(r.out.find("[Contexto salvo para próxima sessão]"), std::string::npos);
  EXPECT_NE(r.out.find("Contexto da sessão limpo (memória persistente mantida)"), std::string::npos);
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // After "/clear" the request holds the system message and the new line only.
  const auto msgs = reqs[1].json()["messages"];
  ASSERT_EQ(msgs.size(), 2u) << msgs.dump();
  EXPECT_EQ(msgs[1]["content"], "segunda");
  size_t audits = 0;
  for (const auto& e : fs::directory_iterator(sb.home / ".solvaren" / "audit"))
    audits += e.path().extension() == ".jsonl";
  // One run writes one audit file, however many turns it has and even when "/clear" comes between
  // them.
  EXPECT_EQ(audits, 1u);
}

// A failure of the gateway is said once: where it happens (the spinner's line, an "[Error]" line
// in an answer or a round's follow-up), never again by the loop; what no step has said yet (the
// kill switch, the depth limit) the loop says.
TEST(ConsoleProgram, EveryFailureIsSaidOnce) {
  // The three turns fail at different points: the first inside its only answer, the second with a
  // status 500 on the follow-up, the third inside the follow-up's stream. That takes 1 + 2 + 2
  // answers, pushed in that order.
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write("a.txt", "x\n");
  const std::string read =
      "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"" + (sb.project / "a.txt").string() + "\"}}</tool_call>";
  gw.push(streamed({text("meio "), util::Json{{"error", "quebrou no meio"}}}));
  gw.push(streamed({text(read)}));
  gw.push(util::Json{{"status", 500}, {"body", "caiu no retorno"}});
  gw.push(streamed({text(read)}));
  gw.push(streamed({text("antes "), util::Json{{"error", "quebrou no retorno"}}}));
  auto r = piped::run(sb, "um\ndois\ntres\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string all = r.out + r.err;
  for (const std::string said : {"quebrou no meio", "caiu no retorno", "quebrou no retorno"}) {
    // This check is needed beside the next one: for a text that is missing altogether, find and
    // rfind both return npos and would compare equal.
    EXPECT_NE(all.find(said), std::string::npos) << said << "\n" << all;
    EXPECT_EQ(all.find(said), all.rfind(said)) << said << "\n" << all;
  }
  // "Error: " on standard error is how the loop reports a failure, as in the depth limit test;
  // here each failure has already been shown.
  EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
}

TEST(ConsoleProgram, WithoutAKeyFailsBeforePrintingAnything) {
  // No gateway is started, since the program has to stop while creating its client. Exit code 1
  // marks a failed start; a turn that fails later still ends with code 0.
  Sandbox sb("http://127.0.0.1:9/api", false);
  auto r = piped::run(sb, "oi\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: creating LLM client: ")) << r.err;
}

}  // namespace
}  // namespace solvaren::console

namespace solvaren::console {
namespace {

// Writes the state that the console restores at start, so call it before the run; a second call
// replaces the file. The strings go in unescaped and must hold no quotes or backslashes. The
// directory must already exist, because ofstream does not create it.
void saveSession(const Sandbox& sb, const std::string& model, const std::string& autonomy) {
  std::ofstream(sb.home / ".solvaren" / "session_state.json")
      << "{\"model\":\"" << model << "\",\"level\":\"default\",\"autonomy\":\"" << autonomy
      << "\",\"verbose\":1,\"thinking_mode\":1}";
}

// Makes an answer whose only text is one tool call. The call is serialised from JSON, so
// parameters with quotes or other special characters are escaped properly.
util::Json callAnswer(const std::string& name, const util::Json& params) {
  util::Json call{{"name", name}, {"params", params}};
  return streamed({text("<tool_call>" + util::dumpJson(call) + "</tool_call>")});
}

TEST(ConsoleProgram, AutonomyDecidesWhichCallsAsk) {
  struct Case {
    std::string autonomy, tool;
    bool asks;
  };
  // Reading asks at "low" only, writing at "low" and "medium", and nothing asks at "high".
  const std::vector<Case> cases{{"low", "Read", true},    {"medium", "Read", false}, {"high", "Read", false},
                                {"low", "Write", true},   {"medium", "Write", true}, {"high", "Write", false},
                                {"", "Read", true}};
  for (const auto& c : cases) {
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    saveSession(sb, "kordexis-r1", c.autonomy);
    std::ofstream(sb.project / "a.txt") << "texto\n";
    const std::string path = (sb.project / (c.tool == "Read" ? "a.txt" : "b.txt")).string();
    gw.push(callAnswer(c.tool, c.tool == "Read" ? util::Json{{"path", path}}
                                                 : util::Json{{"path", path}, {"content", "novo"}}));
    gw.push(streamed({text("feito")}));
    // The second line answers "no" if the console asks. If it does not, the line is left to be
    // read as a message of its own, so the number of requests is fixed only for the cases that
    // ask.
    auto r = piped::run(sb, "faça\nn\n");
    EXPECT_EQ(r.code, 0);
    const bool asked = r.out.find("Permitir execução? [s/N]: ") != std::string::npos;
    EXPECT_EQ(asked, c.asks) << c.autonomy << " " << c.tool;
    // The restored model is the one shown and asked for.
    EXPECT_NE(r.out.find("[kordexis-r1 │"), std::string::npos);
    auto reqs = gw.requests();
    ASSERT_GE(reqs.size(), 1u);
    // The status bar shows the model's name as the user knows it, while the request carries the
    // name the gateway uses for it.
    EXPECT_EQ(reqs[0].json()["model"], "zq-r1");
    if (c.asks) {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_NE(lastUserMessage(reqs[1]).find(c.tool + ": BLOCKED - bloqueado: "), std::string::npos);
    }
  }
}

// The line that shows a running call shows the call that runs, as it was mapped: a program with
// its arguments runs in place of a command beside them, and an alias runs as its tool.
TEST(ConsoleProgram, TheRunningLineShowsTheMappedCall) {
  // Each case gives a text the output must contain and one it must not: the part of the call as
  // written that does not run.
  struct Case {
    int verbose;
    std::string name;
    util::Json params;
    std::string shown, hidden;
  };
  const std::vector<Case> cases{
      {0, "Execute", {{"program", "touch"}, {"args", {"MARK"}}, {"command", "echo ola"}}, "executando comando",
       "echo ola"},
      {2, "Execute", {{"program", "touch"}, {"args", {"MARK"}}, {"command", "echo ola"}}, "program: touch",
       "echo ola"},
      {0, "bash", {{"cmd", "mkdir MARK"}}, "exec: mkdir MARK", "○ bash"},
  };
  for (const auto& c : cases) {
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    // Written here because saveSession fixes the verbosity at 1, and the line's form depends on
    // it. High autonomy keeps a question from interrupting the run.
    std::ofstream(sb.home / ".solvaren" / "session_state.json")
        << "{\"model\":\"kordexis\",\"level\":\"default\",\"autonomy\":\"high\",\"verbose\":" << c.verbose
        << ",\"thinking_mode\":1}";
    gw.push(callAnswer(c.name, c.params));
    gw.push(streamed({text("ok")}));
    auto r = piped::run(sb, "rode\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // The file proves which call ran: "echo ola" would not have created it. MARK is a relative
    // path, so this also shows that commands run in the project directory.
    EXPECT_TRUE(fs::exists(sb.project / "MARK")) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find(c.hidden), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST(ConsoleProgram, ARefusedShellCommandRunsNothingAtHighAutonomy) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveSession(sb, "kordexis", "high");
  // The redirection would create this file if a shell ever ran the line, so its absence shows that
  // no part of the command was executed.
  const fs::path marker = sb.root / "ran";
  gw.push(callAnswer("Execute", util::Json{{"command", "echo $(id) > " + marker.string()}}));
  gw.push(streamed({text("ok")}));
  auto r = piped::run(sb, "rode\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(marker));
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A refusal by the tool itself reaches the model as "ERROR", unlike the "BLOCKED" used when the
  // user says no.
  EXPECT_NE(lastUserMessage(reqs[1]).find("Execute: ERROR - command blocked by security policy: "), std::string::npos)
      << lastUserMessage(reqs[1]);
}

// The console's round runs what the registry runs: a call of a tool the engine answers itself (a
// child agent, a question to the user, a plan) or of no tool at all is answered as the registry
// answers it, whatever its name form and parameters, and nobody is asked about it, even where
// every call asks.
// A call the tool will refuse whatever the answer is refused without a question: the shell line
// of a new user's day, asked about and then refused before.
TEST(ConsoleProgram, ACallThatWillBeRefusedIsNeverAskedAbout) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  gw.push(callAnswer("Execute", util::Json{{"command", "python3 -c 'print(1)' ; sleep 20; echo finished"}}));
  gw.push(streamed({text("Pronto.")}));
  // On a terminal a question would wait for a reply. The test sends none, so a console that asked
  // would never reach "Pronto.".
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("rode\n");
  ASSERT_TRUE(run.waitFor("Pronto."));
  ASSERT_TRUE(run.waitFor(kPrompt));
  EXPECT_EQ(run.seen.find("Permitir execução?"), std::string::npos) << run.seen;
  EXPECT_EQ(run.seen.find("Confirmação"), std::string::npos) << run.seen;
  // The user sees the reason on the screen, and the model gets the same reason in the follow-up
  // with "ERROR - " before it.
  EXPECT_NE(run.seen.find("Execute: BLOCKED: command string contains semicolon ';'"), std::string::npos) << run.seen;
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(lastUserMessage(reqs[1]).find("Execute: ERROR - BLOCKED: command string contains semicolon ';'"),
            std::string::npos)
      << lastUserMessage(reqs[1]);
  run.send("/exit\n");
  EXPECT_EQ(run.wait(), 0);
}

TEST(ConsoleProgram, ACallOfNoRegistryToolIsAnsweredToolNotFound) {
  const std::vector<std::pair<std::string, util::Json>> calls{
      {"Task", {{"type", "explorer"}, {"task", "mapear src/"}}},
      {"Agent", {{"type", "analyzer"}, {"prompt", "ler o parser"}}},
      {"subagent", {{"type", "explorer"}, {"task", "mapear src/"}}},
      {"core_skill", {{"skill", "strategy"}}},
      {"Task", util::Json::object()},
      {"AskUser", {{"question", "continuo?"}}},
      {"DeliverPlan", {{"plan", "1. mudar x"}}},
      {"Nenhuma", {{"x", 1}}},
      // Name forms a tool is known by that map onto no registry tool: no call of them runs.
      {"execute", {{"command", "touch marker"}}},
      {"smart_read", {{"path", "a.txt"}}},
      {"delete_file", {{"path", "a.txt"}}},
  };
  for (const auto& [name, params] : calls) {
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    // At "low" even a Read asks, so the missing question shows that an unknown name is settled
    // before autonomy is considered.
    saveSession(sb, "kordexis", "low");
    gw.push(callAnswer(name, params));
    gw.push(streamed({text("ok")}));
    auto r = piped::run(sb, "delegue\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("Permitir execução?"), std::string::npos) << name << "\n" << r.out;
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u) << name;
    // The newlines on both sides pin the whole line, and the name must come back exactly as the
    // model wrote it. "Task" with no parameters gets the same answer, so the parameters are not
    // looked at first.
    EXPECT_NE(lastUserMessage(reqs[1]).find("\n" + name + ": ERROR - tool not found: " + name + "\n"),
              std::string::npos)
        << name << " " << params << "\n" << lastUserMessage(reqs[1]);
  }
}

// An answer of 70 calls runs its first 64: the follow-up carries 64 results.
TEST(ConsoleProgram, AnAnswerRunsAtMostItsFirst64Calls) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  std::ofstream(sb.project / "a.txt") << "x\n";
  // "medium" lets the Reads run without asking; at "low" each of them would need a reply.
  saveSession(sb, "kordexis", "medium");
  std::vector<util::Json> events;
  const std::string call = "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"" + (sb.project / "a.txt").string() +
                           "\"}}</tool_call>";
  // Each call arrives in an event of its own, so the limit has to count over the whole answer and
  // not per event.
  for (int i = 0; i < 70; ++i) events.push_back(text(call));
  gw.push(streamed(events));
  gw.push(streamed({text("ok")}));
  auto r = piped::run(sb, "leia\n");
  EXPECT_EQ(r.code, 0) << r.err;
  auto reqs = gw.requests();
  // The six calls over the limit are dropped: no further request is made for them.
  ASSERT_EQ(reqs.size(), 2u);
  const std::string results = lastUserMessage(reqs[1]);
  size_t n = 0;
  // The search position is set inside the condition, and the increment moves it past the match
  // just counted so that the next search finds a new one.
  for (size_t p = 0; (p = results.find("<tool_result name=\"Read\">", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 64u);
}

TEST(ConsoleProgram, ToolDepthIsLimitedPerTurn) {
  fakes::FakeGateway gw;
  Sandbox sb("");
  std::ofstream(sb.project / "a.txt") << "x\n";
  // Every request gets another tool call, so only the limit can end a turn. The sandbox is made
  // first because this answer needs the file's path.
  gw.answerEveryRequest(callAnswer("Read", util::Json{{"path", (sb.project / "a.txt").string()}}));
  ASSERT_TRUE(gw.start());
  // The gateway's address is known only once it has started, so the configuration is written here,
  // replacing whatever the file held.
  std::ofstream(sb.home / ".solvaren" / "config.yaml") << "cloud:\n  endpoint: " << gw.baseURL() << "\n  api_key: K\n";
  auto r = piped::run(sb, "um\ndois\n");
  EXPECT_EQ(r.code, 0);
  // That is 12 requests a turn: the first one and eleven follow-ups. The second turn gets as many
  // as the first, so the depth starts again with each message.
  EXPECT_EQ(gw.requestCount(), 24u);
  size_t errors = 0;
  for (size_t p = 0; (p = r.err.find("Error: tool call depth limit exceeded (max 10)", p)) != std::string::npos; ++p)
    ++errors;
  // One error for each turn: reaching the limit ends that turn but not the session, and the next
  // line is still read.
  EXPECT_EQ(errors, 2u) << r.err;
}

}  // namespace
}  // namespace solvaren::console
