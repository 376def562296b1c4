#include "tools/search/grep_native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "tools/credentials.h"
#include "tools/files/line_scan.h"
#include "tools/files/paths.h"
#include "util/walk.h"
#include "tools/search/ignore_rules.h"
#include "util/files.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::tools::search {

namespace {

// ripgrep reads a file in blocks of this size and gives up on a block that holds a NUL byte.
constexpr size_t kBinaryBlock = 64 * 1024;
// A printed line (with its line break) longer than this is replaced by a note.
constexpr size_t kMaxColumns = 500;
constexpr unsigned kMaxSearchThreads = 8;
// Files handed to a worker at once (all from one folder); batches found by the walk and not yet
// taken by a worker, at most; and batches found whose results are not yet in the answer (waiting,
// being searched, or searched behind one that is not finished), at most. The walk waits while
// either is at its bound, so what a search keeps does not grow with the tree.
constexpr size_t kBatchFiles = 16;
constexpr size_t kMaxWaitingBatches = 256;
constexpr size_t kMaxInFlightBatches = 1024;
// Files are searched in pieces of whole lines of about this size: small enough to stay in the
// cache while it is read and searched, and to reuse one worker's buffer without touching new
// memory for every large file. A search whose matches can span lines or print the lines around
// them reads pieces of up to kWholeChunk instead, so a match or its context is seldom cut at a
// piece's end.
constexpr size_t kSearchChunk = 256 << 10;
constexpr size_t kWholeChunk = 32 << 20;
// A single line may grow a piece up to this size; past it the rest of the file is not read. Each
// worker holds one piece, so this bounds what a search holds: a few such lines at once must fit.
constexpr size_t kMaxSearchLine = 16 << 20;
constexpr int64_t kRegexMemory = 256 << 20;

enum class Mode { Content, Count, Files };

struct Spec {
  Mode mode = Mode::Content;
  int64_t maxCount = 0;
  int64_t before = 0;
  int64_t after = 0;
  bool contextOn = false;
  bool multiline = false;
  const RE2* re = nullptr;
  // Bytes every match holds in a row ("" when none is known), and which of them to look for
  // first: the one least likely to occur in text.
  std::string literal;
  size_t rare = 0;
};

// How common a byte is in source and prose text, higher is more common; a rough order that
// only chooses which byte of a literal to look for first.
int commonness(unsigned char c) {
  static constexpr std::string_view kLower = "etaoinshrdlcumwfgypbvkjxqz";
  static constexpr std::string_view kUpper = "ETAOINSHRDLCUMWFGYPBVKJXQZ";
  static constexpr std::string_view kPunct = "(),;.=*/:_-\"'{}<>[]&#";
  if (c == ' ' || c == '\t' || c == '\n') return 255;
  if (size_t i = kLower.find(static_cast<char>(c)); i != std::string_view::npos) return 204 - static_cast<int>(i) * 4;
  if (kPunct.find(static_cast<char>(c)) != std::string_view::npos) return 90;
  if (size_t i = kUpper.find(static_cast<char>(c)); i != std::string_view::npos) return 66 - static_cast<int>(i);
  if (c >= '0' && c <= '9') return 60;
  return 10;
}

// Skips a bracketed class starting at p[i] == '['; npos when it is not closed.
size_t skipClass(std::string_view p, size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t end = p.find(":]", i + 2);
      if (end == std::string_view::npos) return end;
      i = end + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Skips a group starting at p[i] == '(' up to its closing parenthesis; npos when not closed.
size_t skipGroup(std::string_view p, size_t i) {
  int depth = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = skipClass(p, i);
      if (i == std::string_view::npos) return i;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return std::string_view::npos;
}

// The longest run of bytes that every match of the pattern holds in a row, read from the
// pattern's text. Anything not plainly understood (alternatives, flags, case folding, escapes
// other than the common ones) gives "", which only means the search is not narrowed first.
std::string requiredLiteral(const grepOptions& o) {
  if (o.caseInsensitive) return {};
  if (o.fixedString) return o.pattern.find('\n') == std::string::npos ? o.pattern : std::string();
  std::string_view p = o.pattern;
  if (p.find('|') != std::string_view::npos || p.find("(?") != std::string_view::npos) return {};
  std::string best, run;
  auto endRun = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  size_t i = 0;
  while (i < p.size()) {
    // One atom: a literal byte (lit >= 0) or anything else.
    const unsigned char c = static_cast<unsigned char>(p[i]);
    int lit = -1;
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const unsigned char e = static_cast<unsigned char>(p[i + 1]);
      if (e < 0x80 && std::ispunct(e)) {
        lit = e;
      } else if (std::string_view("dDwWsSbBAz").find(static_cast<char>(e)) == std::string_view::npos) {
        return {};
      }
      i += 2;
    } else if (c == '[') {
      i = skipClass(p, i);
      if (i == std::string_view::npos) return {};
    } else if (c == '(') {
      i = skipGroup(p, i);
      if (i == std::string_view::npos) return {};
    } else if (c == '.' || c == '^' || c == '$' || c == ')' || c == '*' || c == '+' || c == '?' || c == '{' ||
               c == '}') {
      ++i;
    } else if (c >= 0x80) {
      ++i;
      while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
    } else {
      lit = c;
      ++i;
    }
    // A repetition: the atom may be absent ('*', '?', "{"), or repeat ('+'): either way what
    // follows is not next to what came before.
    if (i < p.size() && (p[i] == '*' || p[i] == '+' || p[i] == '?' || p[i] == '{')) {
      if (p[i] == '+' && lit >= 0) run += static_cast<char>(lit);
      endRun();
      if (p[i] == '{') {
        i = p.find('}', i);
        if (i == std::string_view::npos) return {};
      }
      ++i;
      if (i < p.size() && p[i] == '?') ++i;  // a lazy repetition
      continue;
    }
    if (lit >= 0) {
      run += static_cast<char>(lit);
    } else {
      endRun();
    }
  }
  endRun();
  if (best.find('\n') != std::string::npos) return {};
  return best;
}

// Where the literal next occurs at or after pos; npos when nowhere.
size_t findLiteral(std::string_view text, size_t pos, const Spec& s) {
  const size_t n = s.literal.size();
  const char want = s.literal[s.rare];
  for (size_t from = pos + s.rare; from < text.size();) {
    const void* hit = std::memchr(text.data() + from, want, text.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - s.rare;
    if (at + n <= text.size() && std::memcmp(text.data() + at, s.literal.data(), n) == 0) return at;
    from = at + s.rare + 1;
  }
  return std::string_view::npos;
}

// A run of matching lines: offsets of its first line's start and its last line's end (the
// "\n" or the end of the text), and their line numbers.
struct Range {
  size_t startOff;
  size_t endOff;
  int64_t startLine;
  int64_t endLine;
};

struct FileResult {
  std::vector<std::string> groups;  // content mode: groups of contiguous lines; else one entry
  size_t lines = 0;
};

size_t lineEndAt(std::string_view text, size_t off) {
  const void* nl = off < text.size() ? std::memchr(text.data() + off, '\n', text.size() - off) : nullptr;
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
}

size_t lineStartBefore(std::string_view text, size_t floor, size_t off) {
  if (off <= floor) return floor;
  const void* nl = memrchr(text.data() + floor, '\n', off - floor);
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

bool lineMatches(const RE2& re, std::string_view line) {
  return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, nullptr, 0);
}

// Line ranges of the matches in text: one line per range unless matches span lines. Also the
// number of matches (count mode counts matches when they may span lines, else lines).
std::vector<Range> findRanges(std::string_view text, const Spec& s, int64_t& count) {
  std::vector<Range> out;
  count = 0;
  const size_t len = text.size();
  size_t counted = 0;  // line numbers are counted up to this offset
  int64_t line = 1;
  auto lineAt = [&](size_t off) {
    line += static_cast<int64_t>(files::countByte(text.data() + counted, off - counted, '\n'));
    counted = off;
    return line;
  };
  size_t pos = 0;
  re2::StringPiece m;
  const re2::StringPiece hay(text.data(), text.size());
  if (!s.multiline && !s.literal.empty()) {
    // Only a line that holds the literal can match: find it first, then try that line alone
    // (no match takes in a line break, and the expression still sees the text around it).
    while (pos < len && count < s.maxCount) {
      size_t at = findLiteral(text, pos, s);
      if (at == std::string_view::npos) break;
      size_t ls = lineStartBefore(text, pos, at);
      size_t le = lineEndAt(text, at);
      if (s.re->Match(hay, ls, le, RE2::UNANCHORED, nullptr, 0)) {
        int64_t n = lineAt(ls);
        out.push_back(Range{ls, le, n, n});
        ++count;
      }
      pos = le + 1;
    }
    return out;
  }
  if (!s.multiline) {
    while (pos < len && count < s.maxCount) {
      if (!s.re->Match(hay, pos, len, RE2::UNANCHORED, &m, 1)) break;
      size_t ms = static_cast<size_t>(m.data() - text.data());
      if (ms == len && text[len - 1] == '\n') break;  // the empty place after the last line
      size_t ls = lineStartBefore(text, pos, ms);
      size_t le = lineEndAt(text, ms);
      int64_t n = lineAt(ls);
      out.push_back(Range{ls, le, n, n});
      ++count;
      pos = le + 1;
    }
    return out;
  }
  if (!s.literal.empty() && findLiteral(text, 0, s) == std::string_view::npos) return out;
  bool endsWithBreak = len == 0 || text[len - 1] == '\n';
  int64_t ranges = 0;
  // Matches on neighbouring lines join one run; the limit counts runs (matches in count mode).
  while (pos <= len && (s.mode != Mode::Count || count < s.maxCount)) {
    if (!s.re->Match(hay, pos, len, RE2::UNANCHORED, &m, 1)) break;
    size_t ms = static_cast<size_t>(m.data() - text.data());
    size_t me = ms + m.size();
    if (ms == len && endsWithBreak) break;  // past the last line
    size_t lastByte = me > ms ? me - 1 : ms;
    size_t ls = lineStartBefore(text, 0, ms);
    int64_t first = lineAt(ls);
    size_t le = (lastByte < len && text[lastByte] == '\n') ? lastByte : lineEndAt(text, lastByte);
    int64_t last = first + static_cast<int64_t>(files::countByte(text.data() + ls, std::min(le, len) - ls, '\n'));
    if (!out.empty() && first <= out.back().endLine + 1) {
      if (last > out.back().endLine) {
        out.back().endLine = last;
        out.back().endOff = le;
      }
    } else {
      if (ranges >= s.maxCount) break;
      out.push_back(Range{ls, le, first, last});
      ++ranges;
    }
    ++count;
    pos = me > ms ? me : ms + 1;
  }
  return out;
}

class ContentPrinter {
 public:
  // lineBase: the number of lines before text in its file.
  ContentPrinter(std::string_view text, const Spec& s, std::string prefix, FileResult& out, int64_t lineBase = 0)
      : text_(text), s_(s), prefix_(std::move(prefix)), out_(out), lineBase_(lineBase) {}

  void print(const std::vector<Range>& ranges, bool capped) {
    for (const auto& r : ranges) {
      if (s_.after > 0 && lastLine_ > 0) forward(r.startLine - 1, false);
      if (s_.before > 0) backward(r);
      size_t off = r.startOff;
      for (int64_t n = r.startLine; n <= r.endLine && off <= text_.size(); ++n) {
        size_t end = lineEndAt(text_, off);
        emit(n, off, end, true);
        off = end + 1;
      }
    }
    if (s_.after > 0 && lastLine_ > 0) forward(afterLast(), capped && !s_.multiline);
  }

 private:
  // The last line the context after the last printed one reaches; a count as large as a number
  // can be reaches the end of any file.
  int64_t afterLast() const {
    return lastLine_ > std::numeric_limits<int64_t>::max() - s_.after ? std::numeric_limits<int64_t>::max()
                                                                      : lastLine_ + s_.after;
  }

  // Lines after the last printed one, up to line `until` and at most `after` past it.
  void forward(int64_t until, bool testMatch) {
    int64_t limit = std::min(until, afterLast());
    size_t off = lastEnd_;
    for (int64_t n = lastLine_ + 1; n <= limit && off < text_.size(); ++n) {
      size_t end = lineEndAt(text_, off);
      bool isMatch = testMatch && lineMatches(*s_.re, text_.substr(off, end - off));
      emit(n, off, end, isMatch);
      off = end + 1;
    }
  }

  void backward(const Range& r) {
    std::vector<std::pair<size_t, size_t>> lines;  // start, end
    size_t floor = lastLine_ > 0 ? std::min(lastEnd_, text_.size()) : 0;
    size_t off = r.startOff;
    for (int64_t k = 0; k < s_.before && off > floor; ++k) {
      size_t end = off - 1;  // the "\n" ending the line before
      size_t start = lineStartBefore(text_, floor, end);
      lines.emplace_back(start, end);
      off = start;
    }
    int64_t n = r.startLine - static_cast<int64_t>(lines.size());
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) emit(n++, it->first, it->second, false);
  }

  void emit(int64_t n, size_t start, size_t end, bool isMatch) {
    if (s_.contextOn && lastLine_ > 0 && n > lastLine_ + 1) {
      out_.groups.push_back(std::move(cur_));
      cur_.clear();
    }
    char sep = isMatch ? ':' : '-';
    if (!prefix_.empty()) {
      cur_ += prefix_;
      cur_ += sep;
    }
    cur_ += std::to_string(lineBase_ + n);
    cur_ += sep;
    size_t width = end - start + (end < text_.size() ? 1 : 0);
    if (width > kMaxColumns) {
      cur_ += isMatch ? "[Omitted long matching line]" : "[Omitted long context line]";
    } else {
      cur_.append(text_.substr(start, end - start));
    }
    cur_ += '\n';
    ++out_.lines;
    lastLine_ = n;
    lastEnd_ = end + 1;
  }

 public:
  void finish() {
    if (!cur_.empty()) out_.groups.push_back(std::move(cur_));
  }

 private:
  std::string_view text_;
  const Spec& s_;
  std::string prefix_;
  FileResult& out_;
  int64_t lineBase_;
  std::string cur_;
  int64_t lastLine_ = 0;
  size_t lastEnd_ = 0;
};

// A reusable read buffer that is never zero-filled.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  size_t len = 0;
  void reserve(size_t n) {
    if (n <= cap) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (len > 0) std::memcpy(bigger.get(), data.get(), len);
    data = std::move(bigger);
    cap = n;
  }
  std::string_view view() const { return std::string_view(data.get(), len); }
};

