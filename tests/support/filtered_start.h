// Starts one of the programs on a machine that refuses some system calls: a child installs a
// seccomp filter for itself and the program it becomes, then runs it in a scratch home with its
// standard input on /dev/null; its standard error and exit status come back. The filter's rules
// are written as BPF statements read after the call's number has been loaded (calls of another
// processor's convention pass untouched); every allocation happens before the fork.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace solvaren::testing {

#if defined(__x86_64__)
inline constexpr uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr uint32_t kFilterArch = 0;  // no filter written for this processor: skip
#endif

class SyscallFilter {
 public:
  // `rules` run with the call's number loaded; each path ends in a SECCOMP_RET_* statement.
  SyscallFilter(std::initializer_list<sock_filter> rules) {
    program_ = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    program_.insert(program_.end(), rules);
  }
  // In a child only: it cannot be undone. Allocates nothing.
  bool install() {
    sock_fprog fprog{static_cast<unsigned short>(program_.size()), program_.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
  }

 private:
  std::vector<sock_filter> program_;
};

struct FilteredRun {
  bool started = false;  // the fork, the pipe and the wait worked
  int status = 0;        // waitpid's status
  std::string said;      // the program's standard error
};

// Runs `argv` with exactly `env`, in `cwd`, under `filter`. A child that could not set itself up
// ends with 126, one whose program could not start with 127.
inline FilteredRun runFiltered(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd,
                               SyscallFilter filter) {
  FilteredRun run;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(err[0]);
    ::close(err[1]);
    return run;
  }
  if (pid == 0) {
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::chdir(cwd.c_str()) != 0 || !filter.install()) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) run.said.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  run.started = ::waitpid(pid, &run.status, 0) == pid;
  return run;
}

}  // namespace solvaren::testing
