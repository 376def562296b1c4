#include "util/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"

extern char** environ;

namespace solvaren::util {

namespace {

// The strings as the list of C strings exec takes, ending in a null; valid while strings is.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Withheld {
  std::mutex mu;  // guards names, taken and this process's environment where changed here
  std::vector<std::string> names;
  std::map<std::string, std::string> taken;  // the values takeFromEnvironment kept, by name
};

Withheld& withheld() {
  static Withheld w;
  return w;
}

void withhold(Withheld& w, std::string name) {
  if (std::find(w.names.begin(), w.names.end(), name) == w.names.end()) w.names.push_back(std::move(name));
}

// Where the environment block this process started with lies ([start, end) of its memory), as
// the kernel gives it in /proc/self/stat: its fields env_start and env_end, the 50th and 51st.
Expected<std::pair<uintptr_t, uintptr_t>, std::string> initialEnvironmentBlock() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("/proc/self/stat: ") + strerror(errno));
  std::string stat;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string("/proc/self/stat: ") + strerror(err));
    }
    stat.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The program's name (field 2) is in parentheses and may hold anything; field 3 follows the last.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::unexpected(std::string("/proc/self/stat: no program name"));
  const std::vector<std::string> fields = split(trimSpace(stat.substr(close + 1)), " ");
  constexpr size_t kEnvStart = 50 - 3, kEnvEnd = 51 - 3;
  if (fields.size() <= kEnvEnd) return std::unexpected(std::string("/proc/self/stat: no environment block"));
  const uintptr_t start = std::strtoull(fields[kEnvStart].c_str(), nullptr, 10);
  const uintptr_t end = std::strtoull(fields[kEnvEnd].c_str(), nullptr, 10);
  if (start == 0 || end <= start) return std::unexpected(std::string("/proc/self/stat: no environment block"));
  return std::pair{start, end};
}

// Overwrites with zero bytes each "name=…" entry of the block this process started with.
void clearInitialEntries(const std::string& name) {
  auto block = initialEnvironmentBlock();
  if (!block) {
    logf("[env] {} stays in the environment block this process started with: {}", name, block.error());
    return;
  }
  char* p = reinterpret_cast<char*>(block->first);
  char* const end = reinterpret_cast<char*>(block->second);
  const std::string prefix = name + "=";
  while (p < end) {
    const size_t len = ::strnlen(p, static_cast<size_t>(end - p));
    if (len >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0) std::memset(p, 0, len);
    p += len + 1;
  }
}

}  // namespace

std::optional<std::string> inheritedVariable(const std::string& name) {
  auto& w = withheld();
  std::lock_guard lk(w.mu);
  if (std::find(w.names.begin(), w.names.end(), name) != w.names.end()) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return v;
}

void withholdFromChildren(std::string name) {
  auto& w = withheld();
  std::lock_guard lk(w.mu);
  withhold(w, std::move(name));
}

std::optional<std::string> takeFromEnvironment(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  auto& w = withheld();
  std::lock_guard lk(w.mu);
  withhold(w, name);
  if (const char* v = std::getenv(name.c_str())) {
    w.taken[name] = v;
    // No entry of environ may lead to the bytes cleared below.
    ::unsetenv(name.c_str());
  }
  clearInitialEntries(name);
  auto it = w.taken.find(name);
  if (it == w.taken.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> inheritedEnvironment() {
  auto& w = withheld();
  std::lock_guard lk(w.mu);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    if (std::find(w.names.begin(), w.names.end(), name) == w.names.end()) out.emplace_back(kv);
  }
  return out;
}

Expected<void, int> openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the open takes fd itself.
    const int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got < 0) return std::unexpected(errno);
    if (got != fd) {
      ::close(got);
      return std::unexpected(EBADF);
    }
  }
  return {};
}

// AddressSanitizer and ThreadSanitizer put an allocator of their own in the C library's place: it
// takes no such setting (mallopt answers 0) and maps its large blocks by itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