// Hands a file out in pieces of whole lines (all of a small file at once), so a huge file never
// needs to fit in memory. A line longer than a piece makes that piece bigger.
class ChunkReader {
 public:
  ChunkReader(const util::Context& ctx, int fd, ReadBuffer& buf, size_t fileSize, size_t piece)
      : ctx_(ctx), fd_(fd), buf_(buf), size_(fileSize), piece_(piece) {
    buf_.len = 0;
    buf_.reserve(std::min(fileSize, piece_) + 1);
  }

  // The piece last handed out ends the file.
  bool finished() const { return eof_ && used_ == buf_.len; }
  // The file was left at a line longer than kMaxSearchLine, the line after the last piece.
  bool tooLong() const { return tooLong_; }

  // The next piece and the file offset it starts at; false at the end or on a read error.
  bool next(std::string_view& text, uint64_t& at, const std::function<void(char*, size_t)>& onRead) {
    if (used_ > 0) {
      std::memmove(buf_.data.get(), buf_.data.get() + used_, buf_.len - used_);
      buf_.len -= used_;
      start_ += used_;
      used_ = 0;
    }
    if (eof_ && buf_.len == 0) return false;
    for (;;) {
      // A search that ran out of time, or a "line" without end (a device), ends the file here.
      if (ctx_.done()) return false;
      if (buf_.len >= kMaxSearchLine) {
        tooLong_ = true;
        return false;
      }
      while (!eof_ && buf_.len < piece_) {
        if (buf_.len == buf_.cap) buf_.reserve(buf_.cap * 2);
        ssize_t n = ::read(fd_, buf_.data.get() + buf_.len, buf_.cap - buf_.len);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        if (n == 0) {
          eof_ = true;
          break;
        }
        const bool shortRead = static_cast<size_t>(n) < buf_.cap - buf_.len;
        if (onRead) onRead(buf_.data.get() + buf_.len, static_cast<size_t>(n));
        buf_.len += static_cast<size_t>(n);
        // A regular file read short exactly at the size it had when opened has ended: no
        // second read to learn so.
        if (shortRead && start_ + buf_.len == size_) {
          eof_ = true;
          break;
        }
      }
      std::string_view all = buf_.view();
      size_t cut = all.size();
      if (!eof_) {
        const void* nl = memrchr(all.data(), '\n', all.size());
        if (nl == nullptr) {
          if (buf_.len >= kMaxSearchLine) {
            tooLong_ = true;
            return false;
          }
          buf_.reserve(std::min(buf_.cap * 2, kMaxSearchLine));  // one line longer than a piece
          size_t before = buf_.len;
          while (!eof_ && buf_.len < buf_.cap) {
            ssize_t n = ::read(fd_, buf_.data.get() + buf_.len, buf_.cap - buf_.len);
            if (n < 0) {
              if (errno == EINTR) continue;
              return false;
            }
            if (n == 0) eof_ = true;
            if (n > 0 && onRead) onRead(buf_.data.get() + buf_.len, static_cast<size_t>(n));
            buf_.len += static_cast<size_t>(std::max<ssize_t>(n, 0));
          }
          if (buf_.len == before && !eof_) return false;
          continue;
        }
        cut = static_cast<size_t>(static_cast<const char*>(nl) - all.data()) + 1;
      }
      text = all.substr(0, cut);
      at = start_;
      used_ = cut;
      return !text.empty();
    }
  }

