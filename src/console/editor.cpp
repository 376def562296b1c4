// The console's editor launcher.
#include "console/editor.h"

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
    if (saved) (void)::tcsetattr(0, TCSANOW, &mode);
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

  // The editor starts with the default meaning of every signal and an empty signal mask.
  auto spawned = util::spawnInheriting(prog, {path.string()});
  if (!spawned) return util::fail("exec: " + util::quote(editor) + ": " + std::strerror(spawned.error()));
  const pid_t pid = *spawned;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return util::fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return util::fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return editor;
}

}  // namespace solvaren::console
