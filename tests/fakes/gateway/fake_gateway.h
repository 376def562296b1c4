// A loopback stand-in for the vendor's chat gateway: a real HTTP server on 127.0.0.1 that
// speaks the gateway's paths (/api/... and /zq/...), checks the request headers, records every
// request, and answers from a script (see README.md for the script format). Used in-process by
// tests and as the standalone program `fake-gateway --port N --script FILE`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::fakes {

// One recorded request.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // at most the recorded-body limit (setRecordedBodyLimit)
  size_t bodySize = 0;    // the whole body's size
  int status = 0;  // what the fake answered

  std::string header(std::string_view name) const;
  // The body read as JSON (null when it is not JSON).
  util::Json json() const;
};

// A script: scripted answers taken in order by the requests they fit, an optional answer for
// when they are used up, and an optional key every request must carry.
struct GatewayScript {
  std::string apiKey;             // "api_key": when set, another X-API-Key gets 401
  std::vector<util::Json> responses;
  std::optional<util::Json> defaultResponse;
};

// Reads a script (see README.md); an error names what is wrong.
util::Result<GatewayScript> parseGatewayScript(std::string_view text);

// The SSE body a response's events make, with the pauses and the drop marked apart. Exposed so
// tests and benchmarks can replay the same bytes without a server.
struct ScriptStep {
  enum Kind { Write, Sleep, Drop, Hang } kind = Write;
  std::string bytes;  // Write
  int sleepMs = 0;    // Sleep
};
util::Result<std::vector<ScriptStep>> renderEvents(const util::Json& response);

class FakeGateway {
 public:
  explicit FakeGateway(GatewayScript script = {});
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port); false when it cannot.
  bool start(int port = 0);
  // Ends every pause of a running answer, stops listening and joins the server.
  void stop();

  int port() const { return port_; }
  std::string origin() const;   // "http://127.0.0.1:P"
  std::string baseURL() const;  // "http://127.0.0.1:P/api", the configured endpoint form

  // Replaces the script (answers not yet used are dropped) or appends answers to it.
  void setScript(GatewayScript script);
  void push(util::Json response);
  // Replaces the script with one that gives every request the same answer.
  void answerEveryRequest(util::Json response);

  // Enforces a model's context window as a real gateway does, counting a request's tokens as its
  // body's size / 4: a chat request above `tokens` is refused with status 400 and the body
  //   {"error":{"message":"context length exceeded: requested N tokens",
  //             "type":"invalid_request_error","code":"context_length_exceeded"}}
  // and every streamed answer's usage event reports that count as its input tokens. 0: off.
  void enforceWindow(int64_t tokens);
  // Asked for the answer of a chat request that no unused scripted response fits, before the
  // default; no answer (nullopt) falls through to the default.
  using Responder = std::function<std::optional<util::Json>(const RecordedRequest&)>;
  void setResponder(Responder responder);
  // Recorded bodies keep at most `bytes` bytes (a long session's requests add up).
  void setRecordedBodyLimit(size_t bytes);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();

  // Where recorded requests are also appended as JSON lines (standalone program).
  void setRecordFile(std::string path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace solvaren::fakes
