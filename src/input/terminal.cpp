/*
 * Takes over a terminal or piped input for a session and runs one reader thread between it and the
 * line source. Signal handlers only put a byte into the wake_ pipe; readerLoop polls that pipe
 * together with the input and a piped output, then sends signals to onSignal and input bytes to
 * route. Those either feed the line source or run the installed interrupt handler. Lend and End
 * first write a zero byte to get the reader out of poll, then wait until it has parked or finished
 * before the terminal's modes change hands.
 */
#include "input/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <pthread.h>
#include <streambuf>
#include <string_view>

namespace solvaren::input {

namespace {

constexpr std::string_view kPasteOn = "\033[?2004h";
constexpr std::string_view kPasteOff = "\033[?2004l";
// Both marks are six bytes long, so route can keep one six-byte tail and compare it with either.
constexpr std::string_view kPasteStart = "\033[200~";
constexpr std::string_view kPasteEnd = "\033[201~";

// How long the console's thread has, after SIGHUP or SIGTERM, to save and leave before the
// program ends without it.
constexpr int kEndGraceMs = 15000;
// How long a program the terminal is lent to has to end after SIGHUP or SIGTERM before it gets
// SIGKILL.
constexpr int kLentGraceMs = 2000;
// The reader's tick while the session ends.
constexpr int kEndTickMs = 100;

// The order fixes the slots of `previous`: entry i there holds the earlier disposition of
// kSignals[i].
constexpr int kSignals[] = {SIGINT, SIGTSTP, SIGCONT, SIGWINCH, SIGHUP, SIGTERM};

// Atomic because the signal handler reads signalFd on whatever thread the signal interrupts; -1
// makes the handler do nothing.
std::atomic<Terminal*> currentTerminal{nullptr};
std::atomic<int> signalFd{-1};

extern "C" void noteSignal(int sig) {
  // The handler can land between a failed call and the code that checks errno, so the write here
  // must leave no trace in it.
  const int saved = errno;
  const int fd = signalFd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    util::ignoreResult(::write(fd, &b, 1), "a full pipe holds a signal's number already; its reader takes them all");
  }
  errno = saved;
}

// Carries on after a short write and retries one cut off by a signal. Any other error, or a write
// of zero bytes, gives false with part of the text possibly written already.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An output stream over a descriptor (the terminal being read, when it is not standard output).
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  ~FdBuf() override { sync(); }

 protected:
  // Called when the buffer is full: drains it, then stores the character that did not fit. After a
  // failed drain the character is refused with eof.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const bool ok = writeAll(fd_, std::string_view(pbase(), static_cast<size_t>(pptr() - pbase())));
    // The buffer is emptied even when the write failed, so lost output is dropped and not sent
    // twice.
    setp(buf_, buf_ + sizeof buf_);
    return ok ? 0 : -1;
  }

 private:
  int fd_;
  char buf_[4096];
};

bool sameDevice(int a, int b) {
  struct stat sa{}, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev && sa.st_ino == sb.st_ino;
}

// A pipe or a socket: its reader can go away while the program runs.
bool pipeLike(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

struct sigaction previous[std::size(kSignals)];
struct sigaction previousPipe;

}  // namespace

bool terminalIsDumb() {
  const char* t = std::getenv("TERM");
  // An unset TERM and an empty one both count as dumb.
  return !t || !*t || std::string_view(t) == "dumb";
}

bool colorsWanted() {
  const char* n = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  return !(n && *n) && !terminalIsDumb();
}

Terminal* Terminal::current() { return currentTerminal.load(); }

// The order matters: saved_ is filled before raw mode is derived from it, the pipe exists before a
// handler can write to it, and the reader starts last, when everything it uses is set up.
Terminal::Terminal(LineSource& source, int outFd) : source_(source), inFd_(source.fd()), outFd_(outFd) {
  tty_ = isatty(inFd_) == 1 && tcgetattr(inFd_, &saved_) == 0;
  if (tty_) {
    TerminalGuard::Save(inFd_);
    const int access = fcntl(inFd_, F_GETFL) & O_ACCMODE;
    // Drawing goes to standard output when it is the terminal being read, else to the input
    // descriptor if that is writable, else to another terminal on standard output. With output
    // piped into another program and a read-write terminal as input, the prompt therefore still
    // appears on the terminal.
    if (isatty(outFd_) == 1 && sameDevice(inFd_, outFd_)) ttyOut_ = outFd_;
    else if (access == O_RDWR || access == O_WRONLY) ttyOut_ = inFd_;
    else if (isatty(outFd_) == 1) ttyOut_ = outFd_;
    raw_ = ttyOut_ >= 0;
    draws_ = raw_ && !terminalIsDumb();
  }
  if (ttyOut_ >= 0 && ttyOut_ != outFd_) {
    screenBuf_ = std::make_unique<FdBuf>(ttyOut_);
    screen_ = std::make_unique<std::ostream>(screenBuf_.get());
  }
  // Non-blocking, so a handler never hangs on a full pipe. If the pipe can't be made, both ends
  // stay -1, which the handler skips and poll ignores.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  currentTerminal.store(this);
  signalFd.store(wake_[1]);
  struct sigaction sa{};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // Without a terminal only the ending signals are ours.
    const int sig = kSignals[i];
    // The disposition is recorded but left as it is, so End can write back every slot without
    // knowing which were changed.
    if (!tty_ && sig != SIGHUP && sig != SIGTERM && sig != SIGINT) {
      sigaction(sig, nullptr, &previous[i]);
      continue;
    }
    sigaction(sig, &sa, &previous[i]);
  }
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &previousPipe);
  if (raw_) {
    enterRaw();
    pasteMode(true);
  }
  source_.SetFed();
  reader_ = std::jthread([this](std::stop_token st) { readerLoop(st); });
}

