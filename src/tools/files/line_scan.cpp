#include "tools/files/line_scan.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace solvaren::tools::files {

namespace {
// Reads for counting come in pieces no larger than this, so that two line breaks inside one
// piece are always closer than a too-long line.
constexpr size_t kCountPiece = 1 << 20;
}  // namespace

size_t countByte(const char* data, size_t n, char c) {
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (i + 16 * 255 <= n) {
    // Up to 255 rounds of per-byte counters before they could overflow.
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < 255; ++r, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, needle));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < n; ++i) count += data[i] == c;
  return count;
}

LineScanner::LineScanner(int fd, size_t maxLine)
    : fd_(fd), maxLine_(maxLine), cap_(maxLine + kCountPiece), buf_(std::make_unique_for_overwrite<char[]>(cap_)) {}

bool LineScanner::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErrno_ = errno;
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

LineScanner::Status LineScanner::next(std::string_view& line) {
  size_t searched = 0;  // bytes of [start_, end_) known to hold no line break
  for (;;) {
    const char* base = buf_.get() + start_;
    size_t avail = end_ - start_;
    if (avail > searched) {
      const void* nl = std::memchr(base + searched, '\n', avail - searched);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
        if (len >= maxLine_) return Status::TooLong;
        line = std::string_view(base, len);
        start_ += len + 1;
        return Status::Line;
      }
      searched = avail;
    }
    if (avail >= maxLine_) return Status::TooLong;
    if (!fill()) {
      if (readErrno_ != 0) return Status::ReadError;
      if (end_ == start_) return Status::End;
      size_t len = end_ - start_;
      line = std::string_view(buf_.get() + start_, len);
      start_ = end_;
      return Status::Line;
    }
  }
}

LineScanner::Status LineScanner::countRest(size_t& lines) {
  size_t run = 0;  // bytes of the line in progress
  auto piece = [&](const char* p, size_t n) -> bool {
    size_t breaks = countByte(p, n, '\n');
    if (breaks == 0) {
      run += n;
      return run < maxLine_;
    }
    size_t first = static_cast<size_t>(static_cast<const char*>(std::memchr(p, '\n', n)) - p);
    if (run + first >= maxLine_) return false;
    size_t last = static_cast<size_t>(static_cast<const char*>(memrchr(p, '\n', n)) - p);
    lines += breaks;
    run = n - last - 1;
    return run < maxLine_;
  };
  // What is already buffered, in pieces small enough for the gap rule.
  while (start_ < end_) {
    size_t n = std::min(end_ - start_, kCountPiece);
    if (!piece(buf_.get() + start_, n)) return Status::TooLong;
    start_ += n;
  }
  start_ = end_ = 0;
  while (!eof_) {
    ssize_t n = ::read(fd_, buf_.get(), kCountPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErrno_ = errno;
      eof_ = true;
      return Status::ReadError;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (!piece(buf_.get(), static_cast<size_t>(n))) return Status::TooLong;
  }
  if (run > 0) ++lines;
  return Status::End;
}

}  // namespace solvaren::tools::files
