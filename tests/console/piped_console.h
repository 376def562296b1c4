// The console program run once with piped standard input in a sandbox (a home folder holding a
// config.yaml for the loopback gateway, and a project folder as the working folder), and the
// gateway answers the tests script.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/gateway/fake_gateway.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::console::piped {

namespace fs = std::filesystem;

struct Sandbox {
  // Made and removed as every test's scratch folder is: removed by the process that made it, with
  // no exception out of the removal (a failing test then still ends as a failure, not an abort).
  testing::ScratchDir dir;
  fs::path root{dir.path}, home, project;
  explicit Sandbox(const std::string& endpoint, bool withKey = true) {
    home = root / "home";
    project = root / "project";
    fs::create_directories(home / ".solvaren");
    fs::create_directories(project);
    std::ofstream(home / ".solvaren" / "config.yaml")
        << "cloud:\n  endpoint: " << endpoint << "\n" << (withKey ? "  api_key: K\n" : "");
  }
  // When set, the program may make no file longer than this: a write past it fails ("File too
  // large") as a full disk's would.
  std::optional<rlim_t> fileSizeLimit;
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((project / rel).parent_path());
    std::ofstream(project / rel, std::ios::binary) << text;
  }
};

struct Result {
  std::string out, err;
  int code = -1;
};

// What a child needs to become the program, all made before the fork: the child of a process
// with other threads may only make calls that take no lock between fork and exec, since another
// thread may have held that lock (the environment's, the allocator's) at the fork, and then it
// waits for ever, having shown nothing.
struct Launch {
  std::string dir, bin, failure;
  std::optional<rlim_t> fileSizeLimit;
  std::vector<std::string> envStore;
  std::vector<char*> argv, envp;
};

// The program in sb.project with HOME = sb.home and TERM=dumb, and otherwise this process's
// environment without NO_COLOR (what the suite is run from does not decide whether the program
// draws colours); `env` adds or replaces variables ("NAME=value").
inline Launch prepareConsole(const Sandbox& sb, const std::vector<std::string>& env = {}) {
  Launch l;
  l.dir = sb.project.string();
  l.fileSizeLimit = sb.fileSizeLimit;
  const char* d = std::getenv("SOLVAREN_TEST_BIN_DIR");
  l.bin = std::string(d ? d : ".") + "/apps/console/solvaren-console";
  l.failure = "cannot start " + l.bin + "\n";
  std::vector<std::string> set{"HOME=" + sb.home.string(), "TERM=dumb"};
  set.insert(set.end(), env.begin(), env.end());
  auto name = [](std::string_view e) { return e.substr(0, e.find('=')); };
  auto replaced = [&](std::string_view e) {
    if (name(e) == "NO_COLOR") return true;
    for (const auto& s : set)
      if (name(s) == name(e)) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!replaced(*e)) l.envStore.emplace_back(*e);
  for (size_t i = 0; i < set.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < set.size(); ++j) later = later || name(set[j]) == name(set[i]);
    if (!later) l.envStore.push_back(set[i]);
  }
  for (auto& e : l.envStore) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  l.argv = {l.bin.data(), nullptr};
  return l;
}

// In the child: becomes the program; on failure says so on standard error and ends with 127.
[[noreturn]] inline void execPrepared(const Launch& l) {
  if (l.fileSizeLimit) {
    struct rlimit limit {*l.fileSizeLimit, *l.fileSizeLimit};
    signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the program
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  signal(SIGPIPE, SIG_DFL);  // the program gets the disposition a shell would give it, not the test's
  if (chdir(l.dir.c_str()) == 0) execve(l.bin.c_str(), l.argv.data(), l.envp.data());
  (void)!write(2, l.failure.data(), l.failure.size());
  _exit(127);
}

// Runs the program (as prepareConsole says) with `input` as its whole standard input.
inline Result run(const Sandbox& sb, const std::string& input, const std::vector<std::string>& env = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const Launch launch = prepareConsole(sb, env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execPrepared(launch);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A program that ends before it reads its input (no key: it says so and ends) closes the pipe
  // first; the write then fails with EPIPE rather than ending the test with SIGPIPE, and what the
  // program did is judged from its output and status.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    poll(fds, 2, 1000);
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open;
      } else {
        (f.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A text as the console writes it where nothing draws (a pipe, a file): without its colour
// sequences ("ESC [ ... m") nor any other escape sequence.
inline std::string plain(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The whole content of a file ("" when it cannot be read).
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline util::Json answer(const std::string& text) {
  return util::Json{{"events", {util::Json{{"text", text}}, util::Json{{"done", true}}}}};
}

inline util::Json callAnswer(const std::string& name, const util::Json& params) {
  util::Json call{{"name", name}, {"params", params}};
  return answer("<tool_call>" + util::dumpJson(call) + "</tool_call>");
}

inline std::string lastUserMessage(const fakes::RecordedRequest& r) {
  auto j = r.json();
  const auto& msgs = j["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
  return "";
}

inline std::string systemMessage(const fakes::RecordedRequest& r) {
  auto j = r.json();
  if (j.contains("system") && j["system"].is_string()) return j["system"].get<std::string>();
  for (const auto& m : j["messages"])
    if (m["role"] == "system") return m["content"].get<std::string>();
  return "";
}

}  // namespace solvaren::console::piped
