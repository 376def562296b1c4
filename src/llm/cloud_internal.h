// Pieces shared by the gateway client's request paths (not part of the package's interface).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "util/channel.h"
#include "util/http.h"

namespace solvaren::llm::detail {

// A POST of a JSON body with the gateway's headers; streamed requests also ask for events.
util::HttpRequest gatewayRequest(const std::string& url, const std::string& apiKey, std::string body, bool stream);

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

}  // namespace solvaren::llm::detail
