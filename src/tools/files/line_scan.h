// Line-by-line reading of a file descriptor with a bounded line length, and a fast count of the
// lines that remain (for "N total" answers without keeping the text).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.h"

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
  // Stopped when ctx ends first (it is looked at between pieces).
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

}  // namespace solvaren::tools::files
