// The console's keys on a pseudo-terminal, against the loopback gateway: the prompt's line editor
// and history, keys typed while an answer streams, questions, pastes, long lines, the stop keys
// and every way out.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "console/piped_console.h"
#include "console/pty_console.h"
#include "console/scripted_answers.h"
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

using scripted::call;
using scripted::hanging;
using scripted::pause;
using scripted::streamed;
using scripted::text;
using scripted::userMessages;

// The terminal's input is collected while the console is busy with an answer and goes through the
// line editor at the next prompt. Editing keys must act there as if typed live, and control bytes
// must not end up in a message.
TEST(ConsoleKeys, KeysTypedWhileAnAnswerStreamsAreEditedAtTheNextPrompt) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  // The sandbox is given gw.baseURL(), so the gateway has to be running before it is made.
  Sandbox sb(gw.baseURL());
  // A line end shows each first piece at once (a word waits for the blank after it).
  gw.push(streamed({text("um\n"), pause(1500), text("fim")}));
  gw.push(streamed({text("dois\n"), pause(1500), text("fim")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("um"));
  // Sent inside the 1500 ms pause between "um" and "fim", so the keys arrive while the answer is
  // still open: three letters, BackSpace (0x7f), then the Left arrow's escape sequence.
  run.send("abc\x7f\x1b[D");
  ASSERT_TRUE(run.waitFor("fim"));
  // Shown at the prompt, edited: BackSpace took the "c", Left moved before the "b".
  ASSERT_TRUE(run.waitFor(kPrompt + "ab\033[K"));
  // The cursor stands between "a" and "b" after the Left key, so the X goes in there and the line
  // sent is "aXb", not "abX".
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
  // The 1200 ms pause lies between the text and the tool call, which leaves time to type an answer
  // before there is any question to answer.
  gw.push(streamed({text("Vou escrever.\n"), pause(1200),
                  text(call("Write", util::Json{{"path", target.string()}, {"content", "novo"}}))}));
  gw.push(streamed({text("feito")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("escreva\r");
  ASSERT_TRUE(run.waitFor("Vou escrever."));
  run.send("s\r");  // typed ahead, before the question exists
  ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
  // Reads on for 600 ms so that a late redraw has time to arrive; checked at once, the output
  // after the question would be empty whatever the console did next.
  run.drain(600);
  // Nothing drew over the question while it waits.
  const std::string after = run.seen.substr(run.mark);
  EXPECT_EQ(after.find("Processando"), std::string::npos) << after;
  EXPECT_EQ(after.find("⠋"), std::string::npos) << after;
  // run.mark stands just after the question found by waitFor, so its last occurrence must begin
  // exactly one question's length before the mark. A second printing would move rfind further on.
  // Both sides count bytes, so the accented letters do no harm.
  EXPECT_EQ(run.seen.rfind("Permitir execução? [s/N]: "), run.mark - std::string("Permitir execução? [s/N]: ").size())
      << after;
  run.send("n\r");
  ASSERT_TRUE(run.waitFor("feito"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  // Had the "s" typed ahead been taken as the answer, Write would have run and the file would be
  // there. Only the "n" sent after the question counts.
  EXPECT_FALSE(fs::exists(target));
  const auto msgs = userMessages(gw);
  // The two messages are the typed line and the tool results, which tell the model that the write
  // was blocked.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].find("Write: BLOCKED - bloqueado: "), std::string::npos) << msgs[1];
}

TEST(ConsoleKeys, LongLinesAreReadWholeUpToTheLimit) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // Only one answer is queued, because only the first of the two lines may lead to a request.
  gw.push(streamed({text("recebido")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  // A Linux terminal in line mode holds at most 4096 bytes of a line, so 10000 bytes arriving
  // whole show that the console reads the keys raw and gathers the line itself.
  run.send(std::string(10000, 'x') + "\r");
  ASSERT_TRUE(run.waitFor("recebido"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  // 70000 bytes are past the 65536 limit. The line is dropped as a whole: neither its first 65536
  // bytes nor the remainder may be sent, which the single message counted below confirms.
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
  // Three replies in order: the tool call, the follow-up that stays open after "parcial ", and the
  // answer to the line typed after the stop.
  gw.push(streamed({text(call("Read", util::Json{{"path", (sb.project / "a.txt").string()}}))}));
  gw.push(hanging("parcial "));
  gw.push(streamed({text("ok")}));
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("leia\r");
  ASSERT_TRUE(run.waitFor("parcial"));
  // Ctrl+X, sent while the follow-up still hangs. The same key at an idle prompt runs a command
  // instead, as the shortcuts test below shows.
  run.send("\x18");
  ASSERT_TRUE(run.waitFor("\033[33m[Cancelado]\033[0m"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("ok"));
  const auto msgs = userMessages(gw);
  // One message for each request: the typed line, the tool results that open the follow-up, and
  // "oi". The request at index 2 is therefore the first one made after the stop.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2], "oi");
  // The stopped follow-up is not part of the conversation.
  const auto conv = gw.requests()[2].json()["messages"];
  for (const auto& m : conv) EXPECT_EQ(m["content"].get<std::string>().find("parcial"), std::string::npos);
}

TEST(ConsoleKeys, HistoryIsRecalledEditedSavedAndLoadedByTheNextConsole) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  {
    // This console lives in its own block and has ended before the second one starts, so the
    // second can know the lines only from the history file.
    PtyRun run(sb);
    for (const char* l : {"um", "dois", "tres"}) {
      ASSERT_TRUE(run.waitFor(kPrompt));
      run.send(std::string(l) + "\r");
      ASSERT_TRUE(run.waitFor("ok"));
    }
    ASSERT_TRUE(run.waitFor(kPrompt));
    // Up goes from the newest line to older ones: the first press shows "tres", the second "dois".
    run.send("\x1b[A\x1b[A");
    ASSERT_TRUE(run.waitFor(kPrompt + "dois\033[K"));
    // Left puts the cursor before the "s", so the X makes "doiXs". It is filed as a new entry and
    // the recalled "dois" stays as it was.
    run.send("\x1b[DX\r");
    ASSERT_TRUE(run.waitFor("ok"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("\x04");
    EXPECT_EQ(run.wait(), 0);
  }
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"um", "dois", "tres", "doiXs"}));
  // Entries are parted by line feeds with none after the last, and the Ctrl+D that ended the
  // session adds no entry.
  EXPECT_EQ(util::readFile((sb.home / ".solvaren" / "history").string()).value_or(""), "um\ndois\ntres\ndoiXs");
  PtyRun again(sb);
  ASSERT_TRUE(again.waitFor(kPrompt));
  // The loaded list ends in "tres", "doiXs", so two presses of Up reach "tres", which is sent
  // unchanged.
  again.send("\x1b[A\x1b[A\r");
  ASSERT_TRUE(again.waitFor("ok"));
  ASSERT_TRUE(again.waitFor(kPrompt));
  again.send("/exit\r");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(userMessages(gw).back(), "tres");
  // A line sent again is filed again although it stands earlier in the list, and commands such as
  // /exit are kept as well.
  EXPECT_EQ(util::readFile((sb.home / ".solvaren" / "history").string()).value_or(""),
            "um\ndois\ntres\ndoiXs\ntres\n/exit");
}

TEST(ConsoleKeys, APasteIsOneMessageEvenWithACommandLineInIt) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  // ESC[200~ and ESC[201~ are the marks a terminal puts around a paste. The carriage returns
  // between them become line feeds of the message; only the one after the closing mark sends it.
  run.send("\033[200~um\r/help\rtres\033[201~\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  // Even a paste that is nothing but a command goes to the model as text; typed by hand, the same
  // line would be a command.
  run.send("\033[200~/status\033[201~\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x04");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"um\n/help\ntres", "/status"}));
  // This is part of the help text, so finding it would mean that the pasted /help line had been
  // run.
  EXPECT_EQ(run.seen.find("/kill <reason>"), std::string::npos);
}

TEST(ConsoleKeys, TheAnnouncedShortcutsRunTheirCommands) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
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
  // A control key sends its letter's place in the alphabet: 0x02 is Ctrl+B, 0x07 Ctrl+G, 0x14 (20)
  // Ctrl+T, 0x18 (24) Ctrl+X. Ctrl+F, the last, searches for the word typed before it, which is
  // found because "lembrete" was sent as a message above.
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
  // The search used up its word, so the line starts empty here; otherwise the prompt awaited below
  // would show "lembreterascunho".
  run.send("rascunho\x02");
  ASSERT_TRUE(run.waitFor("=== Modelo Atual ==="));
  ASSERT_TRUE(run.waitFor(kPrompt + "rascunho"));
  run.send("\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  // In a terminal with output flow control on, Ctrl+Q is taken by the terminal driver and never
  // read, so this key works only while the console has that setting off.
  run.send("\x11");  // Ctrl+Q
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  // Two messages in all: the shortcuts and the search word stay inside the console.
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
    // Each case gets its own gateway and sandbox, so the saved files checked at the end can only
    // come from that case's session.
    fakes::FakeGateway gw;
    gw.push(streamed({text("ok")}));
    // Only the streaming case asks for this second reply; the others end after the first.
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
      // At the prompt Ctrl+C is an ordinary way out: the expected code stays 0, not that of a
      // death by SIGINT.
      run.send("\x03");
    } else if (c.name == "ctrl-c-streaming") {
      run.send("conte\r");
      ASSERT_TRUE(run.waitFor("parcial"));
      // The first Ctrl+C only stops the answer and brings the prompt back; it takes a second one
      // there to leave.
      run.send("\x03");
      ASSERT_TRUE(run.waitFor("[Cancelado]"));
      ASSERT_TRUE(run.waitFor(kPrompt));
      run.send("\x03");
    } else {
      const int sig = c.name == "sigterm" ? SIGTERM : SIGHUP;
      kill(run.pid, sig);
      // run.wait() gives a death by signal as the negative signal number, -15 for SIGTERM. The
      // program must save and restore first and then still die of the signal, so that its parent
      // sees the true cause.
      code = -sig;
    }
    EXPECT_EQ(run.wait(), code);
    EXPECT_TRUE(run.settingsKept());
    EXPECT_TRUE(run.pasteModeOff());
    if (c.saves) {
      EXPECT_NE(run.seen.find("[Contexto salvo para próxima sessão]"), std::string::npos);
      EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "session_state.json"));
      // Only the start is compared, because the "exit" case also files its command: "oi\n/exit"
      // there, "oi" elsewhere.
      EXPECT_TRUE(util::readFile((sb.home / ".solvaren" / "history").string()).value_or("").starts_with("oi"));
    }
  }
}

}  // namespace
}  // namespace solvaren::console

