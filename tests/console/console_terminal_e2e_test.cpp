// The console owns its terminal for the whole session: on a pseudo-terminal, against the loopback
// gateway, every state the console can be in meets every key and signal that concerns the
// terminal (Ctrl+C, Ctrl+Z and SIGTSTP with a return to the foreground, a multi-line paste with a
// "/" line, a resize, SIGHUP, SIGTERM). Nothing runs that the user did not send, every way out
// saves the session, and the terminal's settings after equal those before.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console/piped_console.h"
#include "console/pty_console.h"
#include "console/screen_model.h"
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

const std::string kPaste = "linha A\r/status\rlinha C";
const std::string kPasted = "linha A\n/status\nlinha C";
const std::string kStatusShown = "=== SOLVAREN STATUS ===";

// The tool's command starts a program in the background and waits for it: a sleep of a little
// over 37 seconds, its fraction this run's own (so no other run's program is taken for it).
std::string childSeconds() {
  static int runs = 0;
  return "37." + std::to_string(getpid()) + std::to_string(++runs);
}

// The process whose command line is `cmdline` (its arguments joined by NUL bytes), or -1.
pid_t findProcess(const std::string& cmdline) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c = util::readFile((e.path() / "cmdline").string()).value_or("");
    while (!c.empty() && c.back() == '\0') c.pop_back();
    if (c == cmdline) return std::stoi(name);
  }
  return -1;
}

bool processGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::string stat = util::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

enum class State { Prompt, Waiting, Streaming, Tool, SkillQuestion, AgentQuestion, Confirmation };
enum class Event { CtrlC, CtrlZ, Tstp, Paste, Resize, Hup, Term };

const char* name(State s) {
  switch (s) {
    case State::Prompt: return "prompt";
    case State::Waiting: return "waiting for the first byte";
    case State::Streaming: return "streaming";
    case State::Tool: return "tool running";
    case State::SkillQuestion: return "/skill create question";
    case State::AgentQuestion: return "/agent create question";
    case State::Confirmation: return "confirmation box";
  }
  return "";
}
const char* name(Event e) {
  switch (e) {
    case Event::CtrlC: return "Ctrl+C";
    case Event::CtrlZ: return "Ctrl+Z, then fg";
    case Event::Tstp: return "kill -TSTP, then fg";
    case Event::Paste: return "a paste with a / line";
    case Event::Resize: return "a resize";
    case Event::Hup: return "SIGHUP";
    case Event::Term: return "SIGTERM";
  }
  return "";
}