Terminal::~Terminal() { End(); }

void Terminal::End() {
  // A second call, such as the destructor's after an explicit End, stops here.
  if (ended_) return;
  ended_ = true;
  std::cout.flush();
  if (screen_) screen_->flush();
  reader_.request_stop();
  if (wake_[1] >= 0) {
    // Zero is no signal's number: it wakes the poll, and the reader skips it.
    const unsigned char zero = 0;
    util::ignoreResult(::write(wake_[1], &zero, 1), "a wake-up byte: a full pipe wakes the reader just the same");
  }
  // The reader has to be gone before the modes are restored, since it can enter raw mode again on
  // SIGCONT or after a suspension.
  if (reader_.joinable()) reader_.join();
  if (raw_) restoreModes();
  signalFd.store(-1);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  // Closed only after the handlers are replaced and signalFd is -1, so no handler is left to write
  // to a reused descriptor.
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  currentTerminal.store(nullptr);
}

std::unique_ptr<Terminal::Lending> Terminal::Lend() {
  auto lending = std::make_unique<Lending>();
  // The guard then keeps a null `t`, and both its destructor and Program do nothing.
  if (!tty_ || ended_) return lending;
  lending->t = this;
  std::cout.flush();
  if (screen_) screen_->flush();
  std::unique_lock lk(mu);
  lent_ = true;
  if (wake_[1] >= 0) {
    const unsigned char zero = 0;
    util::ignoreResult(::write(wake_[1], &zero, 1), "a wake-up byte: a full pipe wakes the reader just the same");
  }
  // Until the reader confirms it has parked, it could still take keys meant for the other program.
  // A reader that has ended also sets parked_, so this does not wait forever.
  parkedCv_.wait(lk, [&] { return parked_; });
  lk.unlock();
  if (raw_) restoreModes();
  return lending;
}

Terminal::Lending::~Lending() {
  // Raw mode comes back before lent_ is cleared, so the reader resumes on a terminal that is
  // already raw. lentTo_ is cleared too, so later signals don't reach a group that has finished.
  if (!t || t->ended_) return;
  if (t->raw_) {
    t->enterRaw();
    t->pasteMode(true);
  }
  {
    std::lock_guard lk(t->mu);
    t->lent_ = false;
    t->lentTo_ = 0;
    t->lentKill_ = {};
  }
  if (t->wake_[1] >= 0) {
    const unsigned char zero = 0;
    util::ignoreResult(::write(t->wake_[1], &zero, 1), "a wake-up byte: a full pipe wakes the reader just the same");
  }
}

void Terminal::Lending::Program(pid_t group) {
  // Zero must not get through: negated it is still zero, and kill would then signal the session's
  // own process group.
  if (!t || group <= 0) return;
  std::lock_guard lk(t->mu);
  t->lentTo_ = group;
}

// Passes a signal on to the program the terminal is lent to, when there is one.
void Terminal::passOn(int sig) {
  pid_t group;
  {
    std::lock_guard lk(mu);
    group = lent_ ? lentTo_ : 0;
    // Only the first ending signal sets the deadline; repeating it does not give the program more
    // time.
    if (group > 0 && (sig == SIGHUP || sig == SIGTERM) && lentKill_ == std::chrono::steady_clock::time_point{})
      lentKill_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLentGraceMs);
  }
  if (group > 0) ::kill(-group, sig);
}

bool Terminal::lent() {
  std::lock_guard lk(mu);
  return lent_;
}

void Terminal::SetState(State s) {
  std::lock_guard lk(mu);
  state_ = s;
}

Terminal::InterruptScope::~InterruptScope() {
  if (!t) return;
  // Waits for a handler that is running, so what it captured can be destroyed once the scope is
  // gone. For the same reason a handler must not install or end a scope itself: it would wait on
  // its own lock. Nested scopes have to end in reverse order.
  std::lock_guard lk(t->handlerMu_);
  t->handler_ = std::move(previous);
}

