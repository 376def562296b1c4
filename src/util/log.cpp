/*
 * Stamps each message with the local time and hands the finished line to the installed sink, or to
 * standard error when there is none. One mutex covers both delivery and replacing the sink, so a
 * sink must not log or call setLogSink itself. A capture installs its own sink and later restores
 * the earlier one, so nested captures must end in reverse order.
 */
#include "util/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace solvaren::util {

namespace {
std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
LogSink& sinkRef() {
  static LogSink sink;
  return sink;
}
}  // namespace

void logLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tmv);
  std::string line;
  // 20 characters of stamp plus 1 for the newline.
  line.reserve(message.size() + 21);
  line += stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(logMu());
  if (auto& s = sinkRef()) {
    s(line);
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lk(logMu());
  LogSink prev = std::move(sinkRef());
  sinkRef() = std::move(sink);
  return prev;
}

struct LogCapture::Impl {
  mutable std::mutex mu;
  std::string text;
};

LogCapture::LogCapture() : impl_(new Impl) {
  Impl* impl = impl_;
  prev_ = setLogSink([impl](std::string_view line) {
    std::lock_guard lk(impl->mu);
    impl->text += line;
  });
}

LogCapture::~LogCapture() {
  // The sink goes back before impl_ is deleted: setLogSink waits for a line being delivered.
  setLogSink(std::move(prev_));
  delete impl_;
}

std::string LogCapture::text() const {
  std::lock_guard lk(impl_->mu);
  return impl_->text;
}

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

}  // namespace solvaren::util
