// The API dialects the gateway speaks: for each, the request bodies and one decoder that reads
// the answer's event stream into events of one kind. The tool turn (ChatWithTools) and the
// streamed chat (ChatStream) consume the same decoders; each makes of the events what it needs.
//
// Dialects: "openai_chat" (chat completions), "openai_responses", "anthropic" (every model
// outside the table and every other row) and "zq_chat_thinking". Plain requests (Chat,
// ChatStream) of the thinking dialect are written and read as chat completions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "llm/request_body.h"

namespace solvaren::llm::dialect {

enum class EventKind {
  Text,       // a piece of the answer's text
  LooseText,  // text outside the answer's text (a delta of another kind): a plain stream shows it, a turn keeps none
  Reasoning,  // a piece of the model's reasoning (may be empty: reasoning began)
  ToolCall,   // a tool call, complete
  Usage,      // token counts
  Stop,       // the stop reason: "end_turn", "tool_use", "max_tokens" or the dialect's own word
  Error,      // an error the stream carries
  Done,       // the answer says it is complete
};

// Token counts of one event; only the counts present change the answer's.
struct Usage {
  std::optional<int> in;
  std::optional<int> out;
  std::optional<int> cacheRead;
  std::optional<int> cacheCreation;
  // A plain stream reports it as a "usage" event with `in` (then a "cache_info" event when a cache
  // count is above 0).
  bool announced = false;
};

// The counts of one answer as its Usage events give them: the one place every streaming path (the
// tool turn and the plain stream) counts an answer's tokens. A count an event carries replaces
// the one held; the others stay.
struct Tally {
  int in = 0;
  int out = 0;
  int cacheRead = 0;
  int cacheCreation = 0;
  void add(const Usage& u) {
    if (u.in) in = *u.in;
    if (u.out) out = *u.out;
    if (u.cacheRead) cacheRead = *u.cacheRead;
    if (u.cacheCreation) cacheCreation = *u.cacheCreation;
  }
};

// One event. Texts are valid only while the sink handles the event.
struct Event {
  EventKind kind = EventKind::Text;
  std::string_view text;                  // Text, LooseText, Reasoning: the piece; Stop: the reason; Error: the message
  std::string_view code;                  // Error: the error object's code, else its type (may be empty)
  int tokensOut = 0;                      // Stop: the output count a plain stream reports with it
  Usage usage;                            // Usage
  const types::ToolCall* call = nullptr;  // ToolCall
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on(const Event& e) = 0;
};

// Reads one streamed answer; one decoder per answer (attempt), used by one task.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Hands the events of one data payload (the text after "data: ") to the sink, in order. A
  // payload that cannot be read gives none. True when, in this dialect, a plain stream ends with
  // this payload; the tool turn reads on to the end marker whatever this says.
  virtual bool decode(std::string_view payload, EventSink& sink) = 0;
  // At the normal end of a tool turn's stream: the calls still being assembled, then a Stop event
  // when the answer's stop reason is decided only now (none came, or it depends on the calls).
  virtual void finish(EventSink& sink) = 0;
  // Whether the answer's own end has come (a finish or stop reason, "message_stop", a completed
  // or incomplete response). A body that ends before it, and before the end marker "[DONE]",
  // was cut off.
  virtual bool ended() const = 0;

  // How many payloads so far carried part of the answer: its text or reasoning, a piece of a tool
  // call, counts, a stop reason, an error, its end. A payload that leaves it as it was carried
  // none (a service's keep-alive: a ping, a chunk without choices, an empty delta, another
  // choice's text), and keeps no stream from stalling.
  uint64_t progress() const { return progress_; }

 protected:
  void advanced() { ++progress_; }

 private:
  uint64_t progress_ = 0;
};

// What the tool turn's body is made from.
struct ToolTurnRequest {
  BodyParams params;
  const std::vector<types::Message>& messages;
  const ToolSet& tools;
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  virtual std::string_view name() const = 0;
  // The body of Chat and ChatStream from plain entries ({role, content text}).
  virtual util::Json plainBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                               bool stream) const = 0;
  // The same from block entries (content a text or a list of blocks, as blockConversation makes).
  virtual util::Json blockBody(const BodyParams& p, const std::string& system, const util::Json& entries,
                               bool stream) const = 0;
  // The `tools` member for a non-empty list.
  virtual util::Json toolsMember(const std::vector<ToolDef>& tools) const = 0;
  // The whole body of ChatWithTools: the conversation in blocks, the textual tool-call format for
  // the vendor's route where the row asks for it, the cache breakpoint, the tools.
  util::Json toolTurnBody(const ToolTurnRequest& req) const;
  // The same body as the text sent (dumpJsonHtmlSafe of toolTurnBody, byte for byte). The text of
  // the `tools` member is written once per tool set and dialect and kept with the set.
  std::string toolTurnText(const ToolTurnRequest& req) const;

  // The decoder of this dialect's streams, and the one plain streams (ChatStream) use.
  virtual std::unique_ptr<Decoder> decoder() const = 0;
  virtual std::unique_ptr<Decoder> plainDecoder() const { return decoder(); }

  // How the tool turn words an error the stream carries.
  virtual std::string turnError(std::string_view message) const = 0;
  // toolTurnBody with a null `tools` member standing in for the list, where the list is sent.
  virtual util::Json toolTurnFrame(const ToolTurnRequest& req) const;
  // Whether the tool turn keeps the answer's reasoning (the dialect expects it back).
  virtual bool keepsReasoning() const { return false; }
};

// The dialect of a table row (nullptr: a model outside the table), by bodyDialect.
const Dialect& forRow(const ModelDef* row);
// The dialect of a name as bodyDialect gives it.
const Dialect& named(std::string_view name);

// Shared by the decoders.
Event textEvent(EventKind kind, std::string_view text);
// An Error event: the message and the error object's code or type.
Event errorEvent(std::string_view message, std::string_view code);
// The code of an error object: a text, or a number (an HTTP status) as its digits.
std::string errorCode(const util::Json& error);
// The code of an error object, else its type ("" when it has neither).
std::string errorWord(const util::Json& error);
// What an error value says: the error given as its words alone, else the object's message, else
// the code or type that names it; "" for a value that holds no error (null, false, {}).
std::string errorText(const util::Json& error);
Event stopEvent(std::string_view reason, int tokensOut = 0);
Event usageEvent(Usage u);
Event callEvent(const types::ToolCall& call);
Event doneEvent();
// "end_turn", or "tool_use" when the answer made calls: the stop reason of an answer that named none.
std::string_view defaultStop(bool calls);
// A JSON object read from an argument text, or {"_raw": text}.
util::Json paramsFromArguments(const std::string& args);
// A data payload read as JSON. A payload the reader refuses only for its text — bytes that are not
// UTF-8, an escaped half of a surrogate pair — is read with each such character as U+FFFD, so a
// piece of the answer loses that character and not the whole piece.
util::Result<util::Json> readPayload(std::string_view payload);
// Members read without inserting: null, "" or 0 when absent or of another kind.
const util::Json& member(const util::Json& j, const char* key);
std::string str(const util::Json& j, const char* key);
int intOr(const util::Json& j, const char* key);

}  // namespace solvaren::llm::dialect
