/*
 * Serves a streamed body to the line reader in portions of the size it asks for and reports a
 * stall as an error of its own. Read first hands out what is left of the last piece, then any
 * stored failure, and only then waits on the body. The mutex guards the leftover bytes, the limit
 * and the end states, but is released during the wait so that Close and SetTimeout can run
 * meanwhile.
 */
#include "llm/timeout_reader.h"

#include <cstring>

namespace solvaren::llm {

namespace {

constexpr const char* kIdleTimeoutText = "stream idle timeout";

class HttpBody : public BodySource {
 public:
  HttpBody(std::unique_ptr<util::HttpResponse> resp, std::string url)
      : resp_(std::move(resp)), prefix_("Post \"" + std::move(url) + "\": ") {}
  util::Result<std::optional<std::string>> read(const util::Context& ctx, util::Duration idle) override {
    auto r = resp_->read(ctx, idle);
    // Only the message is shortened; the code stays, since callers tell a timeout or the end of
    // the data by it.
    if (!r && r.error().message.starts_with(prefix_)) {
      return util::fail(util::Error(r.error().message.substr(prefix_.size()), r.error().code));
    }
    return r;
  }
  void close() override { resp_->close(); }

 private:
  std::unique_ptr<util::HttpResponse> resp_;
  std::string prefix_;
};

}  // namespace

std::unique_ptr<BodySource> httpBody(std::unique_ptr<util::HttpResponse> resp, std::string url) {
  return std::make_unique<HttpBody>(std::move(resp), std::move(url));
}

bool isStreamIdleTimeout(const util::Error& e) {
  // The code alone is not enough: a timeout with any other text is not a stalled stream.
  return e.code == util::ErrorCode::Timeout && e.message == kIdleTimeoutText;
}

util::Error streamIdleTimeout() { return util::Error(kIdleTimeoutText, util::ErrorCode::Timeout); }

IdleTimeoutReader::IdleTimeoutReader(std::unique_ptr<BodySource> src, util::Duration timeout)
    : r(std::move(src)), timeout_(timeout) {}

IdleTimeoutReader::~IdleTimeoutReader() {
  util::ignoreResult(Close(), "the reader goes either way; whoever needed the body has read it or failed");
}

util::Result<size_t> IdleTimeoutReader::Read(const util::Context& ctx, char* out, size_t n) {
  util::Duration limit;
  {
    std::lock_guard lk(mu);
    // Checked before readErr and closed, so bytes already received are still handed out after a
    // failure or a Close.
    if (bufPos < buf.size()) {
      size_t k = std::min(n, buf.size() - bufPos);
      std::memcpy(out, buf.data() + bufPos, k);
      bufPos += k;
      return k;
    }
    if (readErr) return util::fail(*readErr);
    if (closed) return util::fail("read on closed stream");
    limit = timeout_;
  }
  // The body's own transfer task runs ahead of us, so waiting here is the only blocking point;
  // the lock is not held while waiting.
  for (;;) {
    auto piece = r->read(ctx, limit > util::Duration::zero() ? limit : util::Duration::zero());
    std::unique_lock lk(mu);
    if (!piece) {
      // Counts as a stall only when a limit was set and the context is still running; otherwise
      // the body's own error is stored and returned.
      if (piece.error().code == util::ErrorCode::Timeout && limit > util::Duration::zero() && !ctx.done()) {
        closed = true;
        // The lock is released first, so the other methods are not held up while the body closes.
        lk.unlock();
        r->close();
        return util::fail(streamIdleTimeout());
      }
      readErr = piece.error();
      return util::fail(*readErr);
    }
    if (!*piece) {
      readErr = util::Error("EOF", util::ErrorCode::Eof);
      return util::fail(*readErr);
    }
    std::string& data = **piece;
    // Read promises at least one byte, so an empty piece is passed over and the wait begins again
    // with the same limit.
    if (data.empty()) continue;
    size_t k = std::min(n, data.size());
    std::memcpy(out, data.data(), k);
    // The rest stays in the piece itself (taken over, not copied) for the next reads.
    if (k < data.size()) {
      // For a piece of 10 bytes and n = 4, bufPos becomes 4 and the next Read starts at the fifth
      // byte.
      buf = std::move(data);
      bufPos = k;
    } else {
      buf.clear();
      bufPos = 0;
    }
    return k;
  }
}

bool IdleTimeoutReader::Buffered() const {
  std::lock_guard lk(mu);
  return bufPos < buf.size();
}

// A Read already waiting keeps the limit it copied at its start.
void IdleTimeoutReader::SetTimeout(util::Duration d) {
  std::lock_guard lk(mu);
  timeout_ = d;
}

util::Duration IdleTimeoutReader::timeout() const {
  std::lock_guard lk(mu);
  return timeout_;
}

util::Status IdleTimeoutReader::Close() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  // Called without the lock; closing the body is what makes a Read waiting in another task return.
  if (r) r->close();
  return util::ok();
}

}  // namespace solvaren::llm