 private:
  const util::Context& ctx_;
  int fd_;
  ReadBuffer& buf_;
  uint64_t size_;
  size_t piece_;
  uint64_t start_ = 0;
  size_t used_ = 0;
  bool eof_ = false;
  bool tooLong_ = false;
};

// Searches one file. A file met in a directory search (walked) is binary when it holds a NUL
// byte: a NUL in the first block skips the file; a later one ends the search at the start of
// its block, with a warning after any printed match, and leaves the file out of counts. A file
// named as the search path itself is searched whatever it holds, NUL bytes read as line breaks;
// with a match in such a file only a note is printed.
// A walked file is opened relative to its folder (dirFd; nameAt: where its name starts in path),
// never through a link and never when it is one of the program's secrets, and searched only when
// it is a regular file.
void searchFile(const util::Context& ctx, const std::string& path, const Spec& s, ReadBuffer& buf, FileResult& res,
                bool walked, int dirFd = -1, size_t nameAt = 0) {
  int fd = -1;
  struct stat st;
  if (walked) {
    // Opening never waits (a FIFO put in place after the walk saw a file); what is not a
    // regular file once open is left alone.
    if (dirFd < 0) return;
    auto opened = util::openEntryAt(dirFd, path.substr(nameAt), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &st);
    if (!opened) return;
    fd = *opened;
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
  } else {
    // Only regular files: a FIFO or a device named as the search path could hold the search
    // past its time limit.
    auto opened = files::openRegularForRead(path);
    if (!opened) return;
    fd = *opened;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
  }
  ChunkReader reader(ctx, fd, buf, static_cast<size_t>(std::max<off_t>(st.st_size, 0)),
                     s.multiline || s.contextOn ? kWholeChunk : kSearchChunk);
  std::optional<uint64_t> nulAt;
  uint64_t readSoFar = 0;
  auto onRead = [&](char* p, size_t n) {
    if (!nulAt) {
      if (const void* z = std::memchr(p, '\0', n)) nulAt = readSoFar + static_cast<uint64_t>(static_cast<const char*>(z) - p);
    }
    if (!walked) std::replace(p, p + n, '\0', '\n');
    readSoFar += n;
  };
  int64_t remaining = s.mode == Mode::Files ? std::min<int64_t>(s.maxCount, 1) : s.maxCount;
  int64_t total = 0;
  int64_t lineBase = 0;
  bool printed = false;
  std::string_view text;
  uint64_t at = 0;
  while (remaining > 0 && reader.next(text, at, onRead)) {
    bool last = false;
    if (walked && nulAt) {
      if (*nulAt < kBinaryBlock || s.mode == Mode::Count) {
        ::close(fd);
        res = FileResult{};
        return;
      }
      uint64_t block = *nulAt / kBinaryBlock * kBinaryBlock;
      if (block <= at + text.size()) {
        size_t rel = block > at ? static_cast<size_t>(block - at) : 0;
        const void* nl = rel > 0 ? memrchr(text.data(), '\n', rel) : nullptr;
        text = text.substr(0, nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0);
        last = true;
      }
    }
    Spec piece = s;
    piece.maxCount = remaining;
    int64_t count = 0;
    std::vector<Range> ranges = findRanges(text, piece, count);
    total += count;
    remaining -= s.multiline && s.mode != Mode::Count ? static_cast<int64_t>(ranges.size()) : count;
    if (walked || !nulAt) {
      if (s.mode == Mode::Content && !ranges.empty()) {
        ContentPrinter printer(text, s, walked ? path : "", res, lineBase);
        printer.print(ranges, remaining <= 0);
        printer.finish();
        printed = true;
      }
    }
    if (!reader.finished()) lineBase += static_cast<int64_t>(files::countByte(text.data(), text.size(), '\n'));
    if (last) break;
  }
  ::close(fd);
  // A line too long to hold ends the file's search: said after what was found, so no match
  // past it is missed in silence.
  // A walked file with a NUL byte is binary: left out as its NUL says, never noted.
  const bool cut = reader.tooLong() && remaining > 0 && !(walked && nulAt);
  if (total == 0 && !cut) return;
  if (total == 0) {
  } else if (s.mode == Mode::Files) {
    res.groups = {path + "\n"};
    res.lines = 1;
  } else if (s.mode == Mode::Count) {
    res.groups = {walked ? fmt::format("{}:{}\n", path, total) : fmt::format("{}\n", total)};
    res.lines = 1;
  } else if (!walked && nulAt) {
    res.groups = {fmt::format("binary file matches (found \"\\0\" byte around offset {})\n", *nulAt)};
    res.lines = 1;
  } else if (walked && nulAt && printed) {
    res.groups.back() += fmt::format(
        "{}: WARNING: stopped searching binary file after match (found \"\\0\" byte around offset {})\n", path,
        *nulAt);
    ++res.lines;
  }
  if (cut && s.mode != Mode::Files) {
    res.groups.push_back(fmt::format("{}WARNING: stopped searching at line {}, longer than {} bytes\n",
                                     walked ? path + ": " : std::string(), lineBase + 1, kMaxSearchLine));
    ++res.lines;
  }
}

