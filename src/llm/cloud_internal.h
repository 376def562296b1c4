// Pieces shared by the gateway client's request paths (not part of the package's interface).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "llm/cloud_client.h"
#include "llm/timeout_reader.h"
#include "util/channel.h"
#include "util/http.h"

namespace solvaren::llm::detail {

// A POST of a JSON body with the gateway's headers; streamed requests also ask for events.
util::HttpRequest gatewayRequest(const std::string& url, const std::string& apiKey, std::string body, bool stream);

// What a gateway request asks for and how long it waits for it. A streamed answer's headers are
// the first of its data, due within the first idle limit: past it the request fails as "stream
// stalled: no data for <limit> (model=<model>)". A plain answer has `limit` for the whole
// exchange: past it "<requestFailed>: no answer within <limit> (model=<model>)". 0: no limit.
struct AnswerWait {
  bool stream = false;
  util::Duration limit{};
  std::string_view model;
};

// Sends a gateway request and judges the statuses every request path treats alike: a transport
// failure reads "<requestFailed>: ..." (the context's own error once it has ended), an answer not
// come within `wait` as AnswerWait says, 426 the update notice (unless updateNotice is false: the
// thinking dialect's turn treats it as any other status), 401 the invalid-key text, the
// connection closed in each case. Any other status is the caller's to judge.
util::Result<std::unique_ptr<util::HttpResponse>> openGateway(const util::Context& ctx, const std::string& url,
                                                              const std::string& apiKey, std::string body,
                                                              const AnswerWait& wait,
                                                              std::string_view requestFailed = "cloud request failed",
                                                              bool updateNotice = true);

// "cloud error (200): not <asked> (Content-Type: <contentType>): <line>" ("no Content-Type" when
// the answer gave none; the line cut after 160 bytes): an answer of status 200 whose body is not
// what was asked for (a proxy's page, say), quoted by its first line that is not blank.
util::Error notTheAnswerAsked(std::string_view asked, std::string_view contentType, std::string_view line);

// "<requestFailed>: no answer within <limit> (model=<model>)": a plain answer past its limit.
util::Error noAnswerError(std::string_view requestFailed, util::Duration limit, std::string_view model);

// "invalid API key. Get a new one at <site>"
std::string invalidKeyText();

// "stream stalled: no data for <limit> (model=<model>)"
util::Error stalledError(util::Duration limit, std::string_view model);

// Sends one text piece to the caller's channel, waiting for room; the context's error when the
// context ends first. A null channel discards the text.
util::Status sendText(const util::Context& ctx, const std::shared_ptr<util::Channel<std::string>>& out,
                      std::string text);

// The error to return once ctx has ended: the context's own.
inline util::Error contextError(const util::Context& ctx) {
  auto e = ctx.err();
  return e ? *e : util::Error("context canceled", util::ErrorCode::Canceled);
}

// How much of a failed answer's body an error quotes; what lies beyond is never read.
inline constexpr size_t kErrorBodyQuoteBytes = 4096;
// The largest answer a plain (not streamed) chat reads.
inline constexpr size_t kChatAnswerBytes = 8u << 20;
// The most bytes of event lines one streamed answer may take (text, reasoning and tool calls with
// the stream's own framing: a long answer takes a few mebibytes). Past it the reading stops with
// "the answer of model <model> is longer than the 33554432 bytes an answer may have".
inline constexpr size_t kStreamAnswerBytes = 32u << 20;

// The start of a failed answer's body (what could be read of it): at most kErrorBodyQuoteBytes,
// cut at a character boundary and followed by "[... cut]" when there was more. The body is read
// for at most `limit` (when above 0), however it comes, and taken as far as it came by then. The
// transfer is closed after it.
std::string readErrorBody(const util::Context& ctx, util::HttpResponse& resp, util::Duration limit);

// What the line loop hands its owner.
class EventLines {
 public:
  virtual ~EventLines() = default;
  // An event with data: the data (its lines joined with line feeds). False ends the reading.
  virtual bool data(std::string_view payload) = 0;
  // How many payloads so far carried part of the answer (dialect::Decoder::progress): one that
  // leaves it as it was keeps the answer's next data due.
  virtual uint64_t progress() const = 0;
  // The reader has used up the bytes received and is about to wait for more: a good moment to
  // hand on what the lines so far produced.
  virtual void flush() {}
  // The end marker "[DONE]"; the reading ends.
  virtual void done() {}
  // A plain JSON line whose error has a message; the reading ends. `code`: the error's code, else
  // its type (what says what kind of failure it is).
  virtual void gatewayError(std::string_view type, std::string_view message, std::string_view code) = 0;
  // The body ended cleanly before "[DONE]" (and before any of the above ended the reading).
  virtual void bodyEnded() {}
};

// An event's data as the data lines that carried it ("data: " before each), for the wire log.
std::string eventAsDataLines(std::string_view data);

// "stream cut off: the gateway closed the answer before its end (model=<model>)": a body that
// ended before the answer's end, tried again as a dropped connection is.
util::Error cutOffError(std::string_view model);

// The one event loop of the streaming paths: reads the event stream (sse.h) up to the event
// "[DONE]", the end of the body, a gateway error line (a line that is no field but a JSON object
// with an error message) or the owner's stop. The first non-blank line switches the reader to the
// idle limit `next`; it must be a line of an event stream (a comment or a data, event, id or
// retry field) or the gateway's error line, else the body is no event stream and the reading
// fails with "cloud error (200): not an event stream (Content-Type: <contentType>): <the line>"
// ("no Content-Type" when the answer gave none; the line cut after 160 bytes), which is not
// tried again. Fails with the context's own error once the context has ended, with "stream
// stalled: no data for <limit> (model=<model>)" when no part of the answer comes within the limit
// in force, or within `keepAlive` while the body carries only what is no part of the answer
// (comments, blank lines, keep-alive events the owner's progress does not count: each of them
// keeps the answer waited for, up to `keepAlive` after its last part), with the bound's
// error once the lines pass kStreamAnswerBytes (nothing more is read), and with any other read
// failure as it is.
util::Status readEventLines(const util::Context& ctx, IdleTimeoutReader& reader, util::Duration next,
                            util::Duration keepAlive, std::string_view model, std::string_view contentType, EventLines& owner);

}  // namespace solvaren::llm::detail

namespace solvaren::llm {

// A reader task of ChatStream.
struct CloudClient::StreamTask {
  std::function<void()> cancel;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

}  // namespace solvaren::llm
