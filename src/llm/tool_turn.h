// The streamed tool turn of the gateway client (ChatWithTools): how a turn is sent, read and
// retried for the model's dialect, and what one attempt makes of the dialect decoder's events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "llm/client.h"
#include "llm/dialect/dialect.h"
#include "llm/zq_normalize.h"
#include "util/channel.h"
#include "util/context.h"

namespace solvaren::llm {

struct TurnProfile {
  const dialect::Dialect* dialect = nullptr;
  // The thinking dialect's own turn: its error words ("zqcode"), 426 treated as any status, its
  // log tag "[cloud/zqcode]", and an answer with reasoning alone counted as not empty.
  bool thinking = false;
  bool filter = false;     // the shown text passes the stream filter (textual tool-call markup hidden)
  bool normalize = false;  // textual tool calls are taken from the final text
  bool wire = false;       // the request and the raw event lines go to the wire log
  util::Duration firstIdle{};
  util::Duration nextIdle{};
};

// What one attempt makes of a decoder's events: the answer, and its text shown on the caller's
// channel as it arrives (each send waits for room or for ctx to end; a null channel discards).
// Text is gathered until flush(): the reader flushes whenever it is about to wait for more bytes,
// so every piece the connection delivered reaches the channel as one send, in order.
// The first error ends the attempt: later events change nothing.
//
// `shownBefore` (optional, shared by the attempts of one turn) holds what earlier attempts already
// showed: text of this attempt that repeats it is not shown again, only what goes beyond it; an
// attempt whose text departs from it is shown whole, as a paragraph of its own. The attempt
// leaves there what the caller has seen of the turn's answer.
class TurnAssembler : public dialect::EventSink {
 public:
  TurnAssembler(const dialect::Dialect& d, bool filter, const util::Context& ctx,
                std::shared_ptr<util::Channel<std::string>> out, std::string model,
                std::string* shownBefore = nullptr);

  void on(const dialect::Event& e) override;
  // Ends the attempt with this failure unless one came first.
  void fail(util::Error e);
  bool ok() const { return !failure_; }
  // Sends the text gathered since the last flush, if any.
  void flush();
  // At the end of the attempt, normal or failed: sends what is gathered, so the text that came
  // before a failure is shown, not lost, and at the normal end what the filter still holds outside
  // a tool-call block (after a failure that may be the start of a call: it is left unshown).
  void release();
  // At the normal end of the stream: the decoder's last events and what the filter still holds;
  // the answer, or the attempt's failure.
  util::Result<ToolResponse> finish(dialect::Decoder& decoder);

 private:
  void show(std::string_view text);
  // Passes the text gathered for the filter through it, onto what is to be sent.
  void filterGathered();
  void count(const dialect::Usage& u);

  const dialect::Dialect& dialect_;
  const bool filter_;
  const util::Context& ctx_;
  std::shared_ptr<util::Channel<std::string>> out_;
  streamFilter shown_;
  std::string unfiltered_;  // text not yet passed through the filter
  std::string pending_;     // shown text not yet sent
  std::string* before_;  // what earlier attempts showed, or null
  std::string mine_;     // all the text this attempt has shown (or found already shown)
  bool departed_ = false;
  dialect::Tally tally_;
  ToolResponse r_;
  std::optional<util::Error> failure_;
};

}  // namespace solvaren::llm