// One session: a first turn ("oi") so there is something to save, then the console is brought to
// `state`, meets `event`, and is ended (by the event, or by Ctrl+D at a prompt after it).
void session(State state, Event event) {
  SCOPED_TRACE(std::string(name(state)) + " × " + name(event));
  const std::string seconds = childSeconds();
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // Every request past the scripted ones is answered "seguinte".
  gw.answerEveryRequest(streamed({text("seguinte")}));
  gw.push(streamed({text("ok")}));
  switch (state) {
    case State::Waiting: {
      // The gateway holds its whole answer (status line included) for 4 s.
      util::Json held = streamed({text("tarde")});
      held["delay_ms"] = 4000;
      gw.push(held);
      break;
    }
    case State::Streaming: gw.push(hanging("parcial ")); break;
    case State::Tool:
      gw.push(streamed({text(call("Bash", util::Json{{"command", "sleep " + seconds + " & wait"}}))}));
      break;
    case State::Confirmation:
      gw.push(streamed({text(call("Write", util::Json{{"path", (sb.project / "w.txt").string()}, {"content", "x"}}))}));
      break;
    default: break;
  }

  pid_t child = -1;  // the tool's grandchild (sleep)
  PtyRun run(sb, 100, false, {"TERM=xterm"}, /*shell=*/true);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  switch (state) {
    case State::Prompt: break;
    case State::Waiting:
      run.send("espere\r");
      ASSERT_TRUE(run.waitFor("Pensando..."));
      run.drain(300);
      break;
    case State::Streaming:
      run.send("conte\r");
      ASSERT_TRUE(run.waitFor("parcial"));
      break;
    case State::Tool:
      run.send("rode\r");
      ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
      run.send("s\r");
      for (int i = 0; i < 250 && (child = findProcess(std::string("sleep") + '\0' + seconds)) <= 0; ++i) run.drain(20);
      ASSERT_GT(child, 0) << run.seen.substr(run.mark);
      run.drain(200);
      break;
    case State::SkillQuestion:
      run.send("/skill create\r");
      ASSERT_TRUE(run.waitFor("Nome: "));
      break;
    case State::AgentQuestion:
      run.send("/agent create\r");
      ASSERT_TRUE(run.waitFor("Nome: "));
      break;
    case State::Confirmation:
      run.send("escreva\r");
      ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
      break;
  }
  const size_t requestsBefore = gw.requests().size();

  int code = 0;
  bool endedByEvent = false;
  switch (event) {
    case Event::CtrlC: run.send("\x03"); break;
    case Event::CtrlZ:
    case Event::Tstp:
      if (event == Event::CtrlZ) run.send("\x1a");
      else kill(run.program, SIGTSTP);
      ASSERT_TRUE(run.waitStopped());
      // While stopped the terminal is the shell's, as it was.
      EXPECT_TRUE(run.settingsKept());
      kill(run.pid, SIGCONT);
      for (int i = 0; i < 100 && !run.raw(); ++i) run.drain(20);
      EXPECT_TRUE(run.raw());
      break;
    case Event::Paste: run.paste(kPaste); break;
    case Event::Resize:
      run.resize(60);
      run.drain(200);
      break;
    case Event::Hup:
    case Event::Term:
      code = event == Event::Hup ? -SIGHUP : -SIGTERM;
      kill(run.program, -code);
      endedByEvent = true;
      break;
  }

  if (!endedByEvent) {
    // What the state does after the event, then the way back to a prompt and out.
    const bool ctrlC = event == Event::CtrlC;
    switch (state) {
      case State::Prompt:
        if (event == Event::Paste) {
          run.send("\r");
          ASSERT_TRUE(run.waitFor("seguinte"));
          ASSERT_TRUE(run.waitFor(kPrompt));
        } else if (!ctrlC) {
          run.send("ainda\r");
          ASSERT_TRUE(run.waitFor("seguinte"));
          ASSERT_TRUE(run.waitFor(kPrompt));
        }
        break;
      case State::Waiting:
      case State::Streaming:
        if (ctrlC) {
          ASSERT_TRUE(run.waitFor("[Cancelado]"));
        } else if (state == State::Streaming) {
          run.send("\x18");  // the answer hangs: Ctrl+X stops it
          ASSERT_TRUE(run.waitFor("[Cancelado]"));
        } else {
          ASSERT_TRUE(run.waitFor("tarde"));
        }
        ASSERT_TRUE(run.waitFor(kPrompt));
        if (event == Event::Paste) {
          // Typed ahead: the whole paste waits at the prompt as one text.
          run.send("\r");
          ASSERT_TRUE(run.waitFor("seguinte"));
          ASSERT_TRUE(run.waitFor(kPrompt));
        }
        break;
      case State::Tool:
        // The command would run for 37 s: Ctrl+C stops it (after the event, when that was not it).
        if (!ctrlC) {
          run.drain(300);
          run.send("\x03");
        }
        ASSERT_TRUE(run.waitFor("cancelado"));
        // The round goes on.
        ASSERT_TRUE(run.waitFor("seguinte"));
        ASSERT_TRUE(run.waitFor(kPrompt));
        if (event == Event::Paste) {
          run.send("\r");
          ASSERT_TRUE(run.waitFor("seguinte"));
          ASSERT_TRUE(run.waitFor(kPrompt));
        }
        break;
      case State::SkillQuestion:
      case State::AgentQuestion:
        if (ctrlC) {
          ASSERT_TRUE(run.waitFor("[Cancelado]"));
        } else {
          // Arrows edit the answer: "noXme", a valid name; the other questions take defaults.
          if (event != Event::Paste) run.send("\x1b[Dnome\x1b[D\x1b[DX");
          run.send("\r");
          for (int i = 0; i < 3; ++i) {
            run.drain(300);
            run.send("\r");
          }
        }
        ASSERT_TRUE(run.waitFor(kPrompt));
        break;
      case State::Confirmation:
        if (event == Event::Paste) run.send("\r");
        else if (!ctrlC) run.send("n\r");
        ASSERT_TRUE(run.waitFor("seguinte"));
        ASSERT_TRUE(run.waitFor(kPrompt));
        break;
    }
    if (!(state == State::Prompt && ctrlC)) run.send("\x04");
  }
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), code);
  EXPECT_TRUE(run.settingsKept());
  EXPECT_TRUE(run.pasteModeOff());
  // The session state goes to the project's folder once one exists (a created skill makes it).
  EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "session_state.json") ||
              fs::exists(sb.project / ".solvaren" / "session_state.json"));
  EXPECT_TRUE(util::readFile((sb.home / ".solvaren" / "history").string()).value_or("").starts_with("oi"));

  // Nothing ran that was not sent: no pasted line ran as a command, and a paste reached the model
  // whole, as one message.
  EXPECT_EQ(run.seen.find(kStatusShown), std::string::npos);
  const auto msgs = userMessages(gw);
  for (size_t i = requestsBefore; i < msgs.size(); ++i) {
    if (msgs[i].find("linha") != std::string::npos) {
      EXPECT_EQ(msgs[i], kPasted);
    }
  }
  if (event == Event::Paste && (state == State::Prompt || state == State::Waiting || state == State::Streaming ||
                                state == State::Tool)) {
    EXPECT_EQ(msgs.back(), kPasted);
  }
  if (state == State::Tool) {
    const bool gone = processGone(child);
    EXPECT_TRUE(gone) << "sleep 37 outlived its cancelled tool";
    if (!gone) kill(child, SIGKILL);
  }
  if (state == State::Tool && !endedByEvent) {
    // The model is told the call was stopped, and the turn went on.
    bool told = false;
    for (const auto& r : gw.requests())
      told = told || r.body.find("CANCELLED - cancelado pelo usu") != std::string::npos;
    EXPECT_TRUE(told);
  }
  if (state == State::Confirmation && !endedByEvent) {
    // The user refused (a "no", Ctrl+C or a paste that is no "yes"): the model is told so.
    EXPECT_FALSE(fs::exists(sb.project / "w.txt"));
    bool told = false;
    for (const auto& m : msgs) told = told || m.find("Write: BLOCKED - bloqueado: negado pelo usuário") != std::string::npos;
    EXPECT_TRUE(told) << (msgs.empty() ? "" : msgs.back());
  }
  if (state == State::SkillQuestion || state == State::AgentQuestion) {
    // A paste or Ctrl+C made nothing; the arrows edited the name.
    const fs::path made = sb.project / ".solvaren" / (state == State::SkillQuestion ? "skills" : "subagents");
    const bool edited = event != Event::Paste && event != Event::CtrlC && !endedByEvent;
    EXPECT_EQ(fs::exists(made / "noXme"), edited);
    if (fs::exists(made))
      for (const auto& e : fs::directory_iterator(made)) {
        EXPECT_EQ(e.path().filename().string().find('\x1b'), std::string::npos);
        EXPECT_EQ(e.path().filename().string().find('\n'), std::string::npos);
      }
  }
}

}  // namespace
}  // namespace solvaren::console

