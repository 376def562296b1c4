/*
 * Keeps typed lines in a history on disk, turns a byte stream into lines or chunks, and moves the
 * terminal between its saved mode and raw mode. Bytes enter the line source's buffer through its
 * own read in fill, through Feed from another thread or through PushBack; ReadLine and ReadSome
 * take them out. RawMode calls TerminalGuard::Save before it changes the mode, since Restore, the
 * exit hook and the signal handler put back that one process-wide copy. InputManager joins the
 * two: its task holds a plain pointer to the source, which must outlive the stream until
 * StopStreaming has joined the task.
 */
#include "input/input.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "input/terminal.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/secrets.h"

namespace solvaren::input {

// ---- History ----

std::unique_ptr<Reader> Reader::New(std::string path) {
  auto r = std::make_unique<Reader>();
  if (path.empty()) {
    std::string home = util::homeDir();
    path = home.empty() ? ".solvaren/history" : util::joinPath(home, ".solvaren", "history");
  }
  util::registerProgramSecret(path);  // the history is the program's own record: never a tool's to read
  r->file_ = std::move(path);
  r->loadHistory();
  return r;
}

util::Status Reader::Close() { return saveHistory(); }

namespace {

// The non-empty lines of a history file's text, in file order.
std::vector<std::string> historyLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t p = 0;
  // The bound includes s.size(), so text ending in a line feed takes one last pass, finds an empty
  // line, drops it and leaves by the break below.
  while (p <= s.size()) {
    size_t e = s.find('\n', p);
    std::string_view line = s.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    if (!line.empty()) lines.emplace_back(line);
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  return lines;
}

}  // namespace

void Reader::loadHistory() {
  auto data = util::readFile(file_);
  // A read failure is not reported here: the session starts with an empty history, and saveHistory
  // reads the file again and refuses to write unless the error is NotFound.
  if (!data) return;
  for (auto& line : historyLines(*data)) history_.push_back(std::move(line));
  historyPos = history_.size();
  saved_ = history_.size();
  // Every line typed is kept here: a file others could read is made the owner's alone.
  struct stat st{};
  // Any permission bit for group or others counts: 0644 & 077 is 044, so the file is rewritten,
  // while 0600 gives 0 and is left alone.
  if (::stat(file_.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    util::ignoreResult(util::atomicWrite(file_, *data, util::kSecretFileMode),
                       "the file stays as it was, and its mode is tightened again by the next save or start");
}

void Reader::addHistory(std::string_view line) {
  if (!line.empty() && line.find('\n') == std::string_view::npos && (history_.empty() || history_.back() != line))
    history_.emplace_back(line);
  historyPos = history_.size();
}

// The position lies between entries: with three entries and position 3, the first call returns
// entry 2 and leaves the position at 2. The pointer goes into history_, so a later addHistory may
// invalidate it.
const std::string* Reader::older() {
  if (historyPos == 0 || history_.empty()) return nullptr;
  if (historyPos > history_.size()) historyPos = history_.size();
  return &history_[--historyPos];
}

const std::string* Reader::newer() {
  if (historyPos >= history_.size()) return nullptr;
  // Stepping onto the end returns null but still moves the position, so the next older() gives the
  // newest entry again.
  if (++historyPos == history_.size()) return nullptr;
  return &history_[historyPos];
}

util::Status Reader::saveHistory() {
  auto failed = [&](const util::Error& e) { return util::fail(util::wrap("saving the input history", e)); };
  // The folder comes first because the lock file is created in it too.
  if (auto made = util::mkdirAll(util::dirName(file_), util::kDirMode); !made) return failed(made.error());
  // Another console in the same home may have saved since this one loaded: its lines stay, and
  // this session's new lines are added after them.
  auto lock = util::FileLock::acquire(file_ + ".lock", util::FileLock::Mode::Exclusive, std::chrono::seconds(5));
  if (!lock) return failed(lock.error());
  // A file that is there but cannot be read is never replaced by this session's lines alone.
  auto old = util::readFile(file_);
  if (!old && !old.error().is(util::ErrorCode::NotFound)) return failed(old.error());
  std::vector<std::string> lines = historyLines(old ? *old : std::string());
  // Only entries from saved_ on are new: with saved_ at 10 and 13 entries, 10 to 12 are appended
  // to what the file holds now.
  for (size_t i = std::min(saved_, history_.size()); i < history_.size(); ++i) lines.push_back(history_[i]);
  // Drops the oldest lines first: 1003 lines start at index 3.
  size_t from = lines.size() > 1000 ? lines.size() - 1000 : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  if (auto written = util::atomicWrite(file_, out, util::kSecretFileMode); !written) return failed(written.error());
  // Moved only after the write succeeded, so a failed save offers the same entries again. It
  // counts entries of history_, not lines of the file, which may hold more or fewer.
  saved_ = history_.size();
  return util::ok();
}

// ---- Line source ----

bool LineSource::fill() {
  if (fed_.load()) {
    // Waits for bytes fed since ReadLine last looked at the buffer.
    std::unique_lock lk(mu);
    cv_.wait(lk, [&] { return eof_ || seq_ != seen_; });
    // Bytes fed before the end came still count as new, so ReadLine looks at the buffer once more
    // before it reports End.
    return seq_ != seen_;
  }
  if (eof_) return false;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n > 0) {
      std::lock_guard lk(mu);
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

LineSource::Read LineSource::ReadLine() {
  bool dropping = false;
  for (;;) {
    {
      std::lock_guard lk(mu);
      // Taken under the same lock as the look at the buffer, so a Feed that lands between this
      // block and the wait in fill changes seq_ and the wait returns at once.
      seen_ = seq_;
      size_t nl = buf_.find('\n');
      if (dropping) {
        if (nl == std::string::npos) {
          buf_.clear();
        } else {
          buf_.erase(0, nl + 1);
          return {Kind::TooLong, ""};
        }
      } else if (nl != std::string::npos && nl + 1 <= kMaxLine) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {Kind::Line, std::move(line)};
      } else if (nl != std::string::npos || buf_.size() >= kMaxLine) {
        dropping = true;
        continue;
      }
    }
    if (!fill()) {
      std::lock_guard lk(mu);
      // An overlong line cut off by the end of input is reported first; the next call gives End.
      if (dropping) return {Kind::TooLong, ""};
      if (!buf_.empty()) {
        std::string line = std::move(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {Kind::Line, std::move(line)};
      }
      return {Kind::End, ""};
    }
  }
}

void LineSource::PushBack(std::string_view bytes) {
  std::lock_guard lk(mu);
  buf_.append(bytes);
}

std::string LineSource::ReadSome(int waitMs, bool* ended, bool* woken) {
  if (ended) *ended = false;
  if (woken) *woken = false;
  if (fed_.load()) {
    std::unique_lock lk(mu);
    auto ready = [&] { return !buf_.empty() || eof_ || woken_; };
    if (waitMs < 0) cv_.wait(lk, ready);
    else cv_.wait_for(lk, std::chrono::milliseconds(waitMs), ready);
    // Buffered bytes go before a wake and a wake before the end; a wake passed over here stays set
    // for the next call.
    if (!buf_.empty()) return std::exchange(buf_, std::string());
    if (woken_) {
      woken_ = false;
      if (woken) *woken = true;
      return "";
    }
    if (eof_ && ended) *ended = true;
    return "";
  }
  {
    std::lock_guard lk(mu);
    if (!buf_.empty()) return std::exchange(buf_, std::string());
  }
  // A negative wait skips the poll and blocks in fill's read instead.
  if (waitMs >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, waitMs)) < 0 && errno == EINTR) {
    }
    // Timed out: both flags stay false, which is how the caller tells this from the end of input.
    if (r == 0) return "";
  }
  if (!fill()) {
    if (ended) *ended = true;
    return "";
  }
  std::lock_guard lk(mu);
  return std::exchange(buf_, std::string());
}

void LineSource::Discard() {
  if (!isTerminal()) return;
  tcflush(fd_, TCIFLUSH);
  std::lock_guard lk(mu);
  buf_.clear();
}

void LineSource::SetFed() { fed_.store(true); }

void LineSource::Feed(std::string_view bytes) {
  {
    std::lock_guard lk(mu);
    if (eof_) return;
    buf_.append(bytes);
    // ReadLine waits on this count rather than on a non-empty buffer, because the buffer may
    // already hold an unfinished line.
    ++seq_;
  }
  cv_.notify_all();
}

void LineSource::FeedEnd() {
  {
    std::lock_guard lk(mu);
    eof_ = true;
  }
  cv_.notify_all();
}

void LineSource::Stop() {
  {
    std::lock_guard lk(mu);
    eof_ = true;
    buf_.clear();
  }
  cv_.notify_all();
}

void LineSource::Wake() {
  {
    std::lock_guard lk(mu);
    // The flag stays set until a ReadSome in fed mode consumes it, so a wake sent while nobody
    // waits is not lost.
    woken_ = true;
  }
  cv_.notify_all();
}

bool LineSource::isTerminal() const { return isatty(fd_) == 1; }

// ---- Terminal guard ----

namespace {
std::atomic<int> savedFd{-1};
termios savedMode{};
std::atomic<bool> handlersInstalled{false};
std::atomic<bool> pasteOn{false};
constexpr char kPasteOff[] = "\033[?2004l";

void pasteOffNow() {
  // The exchange lets just one caller write the sequence, even when a signal arrives during
  // Restore. A plain write is used because this also runs inside a signal handler.
  if (pasteOn.exchange(false))
    util::ignoreResult(::write(STDOUT_FILENO, kPasteOff, sizeof kPasteOff - 1),
                       "a terminal that takes nothing more cannot be told anything else either");
}

extern "C" void restoreOnSignal(int sig) {
  int fd = savedFd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &savedMode);
  pasteOffNow();
  // With the default action back, the raised signal ends or stops the process as if it had not
  // been caught. For SIGTSTP that removes this handler, so reinstallOnCont sets it again on
  // SIGCONT.
  signal(sig, SIG_DFL);
  raise(sig);
}

extern "C" void reinstallOnCont(int) {
  signal(SIGTSTP, restoreOnSignal);
}

void restoreAtExit() { TerminalGuard::Restore(); }
}  // namespace