// A walked folder kept open for the workers searching its files, closed with its last one.
class HeldDir {
 public:
  // Folders held for workers at once; the walk waits for one to be let go past this.
  static constexpr int kMaxHeld = 128;

  // A second descriptor of the walk's open folder; none when the walk holds none, when enough
  // folders are held already (full is then set) or when it cannot be had.
  static std::shared_ptr<HeldDir> hold(int walkFd, std::atomic<int>& held, bool& full) {
    full = false;
    if (walkFd < 0) return nullptr;
    if (held.fetch_add(1) >= kMaxHeld) {
      held.fetch_sub(1);
      full = true;
      return nullptr;
    }
    int fd = ::fcntl(walkFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      held.fetch_sub(1);
      return nullptr;
    }
    return std::make_shared<HeldDir>(fd, held);
  }

  HeldDir(int fd, std::atomic<int>& held) : fd_(fd), held_(held) {}
  ~HeldDir() {
    ::close(fd_);
    held_.fetch_sub(1);
  }
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<int>& held_;
};

// One file to search: its path, and its folder when that is held open.
struct FoundFile {
  std::string path;
  std::shared_ptr<HeldDir> dir;
  size_t nameAt = 0;  // where the name starts in path
};

// Files of one folder handed to a worker together: each path with where its name starts.
struct Batch {
  std::shared_ptr<HeldDir> dir;
  std::vector<std::pair<std::string, size_t>> files;
};

