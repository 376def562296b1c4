// The one owner of the console's terminal for a whole interactive session.
//
// From Open to End the terminal being read is in raw mode with bracketed paste on, whatever the
// console is doing: at the prompt, while it waits for the gateway's first byte, while an answer
// streams, while a tool runs and while a question is asked. One reader task reads every byte
// of the input and hands it on according to the state the console is in:
//  - Editing (the prompt's line editor or a question's): every byte goes to the line source,
//    where the editor takes it (Ctrl+C and Ctrl+X included);
//  - Busy (everything else): Ctrl+C and Ctrl+X outside a paste are the interrupt key, given to
//    the handler the current work installed (and to the key stream while an answer streams);
//    every other byte goes to the line source as typed ahead, a bracketed paste whole with its
//    marks, so the next prompt's editor reads it as one text.
// Ctrl+Z suspends at once in every state.
//
// The signals that concern the terminal are handled here and nowhere else; their handlers only
// write the signal's number into a pipe the reader task watches:
//  - SIGINT (kill -INT, or Ctrl+C on a terminal that is not raw) is the interrupt key;
//  - SIGTSTP: the terminal's modes back as they were, the process stopped; SIGCONT: raw again
//    and paste on, and the editor redraws its line;
//  - SIGWINCH: the editor redraws its line at the new width;
//  - SIGHUP and SIGTERM: the current work is interrupted and the line source ends, so the
//    console leaves through its one end path (which saves the session); the program then ends
//    by the signal (`endSignal`). A program the terminal is lent to (the user's editor) gets the
//    signal too, and SIGKILL when it is still there a moment later;
//  - SIGPIPE is ignored: a closed standard output shows as a failed write, and the reader task
//    sees a closed pipe or socket on standard output (`outputClosed`) and ends the input too.
//
// A descriptor that is not a terminal is read by the same task (so the signals end a piped
// session as well). A "dumb" terminal (TERM=dumb, or no TERM) is raw too, so the editor works
// there, but gets no control sequence (no paste mode; the editor draws with text alone).
//
// Threads. The reader task and the console's thread share `mu` (the state and the paste
// tracking) and `handlerMu_` (the interrupt handler, held while it runs, so a handler is never
// called once the scope that installed it has ended). The handler runs on the reader task and
// must only cancel (a context, a flag).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "input/input.h"

namespace solvaren::input {

// The terminal's capabilities as the environment tells them: none for TERM=dumb (or no TERM),
// colours unless NO_COLOR is set (to any value) or the terminal is dumb.
bool terminalIsDumb();
bool colorsWanted();

class Terminal {
 public:
  enum class State { Editing, Busy };
  using Interrupt = std::function<void()>;

  // Takes the session's input: `source` is fed by the reader task from here on. `outFd` is the
  // program's standard output (watched for its reader going away).
  Terminal(LineSource& source, int outFd);
  ~Terminal();  // End()
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Stops the reader task, puts the terminal's modes back exactly as Open found them, switches
  // bracketed paste off and puts the signals' earlier dispositions back. Idempotent.
  void End();

  // The line editor can run: a terminal that is raw.
  bool raw() const { return raw_; }
  // The terminal shows control sequences (it is not dumb).
  bool draws() const { return draws_; }
  // A terminal is read (raw or dumb).
  bool terminal() const { return tty_; }

  void SetState(State s);
  // The handler Ctrl+C (and Ctrl+X) calls while Busy; empty: the key is dropped. The returned
  // guard puts the handler that was there before back.
  struct InterruptScope {
    Terminal* t = nullptr;
    Interrupt previous;
    ~InterruptScope();
  };
  [[nodiscard]] std::unique_ptr<InterruptScope> OnInterrupt(Interrupt handler);

  // A program of the user's (their editor) takes the terminal while the returned guard lives: the
  // reader task stops reading it, its modes are put back as Open found them and paste is off, and a
  // stop and continue leave them alone; when the guard goes, the terminal is raw again with paste
  // on. Call on the console's thread only, one at a time.
  struct Lending {
    Terminal* t = nullptr;
    // The program runs as the process group `group`, the terminal's foreground group: SIGHUP and
    // SIGTERM are passed on to it (then SIGKILL after a moment), and a stop (SIGTSTP) too, so the
    // one waiting for it stops the session with it (Suspend) and continues it after.
    void Program(pid_t group);
    ~Lending();
  };
  [[nodiscard]] std::unique_ptr<Lending> Lend();

  // Stops the process as the terminal's stop key stops it (modes back while stopped, raw again
  // after), unless no shell watches its process group. Any thread.
  void Suspend() { suspend(); }

  // The columns of the terminal being read (TIOCGWINSZ), else ui's rule (COLUMNS, 100).
  int columns() const;
  // Where the prompt and the echo of what is typed go: the terminal being read. Standard output
  // when it is that terminal (or none is writable).
  std::ostream& screen();

  // The signal (SIGHUP, SIGTERM) that ended the session, 0 when none.
  int endSignal() const { return endSignal_.load(); }
  // Standard output's reader went away.
  bool outputClosed() const { return outputClosed_.load(); }
  // The session is ending (a signal or a closed output): work should stop, not go on.
  bool ending() const { return endSignal() != 0 || outputClosed(); }

  // The owner of the running session, if any (any thread).
  static Terminal* current();

 private:
  void readerLoop(std::stop_token st);
  void route(const char* bytes, size_t n);
  void interrupt();
  void onSignal(int sig);
  void suspend();
  void enterRaw();
  void restoreModes();
  void pasteMode(bool on);
  void passOn(int sig);
  void writeTty(std::string_view bytes);
  void endInput();
  bool lent();

  LineSource& source_;
  const int inFd_, outFd_;
  int ttyOut_ = -1;  // where paste marks and the editor's drawing go (-1: none)
  bool tty_ = false, raw_ = false, draws_ = false, ended_ = false;
  termios saved_{};
  int wake_[2] = {-1, -1};  // the signals' pipe (and End's wake-up)
  std::unique_ptr<std::ostream> screen_;
  std::unique_ptr<std::streambuf> screenBuf_;

  std::mutex mu;  // state_, inPaste_, tail_, lent_, lentTo_, lentKill_, parked_
  std::condition_variable parkedCv_;
  bool lent_ = false;    // the terminal is lent to another program
  pid_t lentTo_ = 0;     // its process group, when known
  std::chrono::steady_clock::time_point lentKill_{};  // when it gets SIGKILL (after an end signal)
  bool parked_ = false;  // the reader task has seen it and reads no input
  State state_ = State::Busy;
  std::mutex handlerMu_;  // handler_
  Interrupt handler_;
  bool inPaste_ = false;
  std::string tail_;  // the last bytes seen, for paste marks cut between reads
  std::atomic<int> endSignal_{0};
  std::atomic<bool> outputClosed_{false};
  std::jthread reader_;
};

}  // namespace solvaren::input