void TerminalGuard::Save(int fd) {
  if (!isatty(fd)) return;
  // The first saved mode is kept for good: a later call made while the terminal is raw would
  // otherwise record raw mode as the one to return to.
  if (savedFd.load() < 0) {
    if (tcgetattr(fd, &savedMode) != 0) return;
    // Stored after savedMode is filled, because the handlers take a descriptor of 0 or more as the
    // sign that the mode is valid.
    savedFd.store(fd);
  }
  if (!handlersInstalled.exchange(true)) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) signal(sig, restoreOnSignal);
    signal(SIGCONT, reinstallOnCont);
    std::atexit(restoreAtExit);
  }
}

void TerminalGuard::Restore() {
  int fd = savedFd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &savedMode);
  // Flushed first so that text still in the stdio buffer reaches the terminal before the direct
  // write in pasteOffNow.
  std::fflush(stdout);
  pasteOffNow();
}

void TerminalGuard::SetBracketedPaste(std::ostream& out, bool on) {
  if (Terminal::current()) return;  // on for the whole session
  if (pasteOn.exchange(on) == on) return;
  out << (on ? "\033[?2004h" : kPasteOff) << std::flush;
}

// ---- Raw mode ----

RawMode::RawMode(int fd) : fd_(fd) {
  // The session's terminal owner keeps the terminal raw from start to end.
  if (!isatty(fd) || Terminal::current()) return;
  TerminalGuard::Save(fd);
  enter();
}