namespace solvaren::console {
namespace {

void everyEvent(State state) {
  for (Event e : {Event::CtrlC, Event::CtrlZ, Event::Tstp, Event::Paste, Event::Resize, Event::Hup, Event::Term})
    session(state, e);
}

TEST(ConsoleTerminal, AtThePrompt) { everyEvent(State::Prompt); }
TEST(ConsoleTerminal, WhileTheGatewaysFirstByteIsAwaited) { everyEvent(State::Waiting); }
TEST(ConsoleTerminal, WhileAnAnswerStreams) { everyEvent(State::Streaming); }
TEST(ConsoleTerminal, WhileAToolRuns) { everyEvent(State::Tool); }
TEST(ConsoleTerminal, InTheSkillCreateQuestions) { everyEvent(State::SkillQuestion); }
TEST(ConsoleTerminal, InTheAgentCreateQuestions) { everyEvent(State::AgentQuestion); }
TEST(ConsoleTerminal, AtTheConfirmationBox) { everyEvent(State::Confirmation); }

}  // namespace
}  // namespace solvaren::console

namespace solvaren::console {
namespace {

// Reads what the program wrote to its standard output pipe so far.
std::string drainPipe(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) return got;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(ConsoleTerminal, WithStandardOutputAPipeThePromptAndEchoStayOnTheTerminalAndAClosedPipeEndsTheSession) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb, 50, /*outToPipe=*/true);
  // The user sees where to type, and what is typed, on the terminal.
  ASSERT_TRUE(run.waitFor(kPrompt));
  std::string out = drainPipe(run.outRead);
  run.send("oi");
  ASSERT_TRUE(run.waitFor("oi\033[K"));
  run.send("\r");
  for (int i = 0; i < 100 && out.find("ok") == std::string::npos; ++i) out += drainPipe(run.outRead);
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  // Standard output's pipe keeps the text without colours or drawing.
  EXPECT_EQ(out.find("\033["), std::string::npos) << out;
  EXPECT_EQ(out.find("⠋"), std::string::npos) << out;
  ASSERT_TRUE(run.waitFor(kPrompt));
  // The editor measures the terminal it reads (50 columns), not standard output: a long line
  // scrolls within it.
  run.send(std::string(70, 'x'));
  run.drain(300);
  const size_t row = run.seen.rfind("\r" + kPrompt);
  ASSERT_NE(row, std::string::npos);
  EXPECT_NE(run.seen.find(kPrompt + std::string(47, 'x') + "\033[K", row), std::string::npos) << run.seen.substr(row);
  // A resize redraws the line at once, within the new width.
  run.resize(30);
  ASSERT_TRUE(run.waitFor(kPrompt + std::string(27, 'x') + "\033[K"));
  run.send("\x15");  // Ctrl+U
  // The pipe's reader goes away: the session ends as Ctrl+D ends it, saved, the terminal back.
  close(run.outRead);
  run.outRead = -1;
  run.send("a");
  const int code = run.wait();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(run.settingsKept());
  EXPECT_TRUE(run.pasteModeOff());
  EXPECT_TRUE(fs::exists(sb.home / ".solvaren" / "session_state.json"));
  EXPECT_EQ(util::readFile((sb.home / ".solvaren" / "history").string()).value_or(""), "oi");
}

