// The plain requests of the gateway client: Chat (one whole answer), Summarize through it, and
// ChatStream (an answer without tools as events on a channel).
#include "llm/cloud_client.h"

#include <fmt/format.h>

#include "llm/cloud_internal.h"
#include "llm/dialect/dialect.h"
#include "llm/plain_stream.h"
#include "llm/request_body.h"
#include "llm/retry.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
#include "util/strings.h"

namespace solvaren::llm {

using util::Json;

namespace {

// The first line of a body that is not blank, trimmed ("" for a blank body).
std::string_view firstLine(std::string_view body) {
  // A CRLF ending counts as two breaks: the "\r" ends the line and the "\n" then yields a blank
  // one, which is skipped. For "\r\n <html>\r\n" the result is "<html>".
  for (;;) {
    const size_t end = body.find_first_of("\r\n");
    const std::string_view line = util::trimSpace(body.substr(0, end));
    if (!line.empty() || end == std::string_view::npos) return line;
    // Reached only when a break was found, so end + 1 is at most the size of the body and the
    // prefix can be removed.
    body.remove_prefix(end + 1);
  }
}

constexpr size_t kStreamChannelCapacity = 100;

StreamEvent event(const char* type) {
  StreamEvent e;
  e.Type = type;
  return e;
}

}  // namespace

// The decoder and the context are held by reference and must outlive this object. ChatStream
// declares the decoder before the stream and keeps the context in the thread's own captures.
PlainStream::PlainStream(dialect::Decoder& decoder, util::ChannelPtr<StreamEvent> ch, const util::Context& ctx,
                         std::string model)
    : decoder_(decoder), ch_(std::move(ch)), ctx_(ctx), model_(std::move(model)) {}

// The decoder hands its events to on() through the sink passed here. stopped_ is therefore read
// after decode: a send that failed inside it must end the reading too. False tells the line loop
// to stop.
bool PlainStream::data(std::string_view payload) {
  bool finished = decoder_.decode(payload, *this);
  return !finished && !stopped_;
}

void PlainStream::done() {
  // The held stop reason and the missing counts go out first, so that "done" comes after them.
  end();
  send(event("done"));
}

void PlainStream::bodyEnded() {
  // An answer that reached its own end only has its leftovers sent. Otherwise the body was cut
  // off, which is reported unless an "error" event already told the caller of a failure.
  if (decoder_.ended()) end();
  else if (!failed_) fail(detail::cutOffError(model_));
}

void PlainStream::gatewayError(std::string_view type, std::string_view message, std::string_view code) {
  std::string text = type.empty() ? std::string(message) : fmt::format("{}: {}", type, message);
  // The class comes from the code first and from the message's words only when the code is empty
  // or says merely invalid: "429" gives Transient, "413" ContextTooLong.
  fail(util::Error(std::move(text), classifyGatewayError(code, message)));
}

void PlainStream::fail(util::Error e) {
  StreamEvent ev = event("error");
  ev.Error = std::move(e);
  send(std::move(ev));
}

void PlainStream::send(StreamEvent e) {
  // The bookkeeping comes before the channel send because that send moves the event away. Going
  // through here is what keeps failed_, sentIn_ and sentOut_ true, so no other method writes to
  // the channel.
  if (e.Type == "error") failed_ = true;
  if (e.TokensIn > 0) sentIn_ = e.TokensIn;
  if (e.TokensOut > 0) sentOut_ = e.TokensOut;
  // After one failed send no other is tried; data() reads the flag and ends the reading.
  if (!stopped_ && !ch_->send(ctx_, std::move(e))) stopped_ = true;
}

void PlainStream::sendUsage() {
  StreamEvent ev = event("usage");
  ev.TokensIn = tally_.in;
  ev.TokensOut = tally_.out;
  send(std::move(ev));
}

void PlainStream::end() {
  // The stop reason goes first because its event carries the output count and send() notes it.
  // With a tally of 120 in and 30 out and nothing sent yet, "stop_reason" carries 30, and a
  // "usage" event with 120 and 30 follows because the input count is still unsent.
  if (heldStop_) {
    StreamEvent ev = event("stop_reason");
    ev.StopReason = std::move(*heldStop_);
    ev.TokensOut = tally_.out;
    // Moving the text out leaves the optional engaged, so without the reset a second call would
    // send an empty stop reason.
    heldStop_.reset();
    send(std::move(ev));
  }
  if (tally_.in != sentIn_ || tally_.out != sentOut_) sendUsage();
}

// Turns one decoder event into one to three channel events. A case that breaks leaves its event in
// ev for the send at the bottom; a case that returns has nothing further to send.
void PlainStream::on(const dialect::Event& e) {
  using dialect::EventKind;
  StreamEvent ev;
  switch (e.kind) {
    case EventKind::Text:
    case EventKind::LooseText:
      ev = event("content");
      ev.Content = std::string(e.text);
      break;
    case EventKind::Reasoning:
      // Only the fact that the model is reasoning is passed on; the event carries no text.
      ev = event("reasoning");
      break;
    case EventKind::Stop: {
      // The stop's own count wins over the tally. With neither above 0 the reason is held for
      // end(); a later one without a count replaces it.
      const int out = e.tokensOut > 0 ? e.tokensOut : tally_.out;
      if (out <= 0) {
        heldStop_ = std::string(e.text);
        return;
      }
      // This reason has its count and goes out now, so one held earlier must not follow it at the
      // end.
      heldStop_.reset();
      ev = event("stop_reason");
      ev.StopReason = std::string(e.text);
      ev.TokensOut = out;
      break;
    }
    case EventKind::Error:
      ev = event("error");
      ev.Error = util::Error(std::string(e.text), classifyGatewayError(e.code, e.text));
      break;
    case EventKind::Done:
      end();
      ev = event("done");
      break;
    case EventKind::Usage: {
      // Counted before the check below, so that counts not announced still reach the caller with
      // the stop reason or from end().
      tally_.add(e.usage);
      if (!e.usage.announced) return;
      sendUsage();
      int read = e.usage.cacheRead.value_or(0), created = e.usage.cacheCreation.value_or(0);
      // A missing cache count reads as 0. With 1500 read and none created the text is
      // "cache_read:1500,cache_create:0"; with both 0 there is no "cache_info" event.
      if (read <= 0 && created <= 0) return;
      ev = event("cache_info");
      ev.Content = fmt::format("cache_read:{},cache_create:{}", read, created);
      break;
    }
    case EventKind::ToolCall:
      return;
  }
  send(std::move(ev));
}


// ---------------------------------------------------------------------------------------------
// Plain chat

util::Result<Response> CloudClient::Chat(const util::Context& ctx, const std::vector<types::Message>& messages) {
  // Taken once, so that the body, the address, the error texts and the choice of parser all speak
  // of the same model.
  ModelSelection sel = selection();
  // The keys are marked before the split, so the system text is covered as well as the entries.
  Conversation conv = plainConversation(markedConversation(messages));
  BodyParams params{sel.model, sel.row, maxTokens_, temperature_, consumePendingSkill()};
  std::string body = util::dumpJsonHtmlSafe(buildRequestBody(params, conv.system, conv.entries, false));
  std::string url = baseFor(sel) + "/v1/chat";
  const util::Duration limit = timings_.ChatLimit;
  auto opened = detail::openGateway(ctx, url, apiKey_, std::move(body), {false, limit, sel.model});
  if (!opened) return util::fail(opened.error());
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status == 403) {
    // Closed without reading the body: the message for this status is fixed.
    resp->close();
    return util::fail("API key inactive or limit exceeded");
  }
  if (status == 200) {
    // Copied before the response is closed, because the error for a wrong kind of answer names it.
    const std::string contentType = resp->header("Content-Type");
    auto text = resp->readAll(ctx, detail::kChatAnswerBytes);
    resp->close();
    if (!text) {
      // The limit of the whole exchange passed while the body came.
      if (!ctx.done() && text.error().is(util::ErrorCode::Timeout) && limit > util::Duration::zero())
        return util::fail(detail::noAnswerError("cloud request failed", limit, sel.model));
      // The read's own error stays when the caller's context ended, when the failure was no
      // timeout, or when a limit of zero leaves no limit to name.
      return util::fail(text.error());
    }
    // A proxy's page or an event stream in place of the answer: said as what it is.
    if (const std::string_view first = firstLine(*text); !first.starts_with('{'))
      return util::fail(detail::notTheAnswerAsked("a JSON answer", contentType, first));
    // Every dialect except "openai_responses" is read by the Anthropic parser, "openai_chat" and
    // "zq_chat_thinking" included.
    if (bodyDialect(sel.row) == kDialectOpenAIResponses) return parseOpenAIChatResponse(*text, sel.model);
    return parseAnthropicChatResponse(*text, sel.model);
  }
  // The status travels into the error's code: 503 becomes Transient and 413 ContextTooLong, and
  // for a status that says nothing the body may still show a request that was too long.
  return util::fail(statusError(status, detail::readErrorBody(ctx, *resp, limit)));
}