void RawMode::Suspend() {
  if (!active_) return;
  TerminalGuard::Restore();
  ::raise(SIGTSTP);
  // Reached once the process continues; enter reads the terminal's mode afresh and applies the raw
  // settings again.
  enter();
}

void RawMode::enter() {
  termios raw{};
  if (tcgetattr(fd_, &raw) != 0) return;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  // With VMIN 1 and VTIME 0 a read blocks until at least one byte is there, then returns without a
  // timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
}

RawMode::~RawMode() {
  if (active_) TerminalGuard::Restore();
}

// ---- Key stream ----

InputManager::~InputManager() { StopStreaming(); }

void InputManager::StartStreaming(LineSource* source) {
  std::lock_guard lk(mu);
  if (running_) return;
  // Each start makes a new channel, so keys left from an earlier stream do not cancel this one; a
  // holder of the old channel must call Events again.
  keys_ = util::Channel<Key>::make(5);
  running_ = true;
  // Under the session's terminal owner its reader delivers the keys (Deliver).
  if (!source || !isatty(source->fd()) || Terminal::current()) return;
  int fd = source->fd();
  auto raw = std::make_unique<RawMode>(fd);
  if (!raw->active()) return;
  raw_ = std::move(raw);
  // The task captures its own reference to the channel and not `this`, so it never needs `mu`;
  // StopStreaming can therefore join it while holding that lock.
  auto keys = keys_;
  task_ = std::jthread([fd, source, keys](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms limit bounds how long an idle task takes to notice a stop request.
      int r = ::poll(&p, 1, 20);
      if (r <= 0 || !(p.revents & POLLIN)) {
        if (r < 0 && errno != EINTR) break;
        if (p.revents & (POLLHUP | POLLERR)) break;
        continue;
      }
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::string rest;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kCtrlX || buf[i] == kCtrlC) keys->trySend(buf[i]);
        else rest += buf[i];
      }
      if (!rest.empty()) source->PushBack(rest);
    }
  });
}

void InputManager::StopStreaming() {
  std::lock_guard lk(mu);
  if (!running_) return;
  running_ = false;
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
    task_ = std::jthread();
  }
  // Released after the join, so the terminal leaves raw mode only when the task has stopped
  // reading it.
  raw_.reset();
}

util::ChannelPtr<Key> InputManager::Events() {
  std::lock_guard lk(mu);
  if (!keys_) return util::Channel<Key>::make(1);
  return keys_;
}

void InputManager::DrainEvents() {
  util::ChannelPtr<Key> k;
  {
    std::lock_guard lk(mu);
    // The pointer is copied under the lock and drained outside it, so Deliver and StopStreaming
    // are not held up.
    k = keys_;
  }
  if (!k) return;
  while (k->tryRecv()) {
  }
}

void InputManager::Deliver(Key k) {
  std::lock_guard lk(mu);
  if (running_ && keys_) keys_->trySend(k);
}

bool InputManager::running() const {
  std::lock_guard lk(mu);
  return running_;
}

InputManager& Shared() {
  static InputManager m;
  return m;
}

}  // namespace solvaren::input
