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

#include <chrono>
#include <string>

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

  explicit PtyRun(const piped::Sandbox& sb, int cols = 100) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = 40;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
    tcgetattr(slave, &before);
    pid = fork();
    if (pid == 0) {
      close(master);
      if (login_tty(slave) != 0) _exit(127);
      piped::execConsole(sb);
    }
  }
  ~PtyRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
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
           now.c_cflag == before.c_cflag && now.c_cc[VMIN] == before.c_cc[VMIN] &&
           now.c_cc[VTIME] == before.c_cc[VTIME];
  }
  // Bracketed paste, when it was switched on, was switched off after.
  bool pasteModeOff() const {
    size_t on = seen.rfind("\033[?2004h");
    return on == std::string::npos || seen.find("\033[?2004l", on) != std::string::npos;
  }
};

}  // namespace solvaren::console::pty
