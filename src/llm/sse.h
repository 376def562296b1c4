// The gateway's event stream, framed into lines: one reader shared by every streaming path.
// Each line loses its line feed and its trailing blanks, tabs and carriage returns. Lines are
// held in a buffer of 64 KiB that may grow to 1 MiB; a longer line fails with "token too long".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/timeout_reader.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::llm {

inline constexpr size_t kLineBufferInitial = 64 * 1024;
inline constexpr size_t kLineBufferMax = 1024 * 1024;
inline constexpr std::string_view kDataPrefix = "data: ";
inline constexpr std::string_view kDonePayload = "[DONE]";

// The failure of a line longer than the buffer allows. It holds no retryable word.
inline constexpr const char* kTokenTooLong = "token too long";

class LineReader {
 public:
  explicit LineReader(ByteReader& r, size_t initial = kLineBufferInitial, size_t max = kLineBufferMax);

  // The next line (valid until the next call), nullopt at the clean end of the data, or the
  // failure that stopped reading.
  util::Result<std::optional<std::string_view>> next(const util::Context& ctx);

 private:
  ByteReader& r_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the current line
  size_t end_ = 0;    // end of the bytes held
  size_t scan_ = 0;   // where the search for the line feed resumes
  bool eof_ = false;
  std::optional<util::Error> err_;
};

// The payload of a "data: " line, or nullopt for any other line.
inline std::optional<std::string_view> dataPayload(std::string_view line) {
  if (line.starts_with(kDataPrefix)) return line.substr(kDataPrefix.size());
  return std::nullopt;
}

// A ByteReader over text held in memory (tests, benchmarks, recorded streams).
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t piece = 32 * 1024) : data_(std::move(data)), piece_(piece) {}
  util::Result<size_t> Read(const util::Context& ctx, char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
};

}  // namespace solvaren::llm
