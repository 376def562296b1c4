#include "llm/sse.h"

#include <cstring>

namespace solvaren::llm {

namespace {
std::string_view trimLineEnd(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) --n;
  return s.substr(0, n);
}
}  // namespace

LineReader::LineReader(ByteReader& r, size_t initial, size_t max) : r_(r), max_(max) {
  buf_.resize(std::min(initial, max));
}

util::Result<std::optional<std::string_view>> LineReader::next(const util::Context& ctx) {
  for (;;) {
    if (scan_ < end_) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
      if (nl) {
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        std::string_view line(buf_.data() + start_, pos - start_);
        start_ = scan_ = pos + 1;
        return std::optional<std::string_view>(trimLineEnd(line));
      }
      scan_ = end_;
    }
    if (eof_ || err_) {
      if (start_ < end_) {
        // A last line without a line feed still counts.
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return std::optional<std::string_view>(trimLineEnd(line));
      }
      if (err_) return util::fail(*err_);
      return std::optional<std::string_view>();
    }
    // Make room: move the partial line to the front, grow when it fills the buffer.
    if (end_ == buf_.size()) {
      size_t held = end_ - start_;
      if (held >= max_) {
        err_ = util::Error(kTokenTooLong);
        start_ = scan_ = end_;
        return util::fail(*err_);
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, held);
        start_ = 0;
        end_ = scan_ = held;
      }
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_));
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

util::Result<size_t> StringReader::Read(const util::Context& ctx, char* buf, size_t n) {
  if (ctx.done()) return util::fail(*ctx.err());
  if (pos_ >= data_.size()) return util::fail("EOF", util::ErrorCode::Eof);
  size_t k = std::min({n, piece_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace solvaren::llm
