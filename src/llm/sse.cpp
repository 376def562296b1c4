/*
 * Cuts the bytes pulled from a ByteReader into lines and gathers the lines into events.
 * EventStream::next drives both steps: LineReader gives one line, and EventFramer takes it and may
 * complete an event. Both hand out views into their own storage, so a step must be used or copied
 * before the next call. Complete lines already held come out before a read failure is reported.
 */
#include "llm/sse.h"

#include <cstring>

namespace solvaren::llm {

namespace {

constexpr size_t kNone = std::string::npos;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A line of blanks and tabs alone becomes empty here, so it ends an event as a blank line does.
std::string_view trimLineEnd(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}

}  // namespace

LineReader::LineReader(ByteReader& r, size_t initial, size_t max) : r_(r), max_(max) {
  buf_.resize(std::min(initial, max));
}

// A hit at or after scan is reused, and a miss moves from up to end. With 100 bytes held and no c
// among them, a read of 50 more leaves only bytes 100 to 149 to search.
size_t LineReader::NextByte::find(const std::string& buf, size_t scan, size_t end, char c) {
  if (at != kNone && at >= scan) return at;
  const size_t start = std::max(scan, from);
  at = kNone;
  if (start < end)
    if (const void* p = std::memchr(buf.data() + start, c, end - start))
      at = static_cast<size_t>(static_cast<const char*>(p) - buf.data());
  if (at == kNone) from = end;
  return at;
}

void LineReader::NextByte::moved(size_t by) {
  if (at != kNone) at = at >= by ? at - by : kNone;  // one before the bytes kept is no longer held
  from = from > by ? from - by : 0;
}

size_t LineReader::findEnd() {
  const size_t lf = lf_.find(buf_, scan_, end_, '\n');
  const size_t cr = cr_.find(buf_, scan_, end_, '\r');
  const size_t e = std::min(lf, cr);
  if (e == kNone) scan_ = end_;  // neither ending in what is held
  return e;
}

// Moves the unfinished line to the front, with the positions stored for it, and grows the buffer
// only if that freed nothing. Lines handed out earlier are invalid afterwards.
void LineReader::makeRoom() {
  size_t held = end_ - start_;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, held);
    scan_ -= start_;
    lf_.moved(start_);
    cr_.moved(start_);
    start_ = 0;
    end_ = held;
  }
  if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_));
}

util::Result<std::optional<std::string_view>> LineReader::next(const util::Context& ctx) {
  for (;;) {
    if (!bomDone_) {
      // Only the very start of the data is checked; a part of the mark waits for the rest.
      size_t held = end_ - start_;
      size_t k = std::min(held, kByteOrderMark.size());
      // With nothing held k is 0 and the comparison finds no difference, so an empty start waits
      // too, until eof_ or err_ shows that no more bytes will come.
      if (std::memcmp(buf_.data() + start_, kByteOrderMark.data(), k) != 0 || eof_ || err_) {
        bomDone_ = true;
      } else if (held >= kByteOrderMark.size()) {
        start_ = scan_ = start_ + kByteOrderMark.size();
        bomDone_ = true;
      }
    }
    if (bomDone_) {
      // The line before was returned at its CR without waiting for the next byte, so the LF may
      // come only with a later read; until then the flag stays set.
      if (skipLF_ && start_ < end_) {
        skipLF_ = false;
        if (buf_[start_] == '\n') start_ = scan_ = start_ + 1;
      }
      if (!skipLF_) {
        size_t e = findEnd();
        if (e != kNone) {
          std::string_view line(buf_.data() + start_, e - start_);
          skipLF_ = buf_[e] == '\r';
          start_ = scan_ = e + 1;
          return std::optional<std::string_view>(trimLineEnd(line));
        }
      }
    }
    if (err_) {
      // A line the failure cut short is no line.
      start_ = scan_ = end_;
      return util::fail(*err_);
    }
    if (eof_) {
      if (start_ < end_) {
        // A last line without an ending still counts.
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return std::optional<std::string_view>(trimLineEnd(line));
      }
      return std::optional<std::string_view>();
    }
    if (end_ == buf_.size()) {
      if (end_ - start_ >= max_) {
        // Kept in err_, so later calls fail too instead of reading on from the middle of the line.
        err_ = util::Error(kTokenTooLong);
        start_ = scan_ = end_;
        return util::fail(*err_);
      }
      makeRoom();
    }
    auto n = r_.Read(ctx, buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      if (n.error().code == util::ErrorCode::Eof) eof_ = true;
      else err_ = n.error();
      continue;
    }
    end_ += *n;
  }
}

std::optional<SseEvent> EventFramer::line(std::string_view l) {
  if (handedOut_) {
    // The event handed out last is done with.
    data_.clear();
    name_.clear();
    handedOut_ = false;
  }
  if (l.empty()) return dispatch();
  if (l.front() == ':') return std::nullopt;  // a comment
  size_t colon = l.find(':');
  std::string_view field = colon == std::string_view::npos ? l : l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // hasData_ and not the length of data_ decides, so an empty first data line still counts and
    // the next one is joined with a line feed.
    if (hasData_) data_ += '\n';
    const bool first = !hasData_;
    data_ += value;
    hasData_ = true;
    if (first && value == kDonePayload) return dispatch();
  } else if (field == "event") {
    name_.assign(value);
  }
  return std::nullopt;
}

std::optional<SseEvent> EventFramer::end() {
  // dispatch() would clear name_, which the event handed out last still points into.
  if (handedOut_) return std::nullopt;
  return dispatch();
}

std::optional<SseEvent> EventFramer::dispatch() {
  if (!hasData_) {
    name_.clear();
    return std::nullopt;
  }
  // Handed out in place; the next line clears it.
  hasData_ = false;
  handedOut_ = true;
  return SseEvent{name_, data_};
}

util::Result<std::optional<EventStream::Step>> EventStream::next(const util::Context& ctx) {
  if (ended_) return std::optional<Step>();
  auto got = lines_.next(ctx);
  if (!got) return util::fail(got.error());
  if (!*got) {
    ended_ = true;
    if (auto ev = framer_.end()) return std::optional<Step>(Step{{}, ev});
    return std::optional<Step>();
  }
  std::string_view line = **got;
  return std::optional<Step>(Step{line, framer_.line(line)});
}

util::Result<size_t> StringReader::Read(const util::Context& ctx, char* buf, size_t n) {
  if (ctx.done()) return util::fail(*ctx.err());
  if (pos_ >= data_.size()) return util::fail("EOF", util::ErrorCode::Eof);
  // With 10 bytes of data, piece_ 4 and a larger n, the reads give 4, 4 and 2 bytes, then Eof.
  size_t k = std::min({n, piece_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace solvaren::llm
