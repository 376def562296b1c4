// The console's editor launcher.
#include "console/editor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "input/terminal.h"
#include "util/gofmt.h"
#include "util/process.h"


namespace solvaren::console {

namespace {

// Puts standard input's terminal settings back when it goes; nothing when it is no terminal.
class TerminalSettings {
 public:
  TerminalSettings() : saved(::isatty(0) && ::tcgetattr(0, &mode) == 0) {}
  ~TerminalSettings() {
    if (saved)
      util::ignoreResult(::tcsetattr(0, TCSANOW, &mode), "a terminal that is gone has no settings to put back");
  }
  TerminalSettings(const TerminalSettings&) = delete;
  TerminalSettings& operator=(const TerminalSettings&) = delete;

 private:
  termios mode{};
  bool saved;
};

// SIGINT and SIGQUIT ignored while it lives (the editor owns the keyboard), as before afterwards.
class IgnoreInterrupts {
 public:
  IgnoreInterrupts() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &oldInt);
    ::sigaction(SIGQUIT, &ign, &oldQuit);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;

 private:
  struct sigaction oldInt {}, oldQuit {};
};

// The signals the session's terminal owner handles are left to its other threads while this one
// waits for the editor: a thread blocked in waitpid may have a signal's handler run late (as some
// runtimes defer handlers until the thread comes back), and the owner must pass them on at once.
class SignalsElsewhere {
 public:
  SignalsElsewhere() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsElsewhere() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsElsewhere(const SignalsElsewhere&) = delete;
  SignalsElsewhere& operator=(const SignalsElsewhere&) = delete;

 private:
  sigset_t old_{};
};

// Makes `group` the foreground process group of standard input's terminal. Done from a group
// that is not the foreground one, so SIGTTOU, which would stop us for it, is held back meanwhile.
void giveTerminal(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  util::ignoreResult(::tcsetpgrp(0, group),
                     "a terminal that is gone has no foreground group; the editor then meets the end of its input");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Takes the terminal back for this process's group when the editor ends (or stops).
class ForegroundBack {
 public:
  explicit ForegroundBack(bool job) : job_(job) {}
  ~ForegroundBack() { take(); }
  void take() {
    if (job_) giveTerminal(::getpgrp());
  }
  ForegroundBack(const ForegroundBack&) = delete;
  ForegroundBack& operator=(const ForegroundBack&) = delete;

 private:
  bool job_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string editorCommand() {
  if (auto e = env("EDITOR"); !e.empty()) return e;
  if (auto v = env("VISUAL"); !v.empty()) return v;
  for (const char* name : {"code", "vim", "nano", "vi"})
    if (!util::lookPath(name).empty()) return name;
  return "nano";
}

util::Result<std::string> openInEditor(const std::filesystem::path& path) {
  const std::string editor = editorCommand();
  const std::string prog = util::lookPath(editor);
  if (prog.empty()) return util::fail("exec: " + util::quote(editor) + ": executable file not found in $PATH");

  // The session's terminal is the editor's while it runs: not read by the console, in the modes
  // the console found it in.
  auto* owner = input::Terminal::current();
  auto lent = owner ? owner->Lend() : nullptr;
  TerminalSettings terminal;
  IgnoreInterrupts quiet;

  // Within a session whose process group has the terminal, the editor runs as a shell runs a job:
  // in a group of its own, the terminal's foreground group, so the session's signals can be passed
  // on to it and all it starts, and its stop key stops it (the session then stops with it).
  const bool job = owner && ::isatty(0) == 1 && ::tcgetpgrp(0) == ::getpgrp();
  ForegroundBack back(job);
  // The editor starts with the default meaning of every signal and an empty signal mask.
  auto spawned = util::spawnInheriting(prog, {path.string()}, job ? 0 : -1);
  if (!spawned) return util::fail("exec: " + util::quote(editor) + ": " + std::strerror(spawned.error()));
  const pid_t pid = *spawned;
  if (job) lent->Program(pid);

  int status = 0;
  SignalsElsewhere elsewhere;
  for (;;) {
    if (::waitpid(pid, &status, job ? WUNTRACED : 0) < 0) {
      if (errno == EINTR) continue;
      return util::fail(std::string("wait: ") + std::strerror(errno));
    }
    if (!WIFSTOPPED(status)) break;
    // Stopped (its stop key, or a stop passed on): the session stops with it, the terminal back
    // as the shell left it; once continued, the editor has the terminal again and goes on.
    back.take();
    owner->Suspend();
    giveTerminal(pid);
    ::kill(-pid, SIGCONT);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return util::fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return util::fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return editor;
}

}  // namespace solvaren::console
