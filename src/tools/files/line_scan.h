// Line-by-line reading of a file descriptor with a bounded line length, and a fast count of the
// lines that remain (for "N total" answers without keeping the text).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/file_stamp.h"
#include "util/gofmt.h"

namespace solvaren::tools::files {

// Counts the bytes equal to c.
size_t countByte(const char* data, size_t n, char c);

class LineScanner {
 public:
  enum class Status { Line, End, TooLong, ReadError, Stopped };

  // maxLine: a line (without its "\n") of this many bytes or more is TooLong.
  LineScanner(int fd, size_t maxLine);

  // The next line, without "\n" (a "\r" before it is kept: the caller decides). The view is
  // valid until the next call.
  Status next(std::string_view& line);
  // Counts the lines not yet returned, checking their length as next() would; adds to lines.
  // At TooLong, lines has had added the lines before the too-long one, as next() would have
  // returned them. Stopped when ctx ends first (it is looked at between pieces). A large regular
  // file is counted by several threads at once.
  Status countRest(size_t& lines, const util::Context& ctx = util::Context::background());
  int readErrno() const { return readErrno_; }

 private:
  bool fill();  // false at end of file or on a read error

  int fd_;
  size_t maxLine_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int readErrno_ = 0;
};

// The line counts of whole files that have stayed unchanged for a while, so that reading another
// window of a large file (or the same one again) does not count all its lines again. A count is
// kept only for a file whose last change lies at least kSettled before its counting began. The
// change time (ctime) is set by the system on every change and cannot be set back, so any later
// change, however quick, gives the file a newer one and the kept count no longer matches it.
// Holds up to kKept files, the least recently used leaving first; its own lock guards it.
class LineCounts {
 public:
  static constexpr util::Duration kSettled = std::chrono::seconds(2);
  static constexpr size_t kKept = 64;

  // What a count belongs to: the file as it was.
  using Identity = util::FileStamp;

  // The process's counts.
  static LineCounts& shared();

  std::optional<size_t> find(const Identity& id);
  // Keeps the count of the file's lines when it had settled at `counted` (when counting began).
  void keep(const Identity& id, size_t lines, util::WallTime counted);

 private:
  std::mutex mu;  // guards kept_
  std::list<std::pair<Identity, size_t>> kept_;  // most recently used first
};

}  // namespace solvaren::tools::files