std::unique_ptr<Terminal::InterruptScope> Terminal::OnInterrupt(Interrupt handler) {
  auto scope = std::make_unique<InterruptScope>();
  scope->t = this;
  std::lock_guard lk(handlerMu_);
  scope->previous = std::exchange(handler_, std::move(handler));
  return scope;
}

int Terminal::columns() const {
  winsize ws{};
  if (tty_ && ioctl(inFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS"); c && *c) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    // The whole value must be a number in range: COLUMNS=120 gives 120, while "120x", "0" or an
    // overflowing number falls through to 100.
    if (end && *end == '\0' && v > 0 && v < 1000000) return static_cast<int>(v);
  }
  return 100;
}

std::ostream& Terminal::screen() {
  if (screen_) {
    // Text already buffered for standard output goes out before anything is drawn on the separate
    // stream.
    std::cout.flush();
    return *screen_;
  }
  return std::cout;
}

void Terminal::writeTty(std::string_view bytes) {
  if (ttyOut_ < 0) return;
  if (ttyOut_ == outFd_) std::cout.flush();
  util::ignoreResult(writeAll(ttyOut_, bytes), "a terminal that is gone shows nothing, and there is nowhere else to show it");
}

void Terminal::enterRaw() {
  // Starts from the saved modes each time, so calling it again when already raw gives the same
  // result.
  termios raw = saved_;
  // With ISIG off, Ctrl+C and Ctrl+Z arrive as plain bytes for route to interpret; with ICRNL off,
  // Enter arrives as a carriage return.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(inFd_, TCSANOW, &raw);
}

void Terminal::pasteMode(bool on) {
  // A terminal that shows no control sequences gets none.
  if (draws_) writeTty(on ? kPasteOn : kPasteOff);
}

void Terminal::restoreModes() {
  pasteMode(false);
  tcsetattr(inFd_, TCSANOW, &saved_);
}

// No shell of this session watches the process group (its leader's parent is elsewhere): the
// system ignores the stop keys for such a group, since nobody could continue it, and so do we.
bool orphanedGroup() {
  const pid_t parent = getppid();
  // A program started by a job-control shell has its parent in the same session but another group,
  // so it can be stopped. When the parent belongs to a different session, it can't.
  return !(getsid(parent) == getsid(0) && getpgid(parent) != getpgrp());
}

void Terminal::suspend() {
  if (orphanedGroup()) return;
  // While the terminal is lent, its modes belong to the other program and are left alone on both
  // sides of the stop.
  const bool own = raw_ && !lent();
  if (own) restoreModes();
  // Stopped as the terminal's own key stops a program: SIGTSTP with its default action, on this
  // thread, so the process is stopped before raise returns.
  struct sigaction dfl{}, mine{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, &mine);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  // A blocked SIGTSTP would only stay pending, and raise would return without stopping.
  pthread_sigmask(SIG_UNBLOCK, &set, &old);
  raise(SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGTSTP, &mine, nullptr);
  // Continued.
  if (own) {
    enterRaw();
    pasteMode(true);
  }
  source_.Wake();
}

void Terminal::interrupt() {
  Shared().Deliver(kCtrlC);
  std::lock_guard lk(handlerMu_);
  if (handler_) handler_();
}

void Terminal::endInput() { source_.Stop(); }

// Runs on the reader thread, not inside a signal handler, so it may take locks and call ordinary
// code.
void Terminal::onSignal(int sig) {
  switch (sig) {
    case SIGINT: {
      State s;
      {
        // Copied out and unlocked first, because route takes the same non-recursive mutex.
        std::lock_guard lk(mu);
        s = state_;
      }
      if (s == State::Busy) interrupt();
      else if (raw_) route("\x03", 1);  // the editor's Ctrl+C
      else endInput();                  // a line read without an editor: the end of input
      break;
    }
    case SIGTSTP: {
      // A program that has the terminal stops as its stop key would stop it; the one waiting
      // for it stops the session with it.
      pid_t group;
      {
        std::lock_guard lk(mu);
        group = lent_ ? lentTo_ : 0;
      }
      if (group > 0) passOn(SIGTSTP);
      else suspend();
      break;
    }
    case SIGCONT:
      if (raw_ && !lent()) {
        // A stop the process could not catch, such as SIGSTOP, skips suspend, and the shell may
        // have changed the modes meanwhile.
        enterRaw();
        pasteMode(true);
      }
      source_.Wake();
      break;
    case SIGWINCH: source_.Wake(); break;
    case SIGHUP:
    case SIGTERM:
      // The first ending signal is kept: SIGHUP followed by SIGTERM still reports SIGHUP.
      if (endSignal_.load() == 0) endSignal_.store(sig);
      passOn(sig);
      interrupt();
      endInput();
      break;
    default: break;
  }
}

// Collects ordinary bytes in `pass` and hands them over before acting on a key, so text typed
// ahead of the key reaches the line source first.
void Terminal::route(const char* bytes, size_t n) {
  std::string pass;
  auto hand = [&] {
    if (!pass.empty()) source_.Feed(pass);
    pass.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    bool key = false, stop = false;
    {
      std::lock_guard lk(mu);
      tail_ += c;
      // Kept across calls, so a mark split between reads, "ESC[20" and then "0~", is still
      // recognised at its last byte.
      if (tail_.size() > kPasteStart.size()) tail_.erase(0, tail_.size() - kPasteStart.size());
      if (tail_ == kPasteStart) inPaste_ = true;
      else if (tail_ == kPasteEnd) inPaste_ = false;
      // Inside a paste the control bytes are text, and without raw mode no byte is treated as a
      // key.
      if (raw_ && !inPaste_) {
        stop = c == 0x1a;
        key = state_ == State::Busy && (c == kCtrlC || c == kCtrlX);
      }
    }
    if (stop) {
      hand();
      suspend();
    } else if (key) {
      hand();
      if (c == kCtrlX) Shared().Deliver(kCtrlX);
      if (c == kCtrlX) {
        std::lock_guard lk(handlerMu_);
        if (handler_) handler_();
      } else {
        interrupt();
      }
    } else {
      pass += c;
    }
  }
  hand();
}

void Terminal::readerLoop(std::stop_token st) {
  bool inOpen = true;
  const bool watchOut = pipeLike(outFd_);
  int graceLeft = -1;
  while (!st.stop_requested()) {
    bool lent;
    {
      std::lock_guard lk(mu);
      lent = lent_;
      if (parked_ != lent) {
        parked_ = lent;
        parkedCv_.notify_all();
      }
    }
    pollfd p[3];
    int n = 0;
    p[n++] = {wake_[0], POLLIN, 0};
    const int inAt = inOpen && !lent ? n : -1;
    if (inAt >= 0) p[n++] = {inFd_, POLLIN, 0};
    // Dropped from the set once closed; otherwise poll would return at once on every round.
    const int outAt = watchOut && !outputClosed_.load() ? n : -1;
    // No events are requested: poll reports errors and hang-ups regardless, and asking for
    // writability would wake it constantly.
    if (outAt >= 0) p[n++] = {outFd_, 0, 0};
    const int wait = ending() ? kEndTickMs : -1;
    int r = ::poll(p, static_cast<nfds_t>(n), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only rounds that time out count towards the grace period: 15000 ms at 100 ms a tick makes
    // 150 of them.
    if (r == 0 && ending()) {
      // A program the terminal is lent to that did not end on the signal is ended.
      pid_t group = 0;
      {
        std::lock_guard lk(mu);
        if (lent_ && lentTo_ > 0 && lentKill_ != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() >= lentKill_) {
          group = lentTo_;
          // The far-off time makes SIGKILL go out once and, being non-zero, keeps passOn from
          // setting a new deadline.
          lentKill_ = std::chrono::steady_clock::time_point::max();
        }
      }
      if (group > 0) ::kill(-group, SIGKILL);
      // The console's thread did not leave in time: the terminal back, the program ended.
      if (graceLeft < 0) graceLeft = kEndGraceMs;
      graceLeft -= kEndTickMs;
      if (graceLeft <= 0) {
        if (raw_) restoreModes();
        const int sig = endSignal_.load();
        // Skips destructors and exit handlers, hence the modes restored just above. SIGTERM (15)
        // gives status 143; a closed output without a signal gives 1.
        std::_Exit(sig ? 128 + sig : 1);
      }
      continue;
    }
    if (p[0].revents & POLLIN) {
      unsigned char sigs[64];
      ssize_t k = ::read(wake_[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < k && !st.stop_requested(); ++i)
        if (sigs[i] != 0) onSignal(sigs[i]);
      if (st.stop_requested()) break;
    }
    if (outAt >= 0 && (p[outAt].revents & (POLLERR | POLLHUP))) {
      outputClosed_.store(true);
      interrupt();
      endInput();
    }
    if (inAt >= 0 && (p[inAt].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t k = ::read(inFd_, buf, sizeof buf);
      if (k > 0) {
        route(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input or a lasting error takes the descriptor out of the poll set, while the loop
        // goes on serving signals.
        inOpen = false;
        source_.FeedEnd();
      }
    }
  }
  // Gone: nothing reads the terminal any more.
  std::lock_guard lk(mu);
  // Releases a Lend that is waiting, or one that comes later, now that no reader is left to answer
  // it.
  parked_ = true;
  parkedCv_.notify_all();
}

}  // namespace solvaren::input
