#include "tools/files/line_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace solvaren::tools::files {

namespace {
// The line buffer starts small and doubles while a line does not fit, up to the line limit.
constexpr size_t kInitialBuffer = 64 * 1024;
// Pieces counted by a parallel reader. Every piece is no larger than the line limit, so two line
// breaks inside one piece are always closer than a too-long line.
constexpr size_t kCountPiece = 256 * 1024;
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
    : fd_(fd),
      maxLine_(maxLine),
      cap_(std::min(kInitialBuffer, maxLine)),
      buf_(std::make_unique_for_overwrite<char[]>(cap_)) {}

bool LineScanner::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    size_t bigger = std::min(cap_ * 2, maxLine_);
    auto grown = std::make_unique_for_overwrite<char[]>(bigger);
    std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = bigger;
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

namespace {

// What counting learns about one stretch of a file: its line breaks, the bytes before the first
// and after the last of them, and whether a too-long line lies wholly inside it.
struct Stretch {
  size_t breaks = 0;
  size_t lead = 0;   // bytes before the first break (all of them when there is none)
  size_t trail = 0;  // bytes after the last break
  bool tooLong = false;
  int err = 0;
};

// Adds one piece (at most kCountPiece bytes) to a stretch.
void addPiece(Stretch& st, const char* p, size_t n, size_t maxLine) {
  size_t breaks = countByte(p, n, '\n');
  if (breaks == 0) {
    if (st.breaks == 0) {
      st.lead += n;
    } else {
      st.trail += n;
      if (st.trail >= maxLine) st.tooLong = true;
    }
    return;
  }
  size_t first = static_cast<size_t>(static_cast<const char*>(std::memchr(p, '\n', n)) - p);
  size_t last = static_cast<size_t>(static_cast<const char*>(memrchr(p, '\n', n)) - p);
  if (st.breaks == 0) {
    st.lead += first;
  } else if (st.trail + first >= maxLine) {
    st.tooLong = true;
  }
  st.breaks += breaks;
  st.trail = n - last - 1;
  if (st.trail >= maxLine) st.tooLong = true;
}

// Counts [from, to) of the file with pread, in pieces; stops (stopped set) when ctx ends.
Stretch countRange(int fd, off_t from, off_t to, size_t maxLine, const util::Context& ctx, bool& stopped) {
  Stretch st;
  auto buf = std::make_unique_for_overwrite<char[]>(kCountPiece);
  for (off_t off = from; off < to;) {
    if (ctx.done()) {
      stopped = true;
      return st;
    }
    size_t want = static_cast<size_t>(std::min<off_t>(to - off, static_cast<off_t>(kCountPiece)));
    ssize_t n = ::pread(fd, buf.get(), want, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st.err = errno;
      return st;
    }
    if (n == 0) break;
    addPiece(st, buf.get(), static_cast<size_t>(n), maxLine);
    off += n;
  }
  return st;
}

// Large remainders are counted by several readers side by side.
constexpr off_t kParallelMin = 16 << 20;
constexpr off_t kParallelSlice = 4 << 20;
constexpr unsigned kMaxCounters = 8;

}  // namespace

LineScanner::Status LineScanner::countRest(size_t& lines, const util::Context& ctx) {
  size_t run = 0;  // bytes of the line in progress
  // Joins a counted stretch onto what came before it.
  auto join = [&](const Stretch& st) -> bool {
    if (st.breaks == 0) {
      run += st.lead;
      return run < maxLine_;
    }
    if (run + st.lead >= maxLine_ || st.tooLong) return false;
    lines += st.breaks;
    run = st.trail;
    return true;
  };
  // What is already buffered (never more than the line limit).
  if (start_ < end_) {
    Stretch st;
    addPiece(st, buf_.get() + start_, end_ - start_, maxLine_);
    if (!join(st)) return Status::TooLong;
  }
  start_ = end_ = 0;
  if (!eof_) {
    struct stat sst;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos >= 0 && ::fstat(fd_, &sst) == 0 && S_ISREG(sst.st_mode) && sst.st_size - pos >= kParallelMin) {
      off_t size = sst.st_size;
      unsigned hw = std::max(1u, std::thread::hardware_concurrency());
      unsigned n = static_cast<unsigned>(std::min<off_t>(std::min(hw, kMaxCounters), (size - pos) / kParallelSlice));
      std::vector<Stretch> parts(n);
      std::unique_ptr<bool[]> stopped(new bool[n]());
      {
        std::vector<std::jthread> counters;
        for (unsigned k = 0; k < n; ++k) {
          off_t from = pos + (size - pos) * k / n, to = pos + (size - pos) * (k + 1) / n;
          counters.emplace_back(
              [&, k, from, to] { parts[k] = countRange(fd_, from, to, maxLine_, ctx, stopped[k]); });
        }
      }
      for (unsigned k = 0; k < n; ++k) {
        if (stopped[k]) return Status::Stopped;
      }
      for (const auto& st : parts) {
        if (st.err != 0) {
          readErrno_ = st.err;
          eof_ = true;
          return Status::ReadError;
        }
        if (!join(st)) return Status::TooLong;
      }
      ::lseek(fd_, size, SEEK_SET);  // what follows (a file still growing) is read in order
    }
  }
  size_t sinceLook = 0;
  while (!eof_) {
    if (sinceLook >= kCountPiece) {
      if (ctx.done()) return Status::Stopped;
      sinceLook = 0;
    }
    ssize_t n = ::read(fd_, buf_.get(), cap_);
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
    sinceLook += static_cast<size_t>(n);
    Stretch st;
    addPiece(st, buf_.get(), static_cast<size_t>(n), maxLine_);
    if (!join(st)) return Status::TooLong;
  }
  if (run > 0) ++lines;
  return Status::End;
}

LineCounts::Identity LineCounts::of(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Identity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

LineCounts& LineCounts::shared() {
  static LineCounts counts;
  return counts;
}

std::optional<size_t> LineCounts::find(const Identity& id) {
  std::lock_guard lk(mu);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == id) {
      kept_.splice(kept_.begin(), kept_, it);
      return kept_.front().second;
    }
  }
  return std::nullopt;
}

void LineCounts::keep(const Identity& id, size_t lines, util::WallTime counted) {
  const int64_t settledBy =
      std::chrono::duration_cast<std::chrono::nanoseconds>((counted - kSettled).time_since_epoch()).count();
  if (id.ctimeNs > settledBy || id.mtimeNs > settledBy) return;
  std::lock_guard lk(mu);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first.dev == id.dev && it->first.ino == id.ino) {
      kept_.erase(it);
      break;
    }
  }
  kept_.emplace_front(id, lines);
  if (kept_.size() > kKept) kept_.pop_back();
}

}  // namespace solvaren::tools::files