// Members of the wrong type fail here instead of passing for an empty answer. The model is the one
// asked for, not one read from the body, and the token counts are left unset.
util::Result<Response> parseAnthropicChatResponse(std::string_view body, const std::string& model) {
  auto doc = util::parseJson(body);
  if (!doc) return util::fail(doc.error());
  const Json& j = *doc;
  if (!j.is_object() && !j.is_null()) return util::fail("cannot read the answer: not an object");
  const Json& content = dialect::member(j, "content");
  const Json& err = dialect::member(j, "error");
  if (!content.is_null() && !content.is_array()) return util::fail("cannot read the answer: content is not a list");
  if (!err.is_null() && !err.is_string()) return util::fail("cannot read the answer: error is not a text");
  // An empty error text counts as no error.
  if (err.is_string() && !err.get_ref<const std::string&>().empty())
    return util::fail("cloud error: " + err.get<std::string>());
  Response r;
  r.Model = model;
  // Only the first block is read. An empty list or a block without text gives an empty Content,
  // which Chat returns as a success and Summarize refuses.
  if (content.is_array() && !content.empty()) {
    const Json& first = content[0];
    const Json& text = dialect::member(first, "text");
    if (!text.is_null() && !text.is_string()) return util::fail("cannot read the answer: text is not a text");
    if (text.is_string()) r.Content = text.get<std::string>();
  }
  return r;
}