TEST(ConsoleTerminal, CtrlCClearsALineWithTextAndEndsTheSessionOnAnEmptyOne) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("rascunho");
  ASSERT_TRUE(run.waitFor("rascunho\033[K"));
  run.send("\x03");
  ASSERT_TRUE(run.waitFor("\r" + kPrompt + "\033[K"));
  run.send("oi\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x03");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), std::vector<std::string>{"oi"});
}

TEST(ConsoleTerminal, PlainTerminalsGetNoColoursAndDumbOnesNoDrawing) {
  // The suite may run where NO_COLOR is set: each case's own environment decides.
  struct NoColourAround {
    NoColourAround() { setenv("NO_COLOR", "1", 1); }
    ~NoColourAround() { unsetenv("NO_COLOR"); }
  } around;
  struct Case {
    std::string env;
    bool colours, drawing;
  };
  const std::vector<Case> cases{{"TERM=xterm", true, true}, {"NO_COLOR=1", false, true}, {"TERM=dumb", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    fakes::FakeGateway gw;
    // The gateway holds its whole answer (status line included) for 600 ms: the console waits
    // with its spinner meanwhile, wherever it draws one. (A pause inside the stream would let
    // the spinner stop as the headers come, before a loaded machine has drawn its first frame.)
    util::Json held = streamed({text("resposta")});
    held["delay_ms"] = 600;
    gw.answerEveryRequest(held);
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    std::vector<std::string> env{"TERM=xterm"};
    if (c.env != "TERM=xterm") env.push_back(c.env);
    PtyRun run(sb, 100, false, env);
    ASSERT_TRUE(run.waitFor(c.colours ? kPrompt : "❯ "));
    run.send("oi\r");
    ASSERT_TRUE(run.waitFor("resposta"));
    ASSERT_TRUE(run.waitFor(c.colours ? kPrompt : "❯ "));
    run.send("\x04");
    ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.seen.find("\033[32m") != std::string::npos, c.colours);
    EXPECT_EQ(run.seen.find("\033[?2004h") != std::string::npos, c.drawing);
    EXPECT_EQ(run.seen.find("\033[K") != std::string::npos, c.drawing);
    EXPECT_EQ(run.seen.find("⠋") != std::string::npos, c.drawing);
    EXPECT_TRUE(run.settingsKept());
  }
}


