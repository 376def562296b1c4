#include "input/input.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "util/files.h"

namespace solvaren::input {

// ---- History ----

std::unique_ptr<Reader> Reader::New(std::string path) {
  auto r = std::make_unique<Reader>();
  if (path.empty()) {
    std::string home = util::homeDir();
    path = home.empty() ? ".solvaren/history" : util::joinPath(home, ".solvaren", "history");
  }
  r->file_ = std::move(path);
  r->loadHistory();
  return r;
}

void Reader::Close() { saveHistory(); }

void Reader::loadHistory() {
  auto data = util::readFile(file_);
  if (!data) return;
  std::string_view s = *data;
  size_t p = 0;
  while (p <= s.size()) {
    size_t e = s.find('\n', p);
    std::string_view line = s.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
    if (!line.empty()) history_.emplace_back(line);
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  historyPos = history_.size();
}

void Reader::saveHistory() {
  if (!util::mkdirAll(util::dirName(file_), util::kDirMode)) return;
  size_t from = history_.size() > 1000 ? history_.size() - 1000 : 0;
  std::string out;
  for (size_t i = from; i < history_.size(); ++i) {
    if (i > from) out += '\n';
    out += history_[i];
  }
  (void)util::atomicWrite(file_, out, util::kFileMode);
}

// ---- Line source ----

bool LineSource::fill() {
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

// ---- Terminal guard ----

namespace {
std::atomic<int> savedFd{-1};
termios savedMode{};
std::atomic<bool> handlersInstalled{false};

extern "C" void restoreOnSignal(int sig) {
  int fd = savedFd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &savedMode);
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
  if (savedFd.load() < 0) {
    if (tcgetattr(fd, &savedMode) != 0) return;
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
}

// ---- Key stream ----

InputManager::~InputManager() { StopStreaming(); }

void InputManager::StartStreaming(LineSource* source) {
  std::lock_guard lk(mu);
  if (running_) return;
  keys_ = util::Channel<Key>::make(5);
  running_ = true;
  if (!source || !isatty(source->fd())) return;
  int fd = source->fd();
  TerminalGuard::Save(fd);
  termios raw{};
  if (tcgetattr(fd, &raw) != 0) return;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return;
  auto keys = keys_;
  task_ = std::jthread([fd, source, keys](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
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
        if (buf[i] == 0x18) keys->trySend(kCtrlX);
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
    TerminalGuard::Restore();
  }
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
    k = keys_;
  }
  if (!k) return;
  while (k->tryRecv()) {
  }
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
