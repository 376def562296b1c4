#include "tools/files/line_scan.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/cpu.h"

namespace solvaren::tools::files {

namespace {
// The line buffer starts small and doubles while a line does not fit, up to the line limit.
constexpr size_t kInitialBuffer = 64 * 1024;

size_t countByteSse2(const char* data, size_t n, char c) {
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

#if defined(__x86_64__)
// The same with 32-byte compares, two at a time, for processors that have them.
__attribute__((target("avx2"))) size_t countByteAvx2(const char* data, size_t n, char c) {
  size_t count = 0;
  size_t i = 0;
  const __m256i needle = _mm256_set1_epi8(c);
  while (i + 64 * 255 <= n) {
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    for (int r = 0; r < 255; ++r, i += 64) {
      a0 = _mm256_sub_epi8(a0, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), needle));
      a1 = _mm256_sub_epi8(a1,
                           _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)), needle));
    }
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(a0, zero), _mm256_sad_epu8(a1, zero));
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    count += static_cast<size_t>(_mm_cvtsi128_si64(half)) + static_cast<size_t>(_mm_extract_epi64(half, 1));
  }
  return count + countByteSse2(data + i, n - i, c);
}

using CountFn = size_t (*)(const char*, size_t, char);
CountFn pickCount() { return util::cpuHasAvx2() ? countByteAvx2 : countByteSse2; }
#endif

}  // namespace

size_t countByte(const char* data, size_t n, char c) {
#if defined(__x86_64__)
  static const CountFn fn = pickCount();
  return fn(data, n, c);
#else
  return countByteSse2(data, n, c);
#endif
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
// and after the last of them, and the first too-long line that starts inside it.
struct Stretch {
  size_t breaks = 0;
  size_t lead = 0;   // bytes before the first break (all of them when there is none)
  size_t trail = 0;  // bytes after the last break
  bool tooLong = false;
  size_t longAfter = 0;  // breaks of the stretch before the too-long line
  int err = 0;
};

// Adds one piece (at most the line limit, so two breaks inside it are always closer than a
// too-long line) to a stretch. Nothing is added once a too-long line is found.
void addPiece(Stretch& st, const char* p, size_t n, size_t maxLine) {
  if (st.tooLong) return;
  size_t breaks = countByte(p, n, '\n');
  if (breaks == 0) {
    if (st.breaks == 0) {
      st.lead += n;
    } else {
      st.trail += n;
      if (st.trail >= maxLine) {
        st.tooLong = true;
        st.longAfter = st.breaks;
      }
    }
    return;
  }
  size_t first = static_cast<size_t>(static_cast<const char*>(std::memchr(p, '\n', n)) - p);
  size_t last = static_cast<size_t>(static_cast<const char*>(memrchr(p, '\n', n)) - p);
  if (st.breaks == 0) {
    st.lead += first;
  } else if (st.trail + first >= maxLine) {
    st.tooLong = true;
    st.longAfter = st.breaks;
    return;
  }
  st.breaks += breaks;
  st.trail = n - last - 1;
}

// Pieces read by one parallel reader at a time, into its own part of one shared buffer.
constexpr size_t kCountPiece = 256 * 1024;

// Counts [from, to) of the file with pread into buf (kCountPiece bytes), in pieces; stops
// (stopped set) when ctx ends, and at the first too-long line. Allocates nothing: a thread's
// first allocation would set up an allocator arena of its own, and mapping and unmapping that
// memory costs far more than the reading here.
void countRange(int fd, off_t from, off_t to, size_t maxLine, const util::Context& ctx, char* buf, Stretch& st,
                bool& stopped) {
  for (off_t off = from; off < to && !st.tooLong;) {
    if (ctx.done()) {
      stopped = true;
      return;
    }
    size_t want = static_cast<size_t>(std::min<off_t>(to - off, static_cast<off_t>(kCountPiece)));
    ssize_t n = ::pread(fd, buf, want, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st.err = errno;
      return;
    }
    if (n == 0) break;
    addPiece(st, buf, static_cast<size_t>(n), maxLine);
    off += n;
  }
}

// One block of memory for all the readers' pieces. Fresh memory costs a page fault per page
// touched, and faults are slow on virtual machines: the block is asked for in huge pages (one
// fault each), and one block is kept for the next count.
class CountBuffer {
 public:
  static constexpr size_t kHuge = 2 << 20;

  // A block of at least `bytes`: the kept one when it is free and large enough. Null when no
  // memory could be mapped.
  static std::unique_ptr<CountBuffer> take(size_t bytes);
  // Keeps the block for the next count, unless a larger one is kept already.
  static void giveBack(std::unique_ptr<CountBuffer> block);

  ~CountBuffer() {
    if (map_ != nullptr) ::munmap(map_, mapped_);
  }
  CountBuffer(const CountBuffer&) = delete;
  CountBuffer& operator=(const CountBuffer&) = delete;
  char* data() const { return data_; }

 private:
  // Mapped one huge page larger than asked, so that the block can start on a huge-page boundary.
  explicit CountBuffer(size_t bytes)
      : usable_((bytes + kHuge - 1) / kHuge * kHuge), mapped_(usable_ + kHuge) {
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    map_ = static_cast<char*>(p);
    data_ = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map_) + kHuge - 1) & ~(uintptr_t{kHuge} - 1));
    ::madvise(data_, usable_, MADV_HUGEPAGE);
  }

  size_t usable_;
  size_t mapped_;
  char* map_ = nullptr;
  char* data_ = nullptr;
};