// A dumb terminal shows text, carriage returns and line feeds only: the prompt's editor works there
// too (Up and Down recall the history, Left edits), drawing with nothing else.
TEST(ConsoleTerminal, ADumbTerminalRecallsTheHistoryDrawingOnlyText) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("resposta")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb, 100, false, {"TERM=dumb"});
  ASSERT_TRUE(run.waitFor("❯ "));
  run.send("primeiro\r");
  ASSERT_TRUE(run.waitFor("resposta"));
  ASSERT_TRUE(run.waitFor("❯ "));
  run.send("\x1b[A");
  ASSERT_TRUE(run.waitFor("❯ primeiro"));
  run.send("\r");
  ASSERT_TRUE(run.waitFor("resposta"));
  ASSERT_TRUE(run.waitFor("❯ "));
  // A draft comes back below the newest entry; a shorter line drawn over a longer one is blanked.
  run.send("rascunho longo");
  ASSERT_TRUE(run.waitFor("❯ rascunho longo"));
  run.send("\x1b[A");
  ASSERT_TRUE(run.waitFor("❯ primeiro      "));
  run.send("\x1b[B\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x7f\r");
  ASSERT_TRUE(run.waitFor("resposta"));
  ASSERT_TRUE(run.waitFor("❯ "));
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), (std::vector<std::string>{"primeiro", "primeiro", "rascunh longo"}));
  EXPECT_EQ(run.seen.find('\033'), std::string::npos) << run.seen;
  EXPECT_TRUE(run.settingsKept());
}

// Narrowing the terminal makes it re-wrap the line being edited onto more rows: the editor clears
// from the first of them before it draws the line again, so no copy of the old row stays above.
// A wide character that does not fit at the end of a re-wrapped row starts the next one, so rows
// of wide characters hold fewer columns than the width.
TEST(ConsoleTerminal, ANarrowedTerminalKeepsNoCopyOfTheOldLine) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  struct Case {
    int typed, to;
    std::string clear;  // what comes before the line is drawn again
    std::string unit = "x";
    int from = 50;
  };
  const std::vector<Case> cases{
      // At 50 columns the mark and 47 letters leave the cursor in column 49.
      {47, 30, "\033[1A\r\033[J"},
      {47, 20, "\033[2A\r\033[J"},
      {20, 40, ""},
      // At 100 columns the mark and 48 wide characters leave the cursor in column 98; at 33
      // columns the rows hold 15, 16, 16 and 1 of them (the first row's last column and the
      // others' stay empty), the cursor on the fourth row.
      {48, 33, "\033[3A\r\033[J", "漢", 100},
      // 40 of them at 21 columns: rows of 9, 10, 10, 10 and 1.
      {40, 21, "\033[4A\r\033[J", "漢", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.typed) + " x " + c.unit + " at " + std::to_string(c.from) + ", narrowed to " +
                 std::to_string(c.to));
    const int w = c.unit == "x" ? 1 : 2;
    auto times = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += c.unit;
      return s;
    };
    PtyRun run(sb, c.from);
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send(times(c.typed));
    ASSERT_TRUE(run.waitFor(times(c.typed) + "\033[K"));
    run.drain(100);
    const size_t from = run.mark = run.seen.size();
    run.resize(c.to);
    const std::string shown = times(std::min(c.typed, (c.to - 3) / w));
    ASSERT_TRUE(run.waitFor(kPrompt + shown + "\033[K"));
    const std::string redraw = run.seen.substr(from, run.seen.rfind(kPrompt + shown) - from);
    EXPECT_TRUE(redraw.ends_with(c.clear + "\r")) << redraw;
    if (c.clear.empty()) {
      EXPECT_EQ(redraw.find("\033[J"), std::string::npos) << redraw;
    }
    run.send("\x15\x04");
    ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), 0);
  }
}


