// Pieces shared by the gateway client's request paths (not part of the package's interface).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "llm/timeout_reader.h"
#include "util/channel.h"
#include "util/http.h"

namespace solvaren::llm::detail {

// A POST of a JSON body with the gateway's headers; streamed requests also ask for events.
util::HttpRequest gatewayRequest(const std::string& url, const std::string& apiKey, std::string body, bool stream);

// Sends a gateway request and judges the statuses every plain and tool path treats alike: a
// transport failure reads "cloud request failed: ..." (the context's own error once it has
// ended), 426 the update notice, 401 the invalid-key text, the connection closed in each case.
// Any other status is the caller's to judge.
util::Result<std::unique_ptr<util::HttpResponse>> openGateway(const util::Context& ctx, const std::string& url,
                                                              const std::string& apiKey, std::string body,
                                                              bool stream);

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

// The whole body of a failed answer (what could be read of it).
std::string readErrorBody(const util::Context& ctx, util::HttpResponse& resp);

// Reads a streamed tool turn line by line up to "[DONE]" or the end of the body, handing each
// event's data (with its whole line) to onData; the first failure onData returns ends the turn.
// The first non-blank line switches the reader to the idle limit `next`. A plain JSON line with
// error.message ends with "gateway: <message>", a silent body with the stalled error naming
// model, an ended context with its own error.
using EventDataHandler = std::function<util::Status(std::string_view data, std::string_view line)>;
util::Status readToolTurnLines(const util::Context& ctx, IdleTimeoutReader& reader, util::Duration next,
                               std::string_view model, const EventDataHandler& onData);

}  // namespace solvaren::llm::detail
