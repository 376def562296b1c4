// What ChatStream makes of a decoder's events: each one as a StreamEvent on the caller's channel
// as it comes ("content", "reasoning", "usage" and "cache_info", "stop_reason", "error", "done";
// tool calls are not reported). A send that fails (the caller's context ended) stops the reading.
//
// The counts are the tool turn's (dialect::Tally): a "usage" event carries the answer's input and
// output counts so far; a "stop_reason" event the output count, and when its own chunk gave none
// (a chat stream sends its usage in a chunk of its own after the finish reason) it waits for the
// answer's end to carry the count that came by then. At the end a "usage" event follows when the
// counts sent so far fall short of the answer's. A body that ends before the answer's own end and
// before "[DONE]" gives the "error" event "stream cut off: ..." (unless an error came before).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "llm/cloud_internal.h"
#include "llm/dialect/dialect.h"

namespace solvaren::llm {

class PlainStream : public dialect::EventSink, public detail::EventLines {
 public:
  PlainStream(dialect::Decoder& decoder, util::ChannelPtr<StreamEvent> ch, const util::Context& ctx,
              std::string model);

  // The line loop's side: payloads through the decoder; the end marker gives "done", a gateway
  // error line an "error" event "<type>: <message>", a body cut off an "error" event.
  bool data(std::string_view payload) override;
  uint64_t progress() const override { return decoder_.progress(); }
  void done() override;
  void gatewayError(std::string_view type, std::string_view message, std::string_view code) override;
  void bodyEnded() override;
  // Reports a failure of the stream as an "error" event.
  void fail(util::Error e);

  void on(const dialect::Event& e) override;

 private:
  void send(StreamEvent e);
  void sendUsage();
  // The answer's end: the stop reason held back and the counts not yet sent.
  void end();

  dialect::Decoder& decoder_;
  util::ChannelPtr<StreamEvent> ch_;
  const util::Context& ctx_;
  const std::string model_;
  bool stopped_ = false;
  bool failed_ = false;  // an "error" event was sent: a body cut off after it adds none
  dialect::Tally tally_;
  int sentIn_ = 0, sentOut_ = 0;    // the counts the events sent so far carried
  std::optional<std::string> heldStop_;  // a stop reason waiting for the answer's output count
};

}  // namespace solvaren::llm
