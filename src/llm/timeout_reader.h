// The idle-timeout reader: wraps the body of a streamed HTTP response and turns a stall (the
// connection open but no bytes arriving) into the error "stream idle timeout" after a set time,
// closing the body. The owner starts it with a first limit and switches to the next limit with
// SetTimeout once the answer has really begun.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/http.h"

namespace solvaren::llm {

// A body that hands out pieces as they arrive. read() gives a piece, nullopt at the clean end,
// or an error; with idle > 0, waiting longer than idle gives an error with code Timeout and
// leaves the body open. close() may be called from any task and makes a waiting read return.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual util::Result<std::optional<std::string>> read(const util::Context& ctx, util::Duration idle) = 0;
  virtual void close() = 0;
};

// The body of an HTTP response. Read failures lose the request prefix ("Post \"url\": ") so they
// read as the transport's own words ("unexpected EOF", "connection reset by peer").
std::unique_ptr<BodySource> httpBody(std::unique_ptr<util::HttpResponse> resp, std::string url);

// Something the line reader can pull bytes from. Read returns at least one byte, or an error;
// the clean end of the data is an error with code Eof.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual util::Result<size_t> Read(const util::Context& ctx, char* buf, size_t n) = 0;
};

// True for the error a timed-out Read returns ("stream idle timeout").
bool isStreamIdleTimeout(const util::Error& e);
// That error, for a reader that finds the time to wait already spent.
util::Error streamIdleTimeout();

class IdleTimeoutReader : public ByteReader {
 public:
  // timeout <= 0 means no limit.
  IdleTimeoutReader(std::unique_ptr<BodySource> r, util::Duration timeout);
  ~IdleTimeoutReader() override;
  IdleTimeoutReader(const IdleTimeoutReader&) = delete;
  IdleTimeoutReader& operator=(const IdleTimeoutReader&) = delete;

  // At least one byte when any is or becomes available within the limit, at most n; the rest
  // stays for the next call. Bytes that arrived before the body's final error come first.
  util::Result<size_t> Read(const util::Context& ctx, char* buf, size_t n) override;
  // True when the next Read can return bytes already received without waiting.
  bool Buffered() const;
  // Takes effect from the next Read.
  void SetTimeout(util::Duration d);
  util::Duration timeout() const;
  // Marks the reader closed and closes the body. Safe to call more than once.
  util::Status Close();

 private:
  std::unique_ptr<BodySource> r;
  mutable std::mutex mu;
  util::Duration timeout_;
  std::string buf;
  size_t bufPos = 0;
  std::optional<util::Error> readErr;
  bool closed = false;
};

}  // namespace solvaren::llm
