// The console program on a pseudo-terminal whose terminal end the test keeps, so its settings can
// be compared before the program starts and after it ends.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include <sys/ioctl.h>

#include "console/piped_console.h"

namespace solvaren::console::pty {

using namespace std::chrono_literals;

// The input mark of an idle prompt.
inline const std::string kPrompt = "\033[32m❯\033[0m ";

struct PtyRun {
  int master = -1, slave = -1;
  pid_t pid = -1;
  termios before{};
  std::string seen;
  size_t mark = 0;  // what waitFor has consumed

  int outRead = -1;  // standard output's pipe, when the program writes there (not the terminal)
  // The program's own process id. With a job-control shell it is not `pid` (the shell's).
  pid_t program = -1;

  // The program on the terminal (TERM=xterm, or as `env` says); `outToPipe`: its standard output
  // is a pipe the test reads (outRead) and may close. `shell`: the program runs as a job of a
  // small job-control shell (the session's leader, `pid`), in a process group of its own in the
  // terminal's foreground, as an interactive shell starts it: a stop of the program stops the
  // shell too (so the test sees it), SIGCONT to the shell continues the program in the
  // foreground (fg), and the shell ends as the program ended.
  explicit PtyRun(const piped::Sandbox& sb, int cols = 100, bool outToPipe = false,
                  std::vector<std::string> env = {"TERM=xterm"}, bool shell = false) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    tcgetattr(slave, &before);
    int out[2] = {-1, -1}, idPipe[2] = {-1, -1};
    if ((outToPipe && pipe(out) != 0) || (shell && pipe(idPipe) != 0)) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    const piped::Launch launch = piped::prepareConsole(sb, env);
    pid = fork();
    if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (pid == 0) {
      // Only calls that take no lock from here to exec (see piped::Launch).
      close(master);
      if (login_tty(slave) != 0) _exit(127);
      if (outToPipe) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
      }
      if (shell) {
        close(idPipe[0]);
        runAsJob(launch, idPipe[1]);
      }
      piped::execPrepared(launch);
    }
    program = pid;
    if (shell) {
      close(idPipe[1]);
      pid_t job = -1;
      if (read(idPipe[0], &job, sizeof job) == sizeof job) program = job;
      close(idPipe[0]);
    }
    if (outToPipe) {
      close(out[1]);
      outRead = out[0];
    }
  }

  // The job-control shell's part (in the child, the session's leader).
  [[noreturn]] static void runAsJob(const piped::Launch& launch, int idFd) {
    signal(SIGTTOU, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      tcsetpgrp(0, getpid());
      signal(SIGTTOU, SIG_DFL);
      close(idFd);
      piped::execPrepared(launch);
    }
    setpgid(job, job);
    tcsetpgrp(0, job);
    (void)!write(idFd, &job, sizeof job);
    close(idFd);
    for (;;) {
      int st = 0;
      if (waitpid(job, &st, WUNTRACED) != job) _exit(126);
      if (WIFSTOPPED(st)) {
        // Stopped: the shell takes the terminal back and waits for "fg" (its own SIGCONT).
        tcsetpgrp(0, getpgrp());
        raise(SIGSTOP);
        tcsetpgrp(0, job);
        kill(-job, SIGCONT);
        continue;
      }
      if (WIFSIGNALED(st)) {
        signal(WTERMSIG(st), SIG_DFL);
        raise(WTERMSIG(st));
      }
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 125);
    }
  }
  // Waits until the program is stopped (Ctrl+Z, SIGTSTP).
  bool waitStopped() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(st)) return true;
      drain(20);
    }
    ADD_FAILURE() << "the program did not stop\n" << seen.substr(mark);
    return false;
  }
  // The terminal is raw now (as the program keeps it while it runs).
  bool raw() const {
    termios now{};
    return tcgetattr(slave, &now) == 0 && !(now.c_lflag & (ICANON | ECHO | ISIG));
  }
  void resize(int cols, int rows = 40) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &ws);
  }
  ~PtyRun() {
    if (pid > 0 && program > 0 && program != pid) kill(program, SIGKILL);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    if (outRead >= 0) close(outRead);
  }
  // Takes what the program wrote within `ms`.
  void drain(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        char buf[8192];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Reads until `needle` appears after the last mark (a generous limit only guards a hang).
  bool waitFor(const std::string& needle, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t p = seen.find(needle, mark); p != std::string::npos) {
        mark = p + needle.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      drain(50);
    }
    ADD_FAILURE() << "not seen: " << needle << "\n--- output ---\n" << seen.substr(mark);
    return false;
  }
  // Writes keys, reading the program's output meanwhile so neither side blocks.
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      pollfd p[2] = {{master, POLLOUT, 0}, {master, POLLIN, 0}};
      poll(p, 2, 50);
      if (p[1].revents & POLLIN) drain(1);
      if (p[0].revents & POLLOUT) {
        ssize_t n = write(master, s.data() + off, std::min<size_t>(s.size() - off, 1024));
        if (n > 0) off += static_cast<size_t>(n);
      }
    }
  }
  // Waits for the program to end (reading its output), then its exit code; -signal when a
  // signal ended it.
  int wait() {
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end\n" << seen.substr(mark);
        return -1000;
      }
      drain(50);
    }
    drain(50);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
  }
  // The terminal's settings now equal those it had before the program started.
  bool settingsKept() const {
    termios now{};
    if (tcgetattr(slave, &now) != 0) return false;
    return now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag && now.c_lflag == before.c_lflag &&
           now.c_cflag == before.c_cflag && std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(before.c_cc)) &&
           cfgetispeed(&now) == cfgetispeed(&before) && cfgetospeed(&now) == cfgetospeed(&before);
  }
  // A paste as a terminal makes it: inside the bracketed-paste marks only while the program has
  // the mode on (as its output so far tells), the bare text otherwise.
  void paste(const std::string& text) {
    drain(50);
    const size_t on = seen.rfind("\033[?2004h"), off = seen.rfind("\033[?2004l");
    const bool bracketed = on != std::string::npos && (off == std::string::npos || off < on);
    send(bracketed ? "\033[200~" + text + "\033[201~" : text);
  }
  // Bracketed paste, when it was switched on, was switched off after.
  bool pasteModeOff() const {
    size_t on = seen.rfind("\033[?2004h");
    return on == std::string::npos || seen.find("\033[?2004l", on) != std::string::npos;
  }
};

}  // namespace solvaren::console::pty