std::mutex keptMu;
std::unique_ptr<CountBuffer> keptBlock;  // guarded by keptMu

std::unique_ptr<CountBuffer> CountBuffer::take(size_t bytes) {
  {
    std::lock_guard lk(keptMu);
    if (keptBlock != nullptr && keptBlock->usable_ >= bytes) return std::move(keptBlock);
  }
  auto block = std::unique_ptr<CountBuffer>(new CountBuffer(bytes));
  if (block->data_ == nullptr) return nullptr;
  return block;
}

void CountBuffer::giveBack(std::unique_ptr<CountBuffer> block) {
  std::lock_guard lk(keptMu);
  if (keptBlock == nullptr || keptBlock->usable_ < block->usable_) keptBlock = std::move(block);
}

// The threads that count beside the caller, kept for the next count once started: starting a
// thread costs about 150 µs on a virtual machine (its stack mapping and the clone stop every
// core), so seven fresh readers held a 100 MB count back by about 1 ms before they read anything.
// One count at a time has the crew; a count that finds it busy, or a process forked from the one
// that started it, starts readers of its own as before.
class CountCrew {
 public:
  static CountCrew& shared() {
    static CountCrew crew;
    return crew;
  }

  // Runs job(0) on the calling thread and job(1) … job(helpers) on kept threads (started when
  // first needed), and returns once every one has returned. A thread that cannot be started
  // leaves its job out; the jobs share their work, so the others do it. False, running nothing,
  // when the crew is busy with another count or belongs to another process.
  bool run(unsigned helpers, const std::function<void(unsigned)>& job) {
    std::unique_lock busy(runMu_, std::try_to_lock);
    if (!busy.owns_lock() || ::getpid() != owner_) return false;
    std::unique_lock lk(mu_);
    try {
      while (threads_.size() < helpers) {
        const unsigned k = static_cast<unsigned>(threads_.size()) + 1;
        threads_.emplace_back([this, k] { serve(k); });
      }
    } catch (const std::system_error&) {
    }
    job_ = &job;
    want_ = std::min<size_t>(helpers, threads_.size());
    pending_ = want_;
    ++generation_;
    lk.unlock();
    cv_.notify_all();
    job(0);
    lk.lock();
    doneCv_.wait(lk, [&] { return pending_ == 0; });
    job_ = nullptr;
    return true;
  }