util::Result<Response> parseOpenAIChatResponse(std::string_view body, const std::string& model) {
  auto doc = util::parseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    std::string why = doc ? std::string("not an object") : doc.error().message;
    return util::fail(fmt::format("openai parse error: {}, body: {}", why, body));
  }
  const Json& j = *doc;
  const Json& err = dialect::member(j, "error");
  // Any error member other than null fails the answer, whatever its type.
  if (!err.is_null()) return util::fail("openai error: " + dialect::str(err, "message"));
  Response r;
  r.Model = model;
  const Json& output = dialect::member(j, "output");
  if (output.is_array()) {
    // The texts are joined in order with nothing between them: parts "Hel" and "lo" give "Hello".
    // Items that are not messages are passed over.
    for (const Json& item : output) {
      if (dialect::str(item, "type") != "message") continue;
      const Json& parts = dialect::member(item, "content");
      if (!parts.is_array()) continue;
      for (const Json& part : parts)
        if (dialect::str(part, "type") == "output_text") r.Content += dialect::str(part, "text");
    }
  }
  const Json& usage = dialect::member(j, "usage");
  r.TokensIn = dialect::intOr(usage, "input_tokens");
  r.TokensOut = dialect::intOr(usage, "output_tokens");
  return r;
}

util::Result<std::string> CloudClient::Summarize(const util::Context& ctx, std::string_view text) {
  std::string prompt =
      "Summarize the following conversation context into a concise but complete summary.\n"
      "\n"
      "RULES:\n"
      "1. Preserve ALL important information: decisions made, files modified, problems solved, current state\n"
      "2. Use bullet points for clarity\n"
      "3. Keep technical details (paths, commands, versions)\n"
      "4. Maximum 2000 tokens\n"
      "5. Structure: Project Info → Changes Made → Current State → Pending Tasks\n"
      "\n"
      "CONTENT TO SUMMARIZE:\n";
  prompt += text;
  prompt += "\n\nSUMMARY:";
  types::Message m;
  m.Role = "user";
  m.Content = std::move(prompt);
  // Going through Chat marks the keys in the text and uses up a pending skill. The 2000 tokens are
  // only asked for in the prompt; the request's own cap is maxTokens_.
  auto r = Chat(ctx, {m});
  if (!r) return util::fail(r.error());
  // An answer without text is no summary: taken as one, it would stand for what it summarised.
  if (util::trimSpace(r->Content).empty())
    return util::failf("empty summary: the gateway's answer has no text (model={})", r->Model);
  return r->Content;
}


