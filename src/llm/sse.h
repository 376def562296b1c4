// The gateway's event stream, read as the server-sent-events standard defines it: one reader
// shared by every streaming path and every dialect.
//
// Lines end with a line feed, a carriage return, or the two together; a byte-order mark at the
// very start is dropped; each line loses its trailing blanks and tabs (the payloads are JSON, in
// which they mean nothing). Lines are held in a buffer of 64 KiB that may grow to 1 MiB; a
// longer line fails with "token too long".
//
// Lines make events: "field: value" or "field:value" (one blank after the colon is dropped), a
// line without a colon is a field with an empty value, a line beginning with a colon is a
// comment. "data" lines add to the event's data (several joined with line feeds), "event" names
// it, "id" and "retry" and unknown fields are passed over. A blank line dispatches the event,
// when it has data. At the clean end of the body an event still waiting for its blank line is
// dispatched too (its data came whole); after a failed read it is dropped. The end marker
// "data: [DONE]" as an event's first data line is dispatched at once: a gateway that sends it
// without the blank line and keeps the connection open does not leave the answer waiting.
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
// The data of the event that ends the answer.
inline constexpr std::string_view kDonePayload = "[DONE]";

// The failure of a line longer than the buffer allows. It holds no retryable word.
inline constexpr const char* kTokenTooLong = "token too long";

class LineReader {
 public:
  explicit LineReader(ByteReader& r, size_t initial = kLineBufferInitial, size_t max = kLineBufferMax);

  // The next line (valid until the next call), nullopt at the clean end of the data, or the
  // failure that stopped reading. A last line without an ending still counts at the clean end;
  // one a failure cut short is dropped.
  util::Result<std::optional<std::string_view>> next(const util::Context& ctx);

 private:
  // The index of the first CR or LF in [scan_, end_), or npos.
  size_t findEnd();
  void makeRoom();

  ByteReader& r_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the current line
  size_t end_ = 0;    // end of the bytes held
  size_t scan_ = 0;   // where the search for the line's end resumes
  // Where the next LF and the next CR are, so that the bytes held are searched for each once
  // (a stream without CR is searched for it once per read, not once per line).
  struct NextByte {
    size_t at = std::string::npos;  // the next one at or after the last search's start; npos: none in [from, end)
    size_t from = 0;
    // The first c at or after scan in buf[.., end), or npos.
    size_t find(const std::string& buf, size_t scan, size_t end, char c);
    // The bytes held moved `by` towards the start of the buffer.
    void moved(size_t by);
  };
  NextByte lf_, cr_;
  bool skipLF_ = false;   // the last line ended with CR: an LF right after it belongs to it
  bool bomDone_ = false;  // the start of the data has been checked for a byte-order mark
  bool eof_ = false;
  std::optional<util::Error> err_;
};

// One dispatched event. Views valid until the next line is given to the framer.
struct SseEvent {
  std::string_view name;  // the "event" field; empty when the stream named none
  std::string_view data;  // the "data" lines joined with line feeds
};

// Turns lines into events (see the top of this file).
class EventFramer {
 public:
  // Takes one line (without its ending); the event it dispatches, if any.
  std::optional<SseEvent> line(std::string_view line);
  // At the clean end of the data: the event still waiting for its blank line, if any.
  std::optional<SseEvent> end();

 private:
  std::optional<SseEvent> dispatch();

  std::string data_, name_;
  bool hasData_ = false;
  bool handedOut_ = false;  // data_ and name_ are the event the last dispatch handed out
};

// Lines and their events from one body: what every streaming path reads.
class EventStream {
 public:
  explicit EventStream(ByteReader& r, size_t initial = kLineBufferInitial, size_t max = kLineBufferMax)
      : lines_(r, initial, max) {}

  struct Step {
    std::string_view line;         // the line read (empty for the end of the body)
    std::optional<SseEvent> event;  // the event it completes
  };
  // The next line with the event it completes; at the clean end of the body one last step
  // without a line carries the event still pending, then nullopt. A failure is returned as the
  // line reader gives it.
  util::Result<std::optional<Step>> next(const util::Context& ctx);

 private:
  LineReader lines_;
  EventFramer framer_;
  bool ended_ = false;
};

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