// Decides, entry by entry, what a recursive search visits; collects the files to search.
class SearchWalk final : public util::WalkVisitor {
 public:
  SearchWalk(const util::Context& ctx, std::string root, const IgnoreFile& overrides,
             const std::vector<ByteGlob>* typeGlobs, std::atomic<int>& held)
      : ctx_(ctx),
        root_(std::move(root)),
        absRoot_(util::absPath(root_)),
        cwd_(util::currentDir()),
        overrides_(overrides),
        overrideWhitelists_(overrides.empty() ? 0 : countWhitelists(overrides)),
        typeGlobs_(typeGlobs),
        ignores_(absRoot_),
        held_(held) {}

  util::WalkAction visit(const util::WalkEntry& e) override {
    if (ctx_.done()) return util::WalkAction::Stop;
    if (e.depth == 0) {
      if (e.isDir) enter(absRoot_);
      return util::WalkAction::Continue;
    }
    std::string abs = absolute(e.path);
    if (skipped(e, abs)) return util::WalkAction::SkipDir;
    if (e.isDir) {
      // The walk keeps only the innermost folder held: the batches handed over hold their own.
      dirs_.back() = Entered{};
      enter(std::move(abs));
      return util::WalkAction::Continue;
    }
    if (e.isRegular && !util::isProgramSecretPath(abs)) {
      // The folder is held for the workers from its first file on; every file is opened
      // relative to it, so while enough folders are held the walk waits for one to be let go.
      if (!dirs_.back().tried) {
        dirs_.back().tried = true;
        bool full = false;
        dirs_.back().dir = HeldDir::hold(e.dirFd, held_, full);
        while (full) {
          if (!waitForHeld || !waitForHeld()) return util::WalkAction::Stop;
          dirs_.back().dir = HeldDir::hold(e.dirFd, held_, full);
        }
      }
      if (!dirs_.back().dir) return util::WalkAction::Continue;
      FoundFile f{std::string(e.path), dirs_.back().dir, e.path.size() - e.name.size()};
      if (!found(std::move(f))) return util::WalkAction::Stop;
    }
    return util::WalkAction::Continue;
  }

  // An entered folder's ignore files are read once its listing shows which are there.
  void listed(const util::WalkEntry& self, std::span<const std::string_view> names) override {
    ignores_.push(entering_, names, self.selfFd);
  }

  util::WalkAction listFailed(const util::WalkEntry&, int) override {
    ignores_.push(entering_, {});  // nothing of it is visited
    return util::WalkAction::Continue;
  }

  void leave(const util::WalkEntry&) override {
    ignores_.pop();
    dirs_.pop_back();
  }

  // Called with each file to search, in the walk's order; false ends the walk.
  std::function<bool(FoundFile&&)> found;
  // Called while every folder that may be held is held; returns once one was let go, false
  // when the search is to stop.
  std::function<bool()> waitForHeld;

 private:
  void enter(std::string abs) {
    entering_ = std::move(abs);
    dirs_.emplace_back();
  }