// The program starts, shows its prompt and ends whatever the test's other threads do meanwhile:
// the harness's child does nothing between fork and exec that could wait on a lock such a thread
// held at the fork (the environment's, the allocator's), so every start reaches the program.
TEST(ConsoleTerminal, TheProgramStartsWhileOtherThreadsOfTheTestAllocate) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&stop] {
      // Memory taken and the environment's lock held (a removal of a name it does not hold
      // changes nothing), over and over.
      while (!stop.load()) {
        std::vector<std::string> kept;
        for (size_t k = 8; k < 200; k += 8) kept.emplace_back(k, 'x');
        unsetenv("SOLVAREN_TEST_NEVER_SET");
      }
    });
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    PtyRun run(sb);
    EXPECT_TRUE(run.waitFor(kPrompt, 20s));
    run.send("\x04");
    EXPECT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), 0);
  }
  stop.store(true);
  for (auto& t : busy) t.join();
}

// A program the model started in the background ends with the session, however the session ends:
// it is the session's, and nothing else would ever stop it.
TEST(ConsoleTerminal, BackgroundProgramsEndWithTheSession) {
  enum class End { Exit, CtrlD, Term, Hup };
  for (End end : {End::Exit, End::CtrlD, End::Term, End::Hup}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string seconds = childSeconds();
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    gw.answerEveryRequest(streamed({text("seguinte")}));
    gw.push(streamed({text(call("Bash", util::Json{{"command", "sleep " + seconds}, {"background", true}}))}));
    PtyRun run(sb, 100);
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("rode\r");
    ASSERT_TRUE(run.waitFor("Permitir execução? [s/N]: "));
    run.send("s\r");
    ASSERT_TRUE(run.waitFor("seguinte"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    const pid_t child = findProcess(std::string("sleep") + '\0' + seconds);
    ASSERT_GT(child, 0) << run.seen.substr(run.mark);
    int code = 0;
    switch (end) {
      case End::Exit: run.send("/exit\r"); break;
      case End::CtrlD: run.send("\x04"); break;
      case End::Term: code = -SIGTERM; break;
      case End::Hup: code = -SIGHUP; break;
    }
    if (code != 0) kill(run.program, -code);
    ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), code);
    const bool gone = processGone(child);
    EXPECT_TRUE(gone) << "the background sleep outlived the session";
    if (!gone) kill(-child, SIGKILL);
  }
}

// A question wider than the terminal takes more than one row there. Each key draws it again from
// its first row, so the screen shows it once however much is typed, and the answer after it.
TEST(ConsoleTerminal, AQuestionWiderThanTheTerminalIsShownOnceWhateverIsTyped) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  gw.answerEveryRequest(streamed({text("feito")}));
  const std::string question = "Permitir execução? [s/N]: ";
  // The question's first row at `cols` columns: its first `cols` characters.
  auto firstRow = [&](int cols) {
    size_t i = 0;
    for (int n = 0; n < cols && i < question.size(); ++n)
      i += (static_cast<unsigned char>(question[i]) & 0xe0) == 0xc0 ? 2 : 1;
    return question.substr(0, i);
  };
  for (int cols : {20, 12, 26}) {
    SCOPED_TRACE(std::to_string(cols) + " columns");
    gw.push(streamed({text(call("Write", util::Json{{"path", (sb.project / "w.txt").string()}, {"content", "x"}}))}));
    PtyRun run(sb, cols);
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("escreva\r");
    ASSERT_TRUE(run.waitFor("[s/N]: "));
    // Typed, then partly taken back: every key draws the question again.
    for (const char* key : {"n", "a", "o", "\x7f", "\x7f"}) {
      run.send(key);
      run.drain(100);
    }
    screen::Model shown(cols, 40);
    shown.feed(run.seen);
    const std::string all = shown.joined();
    EXPECT_EQ(shown.rowsWith(firstRow(cols)), 1) << all;
    EXPECT_NE(all.find(question + "n"), std::string::npos) << all;
    EXPECT_EQ(all.find(question + "na"), std::string::npos) << all;
    run.send("\r");
    ASSERT_TRUE(run.waitFor("feito"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("\x04");
    ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), 0);
  }
  EXPECT_FALSE(fs::exists(sb.project / "w.txt")) << "the answer \"n\" let the call run";
}

