// One program run as the console benchmarks run it: started in a folder with its own HOME (and
// TERM=dumb), its standard input fed from a thread and closed, its output thrown away, measured
// from outside. The peak is the program's own: the VmHWM of its image, read as it exits (the
// child is traced for that one event). Neither the rusage of the child nor a VmHWM read before
// its exec would do: the forked copy of the benchmark that precedes the exec carries the
// benchmark's size, and the kernel keeps that copy's peak in the child's ru_maxrss.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace solvaren::bench {

struct PipedRun {
  bool exitedZero = false;  // started, and ended with exit status 0
  std::chrono::steady_clock::time_point end;
  double wall = 0;  // seconds, start to end
  double cpu = 0;   // seconds of user + system time
  long peakKb = 0;
};

// The process's peak resident memory (VmHWM), in KiB; 0 once it is gone.
inline long processHwmKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs argv (argv[0] a path) in dir, with HOME=home, TERM=dumb and the "NAME=value" entries of
// env. watch, when given, is called every 200 µs while the process runs, with its pid. The process stops twice for its tracer, after the exec and as it exits;
// every signal it receives meanwhile is handed on.
inline PipedRun runPiped(const std::string& dir, const std::string& home, const std::vector<std::string>& argv,
                         const std::string& input, const std::function<void(pid_t)>& watch = {},
                         const std::vector<std::string>& env = {}) {
  PipedRun r;
  int in[2];
  if (argv.empty() || pipe(in) != 0) return r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("HOME", home.c_str(), 1);
    setenv("TERM", "dumb", 1);
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (pid < 0) {
    close(in[1]);
    return r;
  }
  int status = 0;
  rusage ru{};
  // The stop after the exec: from here on the process is the program.
  const bool started = waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP &&
                       ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) == 0 &&
                       ptrace(PTRACE_CONT, pid, nullptr, nullptr) == 0;
  if (!started) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(in[1]);
    return r;
  }
  std::thread feed([&] {
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
  });
  for (;;) {
    if (wait4(pid, &status, WNOHANG, &ru) == pid) {
      if (!WIFSTOPPED(status)) break;
      long signal = WSTOPSIG(status);
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        r.peakKb = processHwmKb(pid);  // its memory is still there
        // SOLVAREN_BENCH_SMAPS=FILE: what the process has mapped and touched as it exits,
        // appended to FILE (/proc/PID/smaps), to see where its memory goes.
        if (const char* to = std::getenv("SOLVAREN_BENCH_SMAPS")) {
          std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
          std::ofstream(to, std::ios::app) << maps.rdbuf();
        }
        signal = 0;
      }
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
      continue;
    }
    if (watch) watch(pid);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  r.end = std::chrono::steady_clock::now();
  feed.join();
  r.wall = std::chrono::duration<double>(r.end - start).count();
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace solvaren::bench