  // Plain globs admit files; "!" globs exclude them.
  static size_t countWhitelists(const IgnoreFile& f) { return f.size() - f.whitelistCount(); }

  std::string absolute(std::string_view path) const {
    std::string_view rel = path.substr(std::min(path.size(), root_.size()));
    if (rel.starts_with("/")) rel.remove_prefix(1);
    std::string abs = absRoot_;
    if (abs.back() != '/') abs += '/';
    abs += rel;
    return abs;
  }

  // The path an override glob is matched against: relative to the working folder when inside it.
  std::string_view overrideCandidate(std::string_view path) const {
    if (path.starts_with("./")) path.remove_prefix(2);
    if (path.starts_with(cwd_) && path.size() > cwd_.size() && path[cwd_.size()] == '/') {
      path.remove_prefix(cwd_.size() + 1);
    }
    return path;
  }

  bool skipped(const util::WalkEntry& e, const std::string& abs) {
    // Overrides: a plain glob admits, a "!glob" excludes, the last one that matches decides;
    // with any plain glob present, a file that matches none is left out.
    if (!overrides_.empty()) {
      IgnoreMatch m = overrides_.match(overrideCandidate(e.path), e.isDir);
      if (m == IgnoreMatch::Ignore) return false;  // a plain glob: admitted
      if (m == IgnoreMatch::Whitelist) return true;
      if (overrideWhitelists_ > 0 && !e.isDir) return true;
    }
    bool admitted = false;
    IgnoreMatch ig = ignores_.matched(abs, e.isDir);
    if (ig == IgnoreMatch::Ignore) return true;
    if (ig == IgnoreMatch::Whitelist) admitted = true;
    if (typeGlobs_ != nullptr && !e.isDir) {
      bool any = false;
      for (const auto& g : *typeGlobs_) {
        if (g.matches(e.name)) {
          any = true;
          break;
        }
      }
      if (!any) return true;
      admitted = true;
    }
    return !admitted && e.name.starts_with(".");
  }

  const util::Context& ctx_;
  std::string root_;
  std::string absRoot_;
  std::string cwd_;
  const IgnoreFile& overrides_;
  size_t overrideWhitelists_;
  const std::vector<ByteGlob>* typeGlobs_;
  IgnoreStack ignores_;
  std::string entering_;  // the folder entered last, until it is listed
  // The entered folders, innermost last, each with its descriptor held for the workers.
  struct Entered {
    bool tried = false;
    std::shared_ptr<HeldDir> dir;
  };
  std::vector<Entered> dirs_;
  std::atomic<int>& held_;
};

std::unique_ptr<RE2> compileMatcher(const grepOptions& o) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_log_errors(false);
  opts.set_case_sensitive(!o.caseInsensitive);
  opts.set_max_mem(kRegexMemory);
  // Outside multi-line mode no match may take in a line break, as in a line-by-line search.
  opts.set_never_nl(!o.multiline);
  opts.set_dot_nl(o.multiline);
  std::string pattern = o.fixedString ? RE2::QuoteMeta(o.pattern) : o.pattern;
  auto re = std::make_unique<RE2>("(?m)" + pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

const std::vector<ByteGlob>* typeGlobsFor(const std::string& type) {
  static const auto table = [] {
    std::vector<std::pair<std::string, std::vector<ByteGlob>>> t;
    for (const auto& ft : grepFileTypes()) {
      std::vector<ByteGlob> globs;
      for (const char* g : ft.globs) globs.push_back(*ByteGlob::compile(g));
      t.emplace_back(ft.name, std::move(globs));
    }
    return t;
  }();
  for (const auto& [name, globs] : table) {
    if (name == type) return &globs;
  }
  return nullptr;
}

// The answer, built from the results in order; groups apart are separated by "--" when context
// lines are shown.
class Answer {
 public:
  explicit Answer(const Spec& s) : contextOn_(s.contextOn) {}
  void add(FileResult& r) {
    for (auto& g : r.groups) {
      if (contextOn_ && any_) out_ += "--\n";
      out_ += g;
      any_ = true;
    }
  }
  NativeOutput finish() {
    if (!any_) return NativeOutput{"", true};
    return NativeOutput{std::move(out_), false};
  }

 private:
  bool contextOn_;
  bool any_ = false;
  std::string out_;
};

}  // namespace

const std::vector<std::string>& grepExcludeGlobs() {
  static const std::vector<std::string> globs = {
      ".git", "node_modules", "vendor", "__pycache__", "*.pyc",  ".venv",     "venv",     "dist",    "build",     ".idea",
      ".vscode", ".next",     ".nuxt",  "target",      ".cargo", ".gradle",   "coverage", ".DS_Store", "*.min.js", "*.min.css",
  };
  return globs;
}