// ---------------------------------------------------------------------------------------------
// Streamed chat

util::Result<util::ChannelPtr<StreamEvent>> CloudClient::ChatStream(const util::Context& ctx,
                                                                    const std::vector<types::Message>& messages) {
  // A failure up to the status check is returned as the result; once the channel exists, failures
  // arrive on it as "error" events.
  ModelSelection sel = selection();
  Conversation conv = plainConversation(markedConversation(messages));
  BodyParams params{sel.model, sel.row, maxTokens_, temperature_, consumePendingSkill()};
  std::string body = util::dumpJsonHtmlSafe(buildRequestBody(params, conv.system, conv.entries, true));
  std::string url = baseFor(sel) + "/v1/chat/stream";
  auto opened = detail::openGateway(ctx, url, apiKey_, std::move(body), {true, firstIdle(sel), sel.model});
  if (!opened) return util::fail(opened.error());
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status != 200) {
    return util::fail(statusError(status, detail::readErrorBody(ctx, *resp, firstIdle(sel))));
  }

  auto ch = util::Channel<StreamEvent>::make(kStreamChannelCapacity);
  reapStreams(false);
  auto task = std::make_unique<StreamTask>();
  auto [tctx, cancel] = util::Context::withCancel(ctx);
  task->cancel = cancel;
  // The task moves into streams_ below but stays at the same address, so the thread can keep this
  // pointer.
  StreamTask* raw = task.get();
  const dialect::Dialect* d = &dialect::forRow(sel.row);
  util::Duration first = firstIdle(sel), next = nextIdle(sel), keepAlive = timings_.KeepAliveLimit;
  // Must be read before the response is moved into the body reader on the next step.
  std::string contentType = resp->header("Content-Type");
  auto source = httpBody(std::move(resp), url);
  raw->thread = std::jthread([raw, tctx, ch, d, first, next, keepAlive, model = sel.model, contentType = std::move(contentType),
                              source = std::move(source)]() mutable {
    {
      // A send also gives up when the caller's context ends, so a consumer that stops reading
      // leaves no task or connection behind.
      IdleTimeoutReader reader(std::move(source), first);
      std::unique_ptr<dialect::Decoder> decoder = d->plainDecoder();
      PlainStream stream(*decoder, ch, tctx, model);
      // The loop feeds the stream line by line; a failure of the loop itself comes back as its
      // result and is sent as an event here.
      if (auto s = detail::readEventLines(tctx, reader, next, keepAlive, model, contentType, stream); !s) stream.fail(s.error());
      util::ignoreResult(reader.Close(), "the answer has been read, or its failure sent; closing changes neither");
    }
    // Closed on success and failure alike, after the block above has destroyed the reader and the
    // decoder.
    ch->close();
    // The thread's last use of its task; nothing may touch raw after it.
    raw->finished = true;
  });
  {
    // The thread is already running here; the lock guards only the list.
    std::lock_guard lk(streamsMu_);
    streams_.push_back(std::move(task));
  }
  return ch;
}

}  // namespace solvaren::llm
