#include "platform/process.h"

#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/files.h"
#include "util/process.h"

namespace solvaren::platform {

namespace {

// Finished background processes stay readable until this many newer ones have finished too.
constexpr size_t kKeepFinished = 32;
// How long a kill waits for a tracked process to be reaped.
constexpr auto kKillReapWait = std::chrono::seconds(2);

struct Table {
  std::mutex mu;
  std::map<pid_t, std::shared_ptr<util::BackgroundProcess>> procs;
  std::deque<pid_t> order;  // start order

  // Drops the oldest finished entries beyond the limit. Caller holds mu.
  void prune() {
    size_t finished = 0;
    for (auto& [pid, p] : procs)
      if (!p->running()) ++finished;
    for (auto it = order.begin(); finished > kKeepFinished && it != order.end();) {
      auto found = procs.find(*it);
      if (found == procs.end()) {
        it = order.erase(it);
      } else if (!found->second->running()) {
        procs.erase(found);
        it = order.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
  }
};

Table& table() {
  static Table t;
  return t;
}

std::shared_ptr<util::BackgroundProcess> tracked(pid_t pid) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.procs.find(pid);
  return it == t.procs.end() ? nullptr : it->second;
}

std::string killError(pid_t pid, int err) { return fmt::format("kill: ({}) - {}", pid, std::strerror(err)); }

}  // namespace

util::Status keepMemoryFromOtherProcesses() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return util::fail("keep memory from other processes: prctl PR_SET_DUMPABLE: " + util::errnoText(errno));
  // A kernel that took the request without acting on it leaves the process open still.
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
    return util::fail("keep memory from other processes: the process is dumpable still");
  return {};
}

util::Result<pid_t> startBackground(const std::vector<std::string>& argv, const std::string& cwd) {
  util::ProcessOptions o;
  o.argv = argv;
  o.cwd = cwd;
  auto started = util::BackgroundProcess::start(o);
  if (!started) return util::fail(started.error());
  std::shared_ptr<util::BackgroundProcess> p = std::move(*started);
  pid_t pid = p->pid();
  auto& t = table();
  std::shared_ptr<util::BackgroundProcess> replaced;  // released outside the lock
  {
    std::lock_guard lk(t.mu);
    auto& slot = t.procs[pid];
    replaced = std::move(slot);
    slot = std::move(p);
    t.order.push_back(pid);
    t.prune();
  }
  return pid;
}

void endBackgroundProcesses() {
  auto& t = table();
  std::lock_guard lk(t.mu);
  for (auto& [pid, p] : t.procs) {
    if (p->running()) {
      p->kill(SIGKILL);
      continue;
    }
    // A command that has ended may have left programs it started in its group ("nohup server >
    // log 2>&1 &"). Its number is given to no other process while that group has members, so the
    // group is signalled only while no process bears the number (one that does is another's).
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::kill(-pid, SIGKILL);
  }
}

ProcessStatus platformIsProcessRunning(pid_t pid) {
  ProcessStatus st;
  if (pid <= 0) return st;
  if (auto p = tracked(pid)) {
    st.tracked = true;
    st.running = p->running();
    st.output = p->output();
    return st;
  }
  auto stat = util::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return st;
  // "<pid> (<name>) <state> ..."; the name may itself hold parentheses.
  const std::string& s = *stat;
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= s.size()) return st;
  char state = s[close + 2];
  if (state == 'Z' || state == 'X') return st;
  st.running = true;
  st.listing = fmt::format("{} {}", s.substr(open + 1, close - open - 1), pid);
  return st;
}

std::vector<std::string> processCommandLine(pid_t pid) {
  if (pid <= 0) return {};
  std::vector<std::string> words;
  if (auto line = util::readFile(fmt::format("/proc/{}/cmdline", pid))) {
    std::string word;
    for (char ch : *line) {
      if (ch != '\0') {
        word += ch;
        continue;
      }
      words.push_back(std::move(word));
      word.clear();
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (!words.empty()) return words;
  // A kernel thread or a zombie has no command line: its name stands in.
  auto st = platformIsProcessRunning(pid);
  if (st.listing.empty()) return {};
  return {st.listing.substr(0, st.listing.rfind(' '))};
}

util::Status platformKillProcess(const util::Context& ctx, pid_t pid) {
  if (pid <= 0) return util::fail(fmt::format("kill: ({}) - {}", pid, "invalid process id"));
  if (auto p = tracked(pid)) {
    if (!p->kill(SIGKILL)) return util::fail(killError(pid, ESRCH));
    auto [waitCtx, cancel] = util::Context::withTimeout(ctx, kKillReapWait);
    p->wait(waitCtx);
    cancel();
    return util::ok();
  }
  if (::kill(pid, SIGKILL) != 0) return util::fail(killError(pid, errno));
  return util::ok();
}

}  // namespace solvaren::platform