Status returnLargeBlocksWhenFreed() {
  if (kSanitizerAllocator) return ok();
  // Setting the size also stops the allocator from raising it.
  if (::mallopt(M_MMAP_THRESHOLD, 1 << 20) != 1)
    return fail("the allocator refused to take large blocks from the system");
  return ok();
}

std::string lookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : "";
  }
  const char* path = getenv("PATH");
  for (auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return "";
}

namespace {

// After the main program ends, how long output from leftover members of its group is still read.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(250);

struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  void closeAll() {
    for (int* p : {in, out, err})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) {
          ::close(p[k]);
          p[k] = -1;
        }
  }
};

struct Spawned {
  pid_t pid = -1;
  int inFd = -1, outFd = -1, errFd = -1;
};

// Closes in the child every descriptor above the standard three but those handed on: a library's
// descriptors are not always marked close-on-exec (the model client's connection to the gateway
// was not), and a program the tools start gets none of this process's. Added after every other
// action, since a working folder given as /proc/self/fd/<n> is entered through a descriptor of
// this process; a number that is not open is passed over.
void addCloseTheRest(posix_spawn_file_actions_t& fa, std::vector<int> handed) {
  std::sort(handed.begin(), handed.end());
  int next = 3;
  for (const int fd : handed) {
    for (; next < fd; ++next) posix_spawn_file_actions_addclose(&fa, next);
    next = std::max(next, fd + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, next);
}

Result<Spawned> spawn(const ProcessOptions& o, bool wantStdin, bool separateErr) {
  if (o.argv.empty() || o.argv[0].empty()) return fail("exec: no command");
  // "NAME=value" only: an entry without "=" (or without a name) would match every inherited
  // variable as a prefix and wipe the child's environment.
  for (const auto& kv : o.extraEnv) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0)
      return fail("exec: invalid environment entry " + quote(kv) + ": want NAME=value", ErrorCode::InvalidArgument);
  }
  for (const int fd : o.handedDescriptors) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) == -1)
      return fail("exec: descriptor " + std::to_string(fd) +
                      " cannot be handed on: want an open one above the standard three",
                  ErrorCode::InvalidArgument);
  }
  std::string prog = lookPath(o.argv[0]);
  if (prog.empty()) return fail("exec: \"" + o.argv[0] + "\": executable file not found in $PATH", ErrorCode::NotFound);
  Pipes p;
  if ((wantStdin && ::pipe2(p.in, O_CLOEXEC) != 0) || ::pipe2(p.out, O_CLOEXEC) != 0 ||
      (separateErr && ::pipe2(p.err, O_CLOEXEC) != 0)) {
    int e = errno;
    p.closeAll();
    return fail(std::string("pipe: ") + strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (wantStdin) {
    posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, separateErr ? p.err[1] : p.out[1], 2);
  // The same number in the child: the action clears its close-on-exec flag there alone.
  for (const int fd : o.handedDescriptors) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  addCloseTheRest(fa, o.handedDescriptors);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> envStore;
  if (o.env) {
    envStore = *o.env;
  } else {
    envStore = inheritedEnvironment();
  }
  for (auto& kv : o.extraEnv) {
    auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(envStore, [&](const std::string& s) { return s.starts_with(key); });
    envStore.push_back(kv);
  }
  std::vector<char*> envp = nullTerminated(envStore);
  std::vector<std::string> argStore = o.argv;
  std::vector<char*> argv = nullTerminated(argStore);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    p.closeAll();
    if (rc == ENOENT && !o.cwd.empty() && !isDir(o.cwd))
      return fail("chdir " + o.cwd + ": no such file or directory", ErrorCode::NotFound);
    return fail("fork/exec " + prog + ": " + strerror(rc));
  }
  Spawned s;
  s.pid = pid;
  if (wantStdin) {
    ::close(p.in[0]);
    s.inFd = p.in[1];
  }
  ::close(p.out[1]);
  s.outFd = p.out[0];
  if (separateErr) {
    ::close(p.err[1]);
    s.errFd = p.err[0];
  }
  return s;
}