const std::vector<FileType>& grepFileTypes() {
  static const std::vector<FileType> types = {
      {"go", {"*.go"}},
      {"py", {"*.py"}},
      {"js", {"*.js", "*.jsx", "*.vue"}},
      {"ts", {"*.ts", "*.tsx"}},
      {"rust", {"*.rs"}},
      {"java", {"*.java", "*.jsp", "*.jspx", "*.properties"}},
      {"c", {"*.[chH]", "*.[chH].in", "*.cats"}},
      {"cpp",
       {"*.[ChH]", "*.[ChH].in", "*.[ch]pp", "*.[ch]pp.in", "*.[ch]xx", "*.[ch]xx.in", "*.cc", "*.cc.in", "*.hh",
        "*.hh.in", "*.inl"}},
      {"ruby", {"*.gemspec", "*.rb", "*.rbw", ".irbrc", "Gemfile", "Rakefile", "config.ru"}},
      {"php", {"*.php", "*.php3", "*.php4", "*.php5", "*.phtml"}},
      {"swift", {"*.swift"}},
      {"kotlin", {"*.kt", "*.kts"}},
      {"scala", {"*.sbt", "*.scala"}},
      {"html", {"*.ejs", "*.htm", "*.html"}},
      {"css", {"*.css", "*.scss"}},
      {"json", {"*.json", "composer.lock"}},
      {"yaml", {"*.yaml", "*.yml"}},
      {"xml", {"*.dtd", "*.rng", "*.sch", "*.xhtml", "*.xjb", "*.xml", "*.xml.dist", "*.xsd", "*.xsl", "*.xslt"}},
      {"md", {"*.markdown", "*.md", "*.mdown", "*.mkdn"}},
      {"sql", {"*.psql", "*.sql"}},
      {"sh",
       {"*.bash",        "*.bashrc",       "*.csh",         "*.cshrc",   "*.ksh",     "*.kshrc",   "*.sh",
        "*.tcsh",        ".bash_login",    ".bash_logout",  ".bash_profile", ".bashrc", ".cshrc", ".kshrc",
        ".login",        ".logout",        ".profile",      ".tcshrc",   ".zlogin",   ".zlogout",  ".zprofile",
        ".zshenv",       ".zshrc",         "*.zsh",         "bash_login", "bash_logout", "bash_profile", "bashrc",
        "profile",       "zlogin",         "zlogout",       "zprofile",  "zshenv",    "zshrc"}},
  };
  return types;
}

bool matchFileType(std::string_view path, std::string_view type) {
  const auto* globs = typeGlobsFor(std::string(type));
  if (globs == nullptr) return false;
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& g : *globs) {
    if (g.matches(name)) return true;
  }
  return false;
}

std::vector<std::string> ripgrepArgs(const grepOptions& o) {
  std::vector<std::string> a;
  if (o.outputMode == "count") {
    a.push_back("-c");
  } else if (o.outputMode == "files") {
    a.push_back("-l");
  } else {
    a.insert(a.end(), {"-n", "-M", "500"});
  }
  if (o.context > 0) {
    a.insert(a.end(), {"-C", std::to_string(o.context)});
  } else {
    if (o.contextBefore > 0) a.insert(a.end(), {"-B", std::to_string(o.contextBefore)});
    if (o.contextAfter > 0) a.insert(a.end(), {"-A", std::to_string(o.contextAfter)});
  }
  if (!o.type.empty()) a.insert(a.end(), {"--type", o.type});
  if (!o.glob.empty()) a.insert(a.end(), {"--glob", o.glob});
  if (o.multiline) a.insert(a.end(), {"--multiline", "--multiline-dotall"});
  if (o.fixedString) a.push_back("-F");
  if (o.caseInsensitive) a.push_back("-i");
  a.insert(a.end(), {"--max-count", std::to_string(o.maxResults), "--no-heading", "--color", "never"});
  for (const auto& g : grepExcludeGlobs()) a.insert(a.end(), {"--glob", "!" + g});
  for (const auto& g : credentialNames()) a.insert(a.end(), {"--glob", "!" + g});
  a.insert(a.end(), {"--", o.pattern, o.path});
  return a;
}

