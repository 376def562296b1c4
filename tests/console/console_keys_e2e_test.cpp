// The console's keys on a pseudo-terminal, against the loopback gateway: the prompt's line editor
// and history, keys typed while an answer streams, questions, pastes, long lines, the stop keys
// and every way out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "console/piped_console.h"
#include "console/pty_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "util/files.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using piped::lastUserMessage;
using piped::Sandbox;
using pty::kPrompt;
using pty::PtyRun;

util::Json text(const std::string& t) { return util::Json{{"text", t}}; }
util::Json pause(int ms) { return util::Json{{"sleep_ms", ms}}; }
util::Json answer(std::vector<util::Json> events) {
  events.push_back(util::Json{{"done", true}});
  return util::Json{{"events", events}};
}
util::Json hanging(const std::string& t) { return util::Json{{"events", {text(t), util::Json{{"hang", true}}}}}; }
std::string call(const std::string& name, const util::Json& params) {
  return "<tool_call>" + util::dumpJson(util::Json{{"name", name}, {"params", params}}) + "</tool_call>";
}

std::vector<std::string> userMessages(const fakes::FakeGateway& gw) {
  std::vector<std::string> v;
  for (const auto& r : gw.requests()) v.push_back(lastUserMessage(r));
  return v;
}

TEST(ConsoleKeys, KeysTypedWhileAnAnswerStreamsAreEditedAtTheNextPrompt) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // A line end shows each first piece at once (a word waits for the blank after it).
  gw.push(answer({text("um\n"), pause(1500), text("fim")}));
  gw.push(answer({text("dois\n"), pause(1500), text("fim")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("um"));
  run.send("abc\x7f\x1b[D");
  ASSERT_TRUE(run.waitFor("fim"));
  // Shown at the prompt, edited: BackSpace took the "c", Left moved before the "b".
  ASSERT_TRUE(run.waitFor(kPrompt + "ab\033[K"));
  run.send("X\r");
  ASSERT_TRUE(run.waitFor("dois"));
  // Ctrl+D typed during the answer ends the input at the next (empty) prompt.
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"oi", "aXb"}));
  for (const auto& r : gw.requests()) {
    EXPECT_EQ(r.body.find("\\u0004"), std::string::npos);
    EXPECT_EQ(r.body.find("\\u007f"), std::string::npos);
  }
}