void keepTail(std::string& buf, size_t max) {
  if (max > 0 && buf.size() > max) buf.erase(0, buf.size() - max);
}

}  // namespace

Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts) {
  auto start = SteadyClock::now();
  bool wantStdin = !opts.stdinData.empty();
  auto sp = spawn(opts, wantStdin, !opts.mergeStderr);
  if (!sp) return fail(sp.error());
  Spawned s = *sp;
  ProcessResult res;

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t cb = ctx.onDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });

  int inFd = s.inFd;
  size_t inOff = 0;
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);

  int fds[2] = {s.outFd, s.errFd};
  std::string* bufs[2] = {&res.out, &res.err};
  bool reaped = false;
  int status = 0;
  std::optional<TimePoint> drainUntil;
  std::optional<TimePoint> deadline;
  if (opts.timeout > Duration::zero()) deadline = start + opts.timeout;
  bool killed = false;
  char buf[65536];

  // The child's exit wakes the poll through a process descriptor; where the kernel has none,
  // waitpid is polled instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));

  auto killGroup = [&] {
    if (!killed) {
      ::kill(-s.pid, SIGKILL);
      killed = true;
    }
  };

  for (;;) {
    if (!reaped) {
      pid_t w = ::waitpid(s.pid, &status, WNOHANG);
      if (w == s.pid) {
        reaped = true;
        drainUntil = SteadyClock::now() + kDrainAfterExit;
        if (pidfd >= 0) {
          ::close(pidfd);
          pidfd = -1;
        }
      }
    }
    bool open = fds[0] >= 0 || fds[1] >= 0;
    if (reaped && !open) break;
    auto now = SteadyClock::now();
    if (reaped && drainUntil && now >= *drainUntil) break;
    if (!killed && deadline && now >= *deadline) {
      res.timedOut = true;
      killGroup();
    }
    if (!killed && ctx.done()) {
      res.cancelled = true;
      killGroup();
    }
    // Two output pipes, the wake-up, standard input and the process descriptor.
    constexpr int kMaxPoll = 5;
    pollfd pf[kMaxPoll];
    int n = 0;
    int idx[kMaxPoll];
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        pf[n] = {fds[k], POLLIN, 0};
        idx[n++] = k;
      }
    pf[n] = {wake, POLLIN, 0};
    idx[n++] = -1;
    if (inFd >= 0) {
      pf[n] = {inFd, POLLOUT, 0};
      idx[n++] = -2;
    }
    if (pidfd >= 0) {
      pf[n] = {pidfd, POLLIN, 0};
      idx[n++] = -3;
    }
    // Without a process descriptor the child's exit is noticed by polling waitpid at this pace.
    long long waitMs = pidfd >= 0 || reaped ? -1 : (open ? 50 : 5);
    auto bound = [&](TimePoint until) {
      long long left = std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
      waitMs = waitMs < 0 ? left : std::min(waitMs, left);
    };
    if (deadline && !killed) bound(*deadline);
    if (reaped && drainUntil) bound(*drainUntil);
    int pr = ::poll(pf, static_cast<nfds_t>(n), static_cast<int>(waitMs));
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(pf[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
      if (idx[i] == -2) {
        ssize_t w = ::write(inFd, opts.stdinData.data() + inOff, opts.stdinData.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= opts.stdinData.size() ||
            (pf[i].revents & (POLLHUP | POLLERR))) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      if (idx[i] == -3) continue;  // the child ended: reaped at the top of the loop
      if (idx[i] < 0) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
        continue;
      }
      int k = idx[i];
      ssize_t r = ::read(fds[k], buf, sizeof buf);
      if (r > 0) {
        std::string_view piece(buf, static_cast<size_t>(r));
        bufs[k]->append(piece);
        keepTail(*bufs[k], opts.maxOutput);
        if (k == 0 && opts.onOutput) opts.onOutput(piece);
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k]);
        fds[k] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (inFd >= 0) ::close(inFd);
  if (pidfd >= 0) ::close(pidfd);
  if (!reaped) {
    killGroup();
    ::waitpid(s.pid, &status, 0);
  }
  ctx.removeOnDone(cb);
  ::close(wake);
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    res.exitCode = -1;
  }
  res.elapsed = SteadyClock::now() - start;
  return res;
}