NativeOutput nativeSearch(const util::Context& ctx, const grepOptions& o) {
  NativeOutput failed{"", true};
  if (o.maxResults < 0) return failed;
  auto re = compileMatcher(o);
  if (!re) return failed;
  const std::vector<ByteGlob>* typeGlobs = nullptr;
  if (!o.type.empty()) {
    typeGlobs = typeGlobsFor(o.type);
    if (typeGlobs == nullptr) return failed;
  }
  std::vector<std::string> overrideLines;
  if (!o.glob.empty()) overrideLines.push_back(o.glob);
  for (const auto& g : grepExcludeGlobs()) overrideLines.push_back("!" + g);
  // Last, so no glob of the call admits them again.
  for (const auto& g : credentialNames()) overrideLines.push_back("!" + g);
  auto overrides = IgnoreFile::fromLines("", overrideLines);
  if (!overrides) return failed;

  Spec s;
  s.mode = o.outputMode == "count" ? Mode::Count : o.outputMode == "files" ? Mode::Files : Mode::Content;
  s.maxCount = o.maxResults;
  if (s.mode == Mode::Content) {
    s.before = o.context > 0 ? o.context : std::max<int64_t>(0, o.contextBefore);
    s.after = o.context > 0 ? o.context : std::max<int64_t>(0, o.contextAfter);
  }
  s.contextOn = s.before > 0 || s.after > 0;
  s.multiline = o.multiline;
  s.re = re.get();
  s.literal = requiredLiteral(o);
  for (size_t i = 0; i < s.literal.size(); ++i) {
    if (commonness(static_cast<unsigned char>(s.literal[i])) < commonness(static_cast<unsigned char>(s.literal[s.rare]))) {
      s.rare = i;
    }
  }

  // The search path is the judged place: opened as such (no link, beneath the confinement,
  // never a secret), and the walk's root is opened the same way.
  struct stat st;
  {
    auto probe = util::openPlace(o.path, O_PATH);
    if (!probe) return failed;
    const bool seen = ::fstat(*probe, &st) == 0;
    ::close(*probe);
    if (!seen) return failed;
  }
  std::vector<FileResult> results;
  if (!S_ISDIR(st.st_mode)) {
    results.resize(1);
    ReadBuffer buf;
    if (s.maxCount > 0) searchFile(ctx, o.path, s, buf, results[0], false);
    Answer answer(s);
    answer.add(results[0]);
    return answer.finish();
  }

  // The walk runs on this task and hands the files it finds to a pool of workers, a few of one
  // folder at a time; once the walk is over this task searches too. The output keeps the
  // walk's order: the results of the finished prefix of the batches go into the answer as it
  // grows, and their records are dropped. Once the answer already holds more lines than the
  // tool will show, the rest cannot change it: the workers and the walk stop.
  struct Slot {
    Batch job;
    std::vector<FileResult> results;
    bool done = false;
  };
  std::mutex mu;  // guards everything below
  std::condition_variable more;
  std::condition_variable room;   // the walk waits on it while enough batches are waiting
  bool walkWaits = false;
  std::atomic<int> held{0};       // folders held open for the workers (outlives batches)
  std::deque<Slot> slots;         // the batches not yet in the answer, in the walk's order
  size_t first = 0;               // the number of the batch slots.front() holds
  size_t next = 0;                // the first batch no worker has taken
  size_t last = 0;                // the number of the next batch the walk hands over
  bool walked = false;
  bool stop = false;
  unsigned idle = 0;              // workers waiting on `more`
  size_t answerLines = 0;
  Answer answer(s);
  auto roomForMore = [&] {
    return last - next <= kMaxWaitingBatches / 2 && last - first < kMaxInFlightBatches;
  };
  // With `drain`, returns once no batch is waiting instead of waiting for more.
  auto worker = [&](bool drain) {
    ReadBuffer buf;
    for (;;) {
      Batch job;
      size_t i = 0;
      {
        std::unique_lock lock(mu);
        while (!stop && next >= last && !walked && !drain) {
          ++idle;
          more.wait(lock);
          --idle;
        }
        if (stop || ctx.done() || next >= last) {
          room.notify_all();  // a walk held back must not wait for a worker that has left
          return;
        }
        i = next++;
        job = std::move(slots[i - first].job);
        if (walkWaits && roomForMore()) room.notify_one();
      }
      // The records are built aside and put in place under the lock.
      std::vector<FileResult> results(job.files.size());
      if (s.maxCount > 0) {
        const int dirFd = job.dir ? job.dir->fd() : -1;
        for (size_t k = 0; k < job.files.size(); ++k) {
          searchFile(ctx, job.files[k].first, s, buf, results[k], true, dirFd, job.files[k].second);
        }
      }
      job.dir.reset();  // closes the folder after its last file
      std::lock_guard lock(mu);
      slots[i - first].results = std::move(results);
      slots[i - first].done = true;
      while (!slots.empty() && slots.front().done) {
        for (auto& r : slots.front().results) {
          answerLines += r.lines + (s.contextOn ? r.groups.size() : 0);
          answer.add(r);
        }
        slots.pop_front();
        ++first;
        if (!stop && answerLines > static_cast<size_t>(o.maxResults) + 1) {
          stop = true;
          more.notify_all();
          room.notify_all();
        }
      }
      // A walk waiting for room or for a held folder to be let go looks again.
      if (walkWaits) room.notify_one();
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxSearchThreads);
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, false);
    Batch cur;  // the files of the batch being gathered
    // Hands the gathered batch to the workers; false once they have stopped.
    auto flush = [&] {
      if (cur.files.empty()) return true;
      std::unique_lock lock(mu);
      // Held back while the workers are far behind, so few folders are held open for them and
      // few results wait for an earlier batch.
      if ((last - next >= kMaxWaitingBatches || last - first >= kMaxInFlightBatches) && threads > 1) {
        walkWaits = true;
        room.wait(lock, [&] { return stop || ctx.done() || roomForMore(); });
        walkWaits = false;
      }
      if (threads == 1 && last - first >= kMaxInFlightBatches) {  // no workers: this task searches
        lock.unlock();
        worker(true);
        lock.lock();
      }
      if (stop) return false;
      slots.push_back(Slot{std::move(cur), {}, false});
      ++last;
      // A waiting worker is woken only when the busy ones have more waiting than they can take
      // at once. Waking one for every batch, when the workers outpace the walk (small files,
      // many folders), cost the walk two to six times its own time in wake-ups and lock traffic.
      const size_t busy = threads - 1 - idle;
      if (idle > 0 && last - next > busy) more.notify_one();
      cur = Batch{};
      return true;
    };
    SearchWalk walk(ctx, o.path, *overrides, typeGlobs, held);
    walk.found = [&](FoundFile&& file) {
      if (!cur.files.empty() && (cur.dir != file.dir || cur.files.size() >= kBatchFiles) && !flush()) return false;
      if (cur.files.empty()) cur.dir = std::move(file.dir);
      cur.files.emplace_back(std::move(file.path), file.nameAt);
      return true;
    };
    walk.waitForHeld = [&] {
      if (!flush()) return false;  // the gathered batch holds a folder too
      if (threads == 1) {
        worker(true);
      } else {
        std::unique_lock lock(mu);
        walkWaits = true;
        room.wait(lock, [&] { return stop || ctx.done() || held.load() < HeldDir::kMaxHeld; });
        walkWaits = false;
      }
      return !stop && !ctx.done();
    };
    util::walkTree(o.path, walk, util::WalkOptions{.place = true});
    flush();
    {
      std::lock_guard lock(mu);
      walked = true;
      more.notify_all();
    }
    worker(false);
  }
  return answer.finish();
}

}  // namespace solvaren::tools::search
