// One program run as the console benchmarks run it: started in a folder with its own HOME (and
// TERM=dumb), its standard input fed from a thread and closed, its output thrown away, measured
// from outside. The peak is the process's own VmHWM, read every 5 ms while it runs: the rusage of
// a forked child counts the benchmark's own memory at the fork, so ru_maxrss would show the
// benchmark's size rather than the program's.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The process's own peak resident memory (VmHWM), in KiB; 0 once it is gone.
inline long processHwmKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs argv (argv[0] a path) in dir. watch, when given, is called every 200 µs while the process
// runs, with its pid.
inline PipedRun runPiped(const std::string& dir, const std::string& home, const std::vector<std::string>& argv,
                         const std::string& input, const std::function<void(pid_t)>& watch = {}) {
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
  std::thread feed([&] {
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
  });
  int status = 0;
  rusage ru{};
  for (int polls = 0;; ++polls) {
    if (polls % 25 == 0) r.peakKb = std::max(r.peakKb, processHwmKb(pid));
    if (wait4(pid, &status, WNOHANG, &ru) == pid) break;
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