struct BackgroundProcess::Impl {
  pid_t pid = -1;
  int outFd = -1;
  size_t maxOutput = 1u << 20;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  size_t total = 0;
  bool ended = false;
  int status = 0;
  std::jthread reader;

  void run() {
    char tmp[65536];
    for (;;) {
      ssize_t r = ::read(outFd, tmp, sizeof tmp);
      if (r > 0) {
        std::lock_guard lk(mu);
        buf.append(tmp, static_cast<size_t>(r));
        total += static_cast<size_t>(r);
        keepTail(buf, maxOutput);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    ::close(outFd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::lock_guard lk(mu);
    status = st;
    ended = true;
    cv.notify_all();
  }
};

BackgroundProcess::BackgroundProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::start(const ProcessOptions& opts) {
  auto sp = spawn(opts, false, false);
  if (!sp) return fail(sp.error());
  auto im = std::make_unique<Impl>();
  im->pid = sp->pid;
  im->outFd = sp->outFd;
  if (opts.maxOutput > 0) im->maxOutput = opts.maxOutput;
  Impl* raw = im.get();
  im->reader = std::jthread([raw] { raw->run(); });
  return std::unique_ptr<BackgroundProcess>(new BackgroundProcess(std::move(im)));
}

BackgroundProcess::~BackgroundProcess() {
  if (!impl_) return;
  if (running()) ::kill(-impl_->pid, SIGKILL);
  if (impl_->reader.joinable()) impl_->reader.join();
}

pid_t BackgroundProcess::pid() const { return impl_->pid; }

bool BackgroundProcess::running() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->ended;
}

std::optional<int> BackgroundProcess::exitCode() const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->ended) return std::nullopt;
  if (WIFEXITED(impl_->status)) return WEXITSTATUS(impl_->status);
  return -1;
}

std::string BackgroundProcess::output() const {
  std::lock_guard lk(impl_->mu);
  return impl_->buf;
}

size_t BackgroundProcess::totalBytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total;
}

bool BackgroundProcess::kill(int sig) {
  if (!running()) return false;
  return ::kill(-impl_->pid, sig) == 0;
}

bool BackgroundProcess::wait(const Context& ctx) {
  std::unique_lock lk(impl_->mu);
  if (impl_->ended) return true;
  lk.unlock();
  bool ended;
  {
    // The guard goes while mu is free: its removal waits for a callback that is running, and
    // that callback takes mu.
    OnDoneGuard g(ctx, [this] {
      { std::lock_guard l(impl_->mu); }
      impl_->cv.notify_all();
    });
    lk.lock();
    impl_->cv.wait(lk, [&] { return impl_->ended || ctx.done(); });
    ended = impl_->ended;
    lk.unlock();
  }
  return ended;
}

Expected<pid_t, int> spawnInheriting(const std::string& program, const std::vector<std::string>& args,
                                          int foregroundTty) {
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr); e != 0) return std::unexpected(e);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const bool job = foregroundTty >= 0;
  if (job) {
    // Its own group (0: the child's id), then the terminal's foreground group: the child makes
    // itself so before it runs the program, with every signal still blocked (so no SIGTTOU).
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawn_file_actions_addtcsetpgrp_np(&actions, foregroundTty);
  }
  // The standard streams are shared; nothing else is.
  addCloseTheRest(actions, {});
  ::posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = nullTerminated(words);
  std::vector<std::string> envStore = inheritedEnvironment();
  std::vector<char*> envp = nullTerminated(envStore);
  pid_t pid = -1;
  const int e = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (e != 0) return std::unexpected(e);
  return pid;
}

}  // namespace solvaren::util