  ~CountCrew() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

 private:
  CountCrew() = default;

  void serve(unsigned k) {
    uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (k > want_) continue;
      const std::function<void(unsigned)>* job = job_;
      lk.unlock();
      (*job)(k);
      lk.lock();
      if (--pending_ == 0) doneCv_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex runMu_;  // held by the count that has the crew
  std::mutex mu_;     // guards everything below
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::vector<std::jthread> threads_;  // thread k-1 runs job(k)
  const std::function<void(unsigned)>* job_ = nullptr;
  size_t want_ = 0;     // threads 1..want_ take part in the current count
  size_t pending_ = 0;  // of those, the ones still running
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// Large remainders are counted by several readers side by side, one for every kParallelChunk
// bytes up to kMaxCounters (and the processors there are). Each reader takes the next chunk that
// no other has taken.
constexpr off_t kParallelMin = 16 << 20;
constexpr off_t kParallelChunk = 4 << 20;
constexpr unsigned kMaxCounters = 8;

}  // namespace

LineScanner::Status LineScanner::countRest(size_t& lines, const util::Context& ctx) {
  size_t run = 0;  // bytes of the line in progress
  // Joins a counted stretch onto what came before it; at a too-long line, lines stops just
  // before it.
  auto join = [&](const Stretch& st) -> bool {
    if (st.breaks == 0 && !st.tooLong) {
      run += st.lead;
      return run < maxLine_;
    }
    if (run + st.lead >= maxLine_) return false;
    if (st.tooLong) {
      lines += st.longAfter;
      return false;
    }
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
  // A large regular file is counted by several readers side by side; without memory for their
  // pieces it is read in order below like any other.
  struct stat sst;
  off_t pos = -1;
  unsigned readers = 0;
  std::unique_ptr<CountBuffer> block;
  if (!eof_ && (pos = ::lseek(fd_, 0, SEEK_CUR)) >= 0 && ::fstat(fd_, &sst) == 0 && S_ISREG(sst.st_mode) &&
      sst.st_size - pos >= kParallelMin) {
    // The processors there are (asking reads a file of the system's each time).
    static const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    readers = static_cast<unsigned>(
        std::max<off_t>(1, std::min<off_t>(std::min(hw, kMaxCounters), (sst.st_size - pos) / kParallelChunk)));
    block = CountBuffer::take(readers * kCountPiece);
  }
  if (block != nullptr) {
    const off_t size = sst.st_size;
    // Chunks go to whichever reader is free, so that a reader the system leaves waiting holds
    // back only the chunk it has.
    const size_t chunks = static_cast<size_t>((size - pos + kParallelChunk - 1) / kParallelChunk);
    std::vector<Stretch> parts(chunks);
    std::atomic<size_t> nextChunk{0};
    std::atomic<bool> stopped{false};
    auto reader = [&](unsigned k) {
      char* buf = block->data() + k * kCountPiece;
      for (size_t c; !stopped.load(std::memory_order_relaxed) && (c = nextChunk.fetch_add(1)) < chunks;) {
        const off_t from = pos + static_cast<off_t>(c) * kParallelChunk;
        bool stop = false;
        countRange(fd_, from, std::min(size, from + kParallelChunk), maxLine_, ctx, buf, parts[c], stop);
        if (stop) stopped.store(true);
      }
    };
    if (!CountCrew::shared().run(readers - 1, reader)) {
      // The calling thread reads too, while the others start. Readers that cannot be started
      // leave their chunks to the others.
      std::vector<std::jthread> counters;
      counters.reserve(readers - 1);
      try {
        for (unsigned k = 1; k < readers; ++k) counters.emplace_back(reader, k);
      } catch (const std::system_error&) {
      }
      reader(0);
    }
    CountBuffer::giveBack(std::move(block));
    if (stopped.load()) return Status::Stopped;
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
  if (!id.settledAt(counted, kSettled)) return;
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