namespace solvaren::console {
namespace {

// `/skill md` hands the terminal to the user's editor: what is typed there reaches the editor, in
// the terminal's own modes (a line read with echo), and nothing of it reaches the console; the
// console's prompt comes back raw afterwards.
TEST(ConsoleKeys, TheUsersEditorGetsTheTerminalWhileItRuns) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // The "editor" reads one line from the terminal, says which modes it found, and appends the line
  // to the file it was given.
  const fs::path editor = sb.root / "editor.sh";
  // stty prints "-icanon" when line mode is off, so the blank before the word in the pattern
  // matches only when it is on. The temporary stream closes at the end of the statement, so the
  // script is complete before it is run.
  std::ofstream(editor) << "#!/bin/sh\n"
                           "if stty -a | grep -q ' icanon'; then echo EDITOR-COOKED; else echo EDITOR-RAW; fi\n"
                           "IFS= read -r line\n"
                           "printf '%s\\n' \"$line\" >> \"$1\"\n"
                           "echo EDITOR-DONE\n";
  // A file made through a stream has no execute permission, and the console has to start this one
  // as a program.
  fs::permissions(editor, fs::perms::owner_all);
  PtyRun run(sb, 100, false, {"TERM=xterm", "EDITOR=" + editor.string()});
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/skill create\r");
  ASSERT_TRUE(run.waitFor("Nome: "));
  run.send("nota\r");
  // Accepts what is asked after the name with empty lines. The texts are not awaited, so the 300
  // ms of reading before each Enter gives the next question time to come up.
  for (int i = 0; i < 3; ++i) {
    run.drain(300);
    run.send("\r");
  }
  ASSERT_TRUE(run.waitFor("criada"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/skill md nota\r");
  ASSERT_TRUE(run.waitFor("EDITOR-COOKED"));
  // In the terminal's line mode the carriage return is turned into the line feed that ends the
  // script's read; in raw mode the script would go on waiting.
  run.send("escrito no editor\r");
  ASSERT_TRUE(run.waitFor("EDITOR-DONE"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  EXPECT_TRUE(run.raw());
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.settingsKept());
  const std::string md = util::readFile((sb.project / ".solvaren" / "skills" / "nota" / "SKILL.md").string()).value_or("");
  EXPECT_NE(md.find("escrito no editor\n"), std::string::npos) << md;
  EXPECT_EQ(userMessages(gw), std::vector<std::string>{"oi"});
}

}  // namespace
}  // namespace solvaren::console

namespace solvaren::console {
namespace {

// The process whose command line is `cmdline` (its arguments joined by NUL bytes), or -1.
pid_t processWithCommandLine(const std::string& cmdline) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // In /proc a NUL follows every argument, the last one too, so the trailing ones are removed to
    // match the joined form. A process that ended since the listing gives an empty text, which
    // matches nothing asked for here.
    std::string c = util::readFile((e.path() / "cmdline").string()).value_or("");
    while (!c.empty() && c.back() == '\0') c.pop_back();
    if (c == cmdline) return std::stoi(name);
  }
  return -1;
}

// Waits up to 4 s (200 rounds of 20 ms) for the process to end. A zombie counts as ended: it runs
// no more and only waits for its parent to collect it.
bool goneOrZombie(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const std::string stat = util::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The state letter stands two places after the parenthesis that closes the program's name. The
    // last one is searched for, since the name may hold parentheses itself: in "123 (sleep) Z 1"
    // it is at 10 and the state at 12.
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A skill's program (its pre hook) runs a long command: Ctrl+C stops it with its whole process
// group, the skill ends without its instructions, and the console goes on.
TEST(ConsoleKeys, CtrlCStopsASkillsProgram) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // The test's own pid makes the argument unlike any other sleep on the machine: pid 4242 gives
  // "37.42421". Some 37 s is also far longer than goneOrZombie waits, so a sleep that ends in time
  // was stopped and did not run out.
  const std::string seconds = "37." + std::to_string(getpid()) + "1";
  sb.write(".solvaren/skills/longo/SKILL.yaml",
           "name: longo\ndescription: Espera\nmode: routine\nhooks:\n  pre: pre.sh\n");
  sb.write(".solvaren/skills/longo/SKILL.md", "Depois da espera\n");
  // The sleep runs as a child of the hook's shell, so ending the shell alone would leave it
  // behind; it goes only if the signal reaches the whole group.
  sb.write(".solvaren/skills/longo/pre.sh", "#!/bin/sh\nsleep " + seconds + " & wait\n");
  fs::permissions(sb.project / ".solvaren/skills/longo/pre.sh", fs::perms::owner_all);
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/skill longo\r");
  ASSERT_TRUE(run.waitFor("(s/n): "));
  run.send("s\r");
  pid_t child = -1;
  // Tries for about 5 s, reading the console's output meanwhile. The NUL is added as a char
  // because a literal holding it would be cut off there.
  for (int i = 0; i < 250 && (child = processWithCommandLine(std::string("sleep") + '\0' + seconds)) <= 0; ++i)
    run.drain(20);
  ASSERT_GT(child, 0) << run.seen.substr(run.mark);
  run.drain(200);
  run.send("\x03");
  const bool gone = goneOrZombie(child);
  EXPECT_TRUE(gone) << "the skill's program outlived Ctrl+C";
  // A failed check must not leave the process running after the test.
  if (!gone) kill(child, SIGKILL);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.settingsKept());
  // The stopped skill put nothing into the conversation.
  EXPECT_EQ(userMessages(gw), std::vector<std::string>{"oi"});
  for (const auto& r : gw.requests()) EXPECT_EQ(r.body.find("Depois da espera"), std::string::npos);
}


// The session is told to end (its terminal closed, SIGTERM) while the user's editor has the
// terminal: the editor is told too, and the session ends as every way out ends it, saved, the
// terminal as it was, whether the editor ends on the signal or pays it no heed.
TEST(ConsoleKeys, AnEndingSessionPassesTheSignalToTheUsersEditorAndEndsSaved) {
  struct Case {
    int sig;
    bool editorEnds;
  };
  for (const Case c : {Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.editorEnds ? ", the editor ends on it" : ", the editor ignores it"));
    fakes::FakeGateway gw;
    gw.answerEveryRequest(streamed({text("ok")}));
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    sb.write(".solvaren/skills/nota/SKILL.yaml", "name: nota\ndescription: Uma nota\nmode: routine\n");
    sb.write(".solvaren/skills/nota/SKILL.md", "Nota\n");
    const fs::path told = sb.root / "told", pidFile = sb.root / "editor.pid";
    const fs::path editor = sb.root / "editor.sh";
    // Streaming a path writes it in quotes, which the shell takes off again. The pid is written
    // before EDITOR-UP is printed, so it can be read once that text is seen. A shell runs its trap
    // when the current command ends, hence the short sleeps: the signal is noted within about 0.2
    // s.
    std::ofstream(editor) << "#!/bin/sh\n"
                          << "echo $$ > " << pidFile << "\n"
                          << (c.editorEnds ? "trap 'echo TERM >> " + told.string() + "; exit 0' TERM\n"
                                             "trap 'echo HUP >> " + told.string() + "; exit 0' HUP\n"
                                           : std::string("trap '' TERM HUP\n"))
                          << "echo EDITOR-UP\n"
                             "while :; do sleep 0.2; done\n";
    fs::permissions(editor, fs::perms::owner_all);
    PtyRun run(sb, 100, false, {"TERM=xterm", "EDITOR=" + editor.string()});
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("oi\r");
    ASSERT_TRUE(run.waitFor("ok"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("/skill md nota\r");
    ASSERT_TRUE(run.waitFor("EDITOR-UP"));
    const pid_t editorPid = std::stoi(util::readFile(pidFile.string()).value_or("-1"));
    ASSERT_GT(editorPid, 0);
    // The signal is sent to this one process, not to a group, so the editor has to hear of it from
    // the console.
    kill(run.program, c.sig);
    ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), -c.sig);
    EXPECT_TRUE(run.settingsKept());
    EXPECT_TRUE(run.pasteModeOff());
    EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "session_state.json") ||
                fs::exists(sb.project / ".solvaren" / "session_state.json"));
    EXPECT_EQ(util::readFile((sb.home / ".solvaren" / "history").string()).value_or(""), "oi\n/skill md nota");
    if (c.editorEnds) {
      // The exact text asks for the same signal that was sent, noted once.
      EXPECT_EQ(util::readFile(told.string()).value_or(""), std::string(c.sig == SIGHUP ? "HUP" : "TERM") + "\n");
    }
    // The editor that ignores both signals must be gone as well, so passing them on is not enough
    // to end it.
    const bool gone = goneOrZombie(editorPid);
    EXPECT_TRUE(gone) << "the editor outlived the session";
    if (!gone) kill(editorPid, SIGKILL);
  }
}