TEST(ConsoleKeys, AQuestionIsAnsweredOnlyByWhatIsTypedAfterItAndStaysInSight) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  const fs::path target = sb.project / "b.txt";
  gw.push(answer({text("Vou escrever.\n"), pause(1200),
                  text(call("Write", util::Json{{"path", target.string()}, {"content", "novo"}}))}));
  gw.push(answer({text("feito")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("escreva\r");
  ASSERT_TRUE(run.waitFor("Vou escrever."));
  run.send("s\r");  // typed ahead, before the question exists
  ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
  run.drain(600);
  // Nothing drew over the question while it waits.
  const std::string after = run.seen.substr(run.mark);
  EXPECT_EQ(after.find("Processando"), std::string::npos) << after;
  EXPECT_EQ(after.find("⠋"), std::string::npos) << after;
  EXPECT_EQ(run.seen.rfind("Permitir execução? [s/N]: "), run.mark - std::string("Permitir execução? [s/N]: ").size())
      << after;
  run.send("n\r");
  ASSERT_TRUE(run.waitFor("feito"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  EXPECT_FALSE(fs::exists(target));
  const auto msgs = userMessages(gw);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("Write: BLOCKED - bloqueado: "), std::string::npos) << msgs[1];
}

TEST(ConsoleKeys, LongLinesAreReadWholeUpToTheLimit) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  gw.push(answer({text("recebido")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send(std::string(10000, 'x') + "\r");
  ASSERT_TRUE(run.waitFor("recebido"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send(std::string(70000, 'y') + "\r");
  ASSERT_TRUE(run.waitFor("[Error]\033[0m linha maior que 65536 bytes ignorada"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x04");
  EXPECT_EQ(run.wait(), 0);
  const auto msgs = userMessages(gw);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], std::string(10000, 'x'));
}

TEST(ConsoleKeys, CtrlXStopsTheToolRoundsFollowUpAndLeavesNothingBehind) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  std::ofstream(sb.project / "a.txt") << "x\n";
  gw.push(answer({text(call("Read", util::Json{{"path", (sb.project / "a.txt").string()}}))}));
  gw.push(hanging("parcial "));
  gw.push(answer({text("ok")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("leia\r");
  ASSERT_TRUE(run.waitFor("parcial"));
  run.send("\x18");
  ASSERT_TRUE(run.waitFor("\033[33m[Cancelado]\033[0m"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("ok"));
  const auto msgs = userMessages(gw);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], "oi");
  // The stopped follow-up is not part of the conversation.
  const auto conv = gw.requests()[2].json()["messages"];
  for (const auto& m : conv) EXPECT_EQ(m["content"].get<std::string>().find("parcial"), std::string::npos);
}

TEST(ConsoleKeys, HistoryIsRecalledEditedSavedAndLoadedByTheNextConsole) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  {
    PtyRun run(sb);
    for (const char* l : {"um", "dois", "tres"}) {
      ASSERT_TRUE(run.waitFor(kPrompt));
      run.send(std::string(l) + "\r");
      ASSERT_TRUE(run.waitFor("ok"));
    }
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("\x1b[A\x1b[A");
    ASSERT_TRUE(run.waitFor(kPrompt + "dois\033[K"));
    run.send("\x1b[DX\r");
    ASSERT_TRUE(run.waitFor("ok"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("\x04");
    EXPECT_EQ(run.wait(), 0);
  }
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"um", "dois", "tres", "doiXs"}));
  EXPECT_EQ(util::readFile((sb.home / ".solvaren" / "history").string()).value_or(""), "um\ndois\ntres\ndoiXs");
  PtyRun again(sb);
  ASSERT_TRUE(again.waitFor(kPrompt));
  again.send("\x1b[A\x1b[A\r");
  ASSERT_TRUE(again.waitFor("ok"));
  ASSERT_TRUE(again.waitFor(kPrompt));
  again.send("/exit\r");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(userMessages(gw).back(), "tres");
  EXPECT_EQ(util::readFile((sb.home / ".solvaren" / "history").string()).value_or(""),
            "um\ndois\ntres\ndoiXs\ntres\n/exit");
}

TEST(ConsoleKeys, APasteIsOneMessageEvenWithACommandLineInIt) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\033[200~um\r/help\rtres\033[201~\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\033[200~/status\033[201~\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x04");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"um\n/help\ntres", "/status"}));
  EXPECT_EQ(run.seen.find("/kill <reason>"), std::string::npos);
}

TEST(ConsoleKeys, TheAnnouncedShortcutsRunTheirCommands) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb, 50);
  ASSERT_TRUE(run.waitFor("\033[90m Ctrl+B:modelo  Ctrl+G:nível  Ctrl+Y:help\033[0m\r\n"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("lembrete\r");
  ASSERT_TRUE(run.waitFor("ok"));
  struct Case {
    std::string key, shows;
  };
  const std::vector<Case> cases{{"\x02", "=== Modelo Atual ==="},
                                {"\x07", "Nível atual: "},
                                {"\x14", "Modo thinking atual: "},
                                {"\x18", "(tamanho das respostas)"},
                                {"\x0f", "Subagents Disponíveis:"},
                                {"\x19", "/kill <reason>  /resume  /governor  /audit  /firewall"},
                                {"lembrete\x06", "=== Resultados para 'lembrete' ==="}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run.waitFor(kPrompt)) << c.shows;
    run.send(c.key);
    ASSERT_TRUE(run.waitFor(c.shows));
  }
  // What was typed before a shortcut waits at the next prompt.
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("rascunho\x02");
  ASSERT_TRUE(run.waitFor("=== Modelo Atual ==="));
  ASSERT_TRUE(run.waitFor(kPrompt + "rascunho"));
  run.send("\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x11");  // Ctrl+Q
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"lembrete", "rascunho"}));
  // Ctrl+J is a line feed, which ends a line: neither the banner nor the help offers it.
  EXPECT_EQ(run.seen.find("Ctrl+J"), std::string::npos);
}

TEST(ConsoleKeys, EveryWayOutLeavesTheTerminalAsItWas) {
  struct Case {
    std::string name;
    bool saves;  // ends as the end of input does
  };
  const std::vector<Case> cases{{"ctrl-d", true},           {"exit", true},    {"ctrl-c", true},
                                {"ctrl-c-streaming", true}, {"sigterm", true},  {"sighup", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeGateway gw;
    gw.push(answer({text("ok")}));
    gw.push(hanging("parcial "));
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    PtyRun run(sb);
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("oi\r");
    ASSERT_TRUE(run.waitFor("ok"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    int code = 0;
    if (c.name == "ctrl-d") {
      run.send("\x04");
    } else if (c.name == "exit") {
      run.send("/exit\r");
    } else if (c.name == "ctrl-c") {
      run.send("\x03");
    } else if (c.name == "ctrl-c-streaming") {
      run.send("conte\r");
      ASSERT_TRUE(run.waitFor("parcial"));
      run.send("\x03");
      ASSERT_TRUE(run.waitFor("[Cancelado]"));
      ASSERT_TRUE(run.waitFor(kPrompt));
      run.send("\x03");
    } else {
      const int sig = c.name == "sigterm" ? SIGTERM : SIGHUP;
      kill(run.pid, sig);
      code = -sig;
    }
    EXPECT_EQ(run.wait(), code);
    EXPECT_TRUE(run.settingsKept());
    EXPECT_TRUE(run.pasteModeOff());
    if (c.saves) {
      EXPECT_NE(run.seen.find("[Contexto salvo para próxima sessão]"), std::string::npos);
      EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "session_state.json"));
      EXPECT_TRUE(util::readFile((sb.home / ".solvaren" / "history").string()).value_or("").starts_with("oi"));
    }
  }
}

}  // namespace
}  // namespace solvaren::console
