// What ChatStream makes of a decoder's events: each one as a StreamEvent on the caller's channel
// as it comes ("content", "reasoning", "usage" and "cache_info", "stop_reason", "error", "done";
// tool calls are not reported). A send that fails (the caller's context ended) stops the reading.
#pragma once

#include <string_view>

#include "llm/client.h"
#include "llm/cloud_internal.h"
#include "llm/dialect/dialect.h"

namespace solvaren::llm {

class PlainStream : public dialect::EventSink, public detail::EventLines {
 public:
  PlainStream(dialect::Decoder& decoder, util::ChannelPtr<StreamEvent> ch, const util::Context& ctx);

  // The line loop's side: payloads through the decoder; the end marker gives "done", a gateway
  // error line an "error" event "<type>: <message>".
  bool data(std::string_view payload, std::string_view line) override;
  void done() override;
  void gatewayError(std::string_view type, std::string_view message, std::string_view code) override;
  // Reports a failure of the stream as an "error" event.
  void fail(util::Error e);

  void on(const dialect::Event& e) override;

 private:
  void send(StreamEvent e);

  dialect::Decoder& decoder_;
  util::ChannelPtr<StreamEvent> ch_;
  const util::Context& ctx_;
  bool stopped_ = false;
};

}  // namespace solvaren::llm