// Ctrl+Z in the user's editor stops the console with it, as a job of the shell; "fg" gives the
// editor the terminal back, and what is typed then is the editor's.
TEST(ConsoleKeys, CtrlZInTheUsersEditorStopsTheSessionAndFgGivesTheEditorBack) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write(".solvaren/skills/nota/SKILL.yaml", "name: nota\ndescription: Uma nota\nmode: routine\n");
  sb.write(".solvaren/skills/nota/SKILL.md", "Nota\n");
  const fs::path editor = sb.root / "editor.sh";
  std::ofstream(editor) << "#!/bin/sh\n"
                           "echo EDITOR-UP\n"
                           "IFS= read -r line\n"
                           "printf '%s\\n' \"$line\" >> \"$1\"\n"
                           "echo EDITOR-DONE\n";
  fs::permissions(editor, fs::perms::owner_all);
  PtyRun run(sb, 100, false, {"TERM=xterm", "EDITOR=" + editor.string()}, /*shell=*/true);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/skill md nota\r");
  ASSERT_TRUE(run.waitFor("EDITOR-UP"));
  run.drain(200);
  // The editor has the terminal in its ordinary modes, where Ctrl+Z is no input but makes the
  // driver send SIGTSTP to the foreground process group.
  run.send("\x1a");
  ASSERT_TRUE(run.waitStopped());
  // Checked while the session is stopped: the shell must find the terminal as it was before the
  // console started.
  EXPECT_TRUE(run.settingsKept());
  // Stands for the shell's "fg", which continues a stopped job with SIGCONT.
  kill(run.pid, SIGCONT);
  run.drain(300);
  run.send("depois do fg\r");
  ASSERT_TRUE(run.waitFor("EDITOR-DONE"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  EXPECT_TRUE(run.raw());
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(run.settingsKept());
  const std::string md = util::readFile((sb.project / ".solvaren" / "skills" / "nota" / "SKILL.md").string()).value_or("");
  EXPECT_NE(md.find("depois do fg\n"), std::string::npos) << md;
  // The command and the line typed into the editor stayed local, so the gateway got no message at
  // all.
  EXPECT_TRUE(userMessages(gw).empty());
}

}  // namespace
}  // namespace solvaren::console