// The answer that follows a tool round is broken into lines between words, as the turn's own
// answer is: at 40 columns no word is cut in two at a row's end.
TEST(ConsoleTerminal, TheAnswerAfterAToolRoundBreaksLinesBetweenWords) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.write("README.md", "# Ledger\n");
  std::string words;
  for (int i = 0; i < 12; ++i) words += "palavras ";
  gw.answerEveryRequest(streamed({text("ok")}));
  gw.push(streamed({text("Vou ler.\n" + call("Read", util::Json{{"path", "README.md"}}))}));
  gw.push(streamed({text(words.substr(0, 40)), text(words.substr(40)), text("\nfim")}));
  PtyRun run(sb, 40);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("leia\r");
  ASSERT_TRUE(run.waitFor("fim"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  screen::Model shown(40, 40);
  shown.feed(run.seen);
  int rows = 0;
  for (const auto& line : shown.lines()) {
    if (line.find("pala") == std::string::npos && line.find("avras") == std::string::npos) continue;
    ++rows;
    std::string rest = line;
    for (size_t p; (p = rest.find("palavras")) != std::string::npos;) rest.erase(p, 8);
    EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << "a word cut at the row's end: \"" << line << "\"";
  }
  EXPECT_EQ(rows, 3);
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
}

// The answer's lines are broken where the terminal shows them: at 40 columns counted as the
// terminal counts them (an accented letter is one), a word as wide as a line on a line of its own,
// and the last word of a line of the text moved to the next row as any word is. What the screen
// shows from the question to the answer's last word, its empty rows left out.
TEST(ConsoleTerminal, TheAnswersRowsAreBrokenBetweenWordsAtTheTerminalsColumns) {
  struct Case {
    std::string what, answer;
    std::vector<std::string> rows;
  };
  std::string accented, abcd;
  for (int i = 0; i < 9; ++i) accented += "ação ";
  for (int i = 0; i < 7; ++i) abcd += "abcd ";
  const std::string eight = "ação ação ação ação ação ação ação ação";
  const std::vector<Case> cases{
      {"accented words", accented + "\nfim", {eight, "ação", "fim"}},
      {"a word as wide as a line after another word", "Uma " + std::string(60, 'x') + " fim",
       {"Uma", std::string(40, 'x'), std::string(20, 'x') + " fim"}},
      {"the last word of a line of the text", abcd + "abcdefgh\nfim",
       {"abcd abcd abcd abcd abcd abcd abcd", "abcdefgh", "fim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    gw.answerEveryRequest(streamed({text(c.answer)}));
    PtyRun run(sb, 40);
    ASSERT_TRUE(run.waitFor(kPrompt));
    run.send("fale\r");
    ASSERT_TRUE(run.waitFor("fim"));
    ASSERT_TRUE(run.waitFor(kPrompt));
    screen::Model shown(40, 40);
    shown.feed(run.seen);
    std::vector<std::string> rows;
    bool in = false;
    for (const auto& line : shown.lines()) {
      if (line == "❯ fale") {
        in = true;
        continue;
      }
      if (!in || line.empty()) continue;
      rows.push_back(line);
      if (line.ends_with("fim")) break;
    }
    EXPECT_EQ(rows, c.rows) << shown.joined();
    run.send("\x04");
    ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
    EXPECT_EQ(run.wait(), 0);
  }
}

// Widened again, the terminal has room for more of the line: the editor shows as much of it as
// fits, not only the part the narrow width had room for.
TEST(ConsoleTerminal, AWidenedTerminalShowsMoreOfTheLine) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(streamed({text("ok")}));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  PtyRun run(sb, 50);
  ASSERT_TRUE(run.waitFor(kPrompt));
  const std::string typed = "um dois tres quatro cinco seis sete oito nove dez";
  run.send(typed);
  run.drain(100);
  run.resize(20);
  ASSERT_TRUE(run.waitFor(kPrompt + typed.substr(typed.size() - 17) + "\033[K"));
  run.drain(100);
  run.mark = run.seen.size();
  run.resize(100);
  EXPECT_TRUE(run.waitFor(kPrompt + typed + "\033[K", 5s));
  run.send("\r");
  ASSERT_TRUE(run.waitFor("ok"));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("\x04");
  ASSERT_TRUE(run.waitFor("[Contexto salvo para próxima sessão]"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(userMessages(gw), std::vector<std::string>{typed});
}

}  // namespace
}  // namespace solvaren::console
