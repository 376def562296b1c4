/*
 * Plays a language model client from a queue of prepared steps, so code that talks to a model can
 * be tested without a network. Steps come from script text or from the push methods, and both
 * ChatStream and ChatWithTools take them in order through nextStep, which also counts and records
 * the call. Summaries have a queue and a counter of their own. One mutex guards the queues,
 * counters and hooks; hooks are copied out and run without it, so they may call back into the
 * client.
 */
#include "fakes/scripted_client/scripted_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.h"
#include "util/strings.h"

namespace solvaren::fakes {

// Reads one JSON object as one step. Missing fields become empty or 0, so a line such as
// {"text":"hi"} is a complete step.
util::Result<ScriptedStep> parseScriptLine(std::string_view line) {
  auto j = util::parseJson(line);
  if (!j) return util::fail(util::wrap("parsing script line", j.error()));
  if (!j->is_object()) return util::fail("parsing script line: not a JSON object");
  ScriptedStep st;
  // An "error" string makes the whole step a failure, and the other keys on the line are ignored.
  if (auto e = util::jsonString(*j, "error")) {
    st.error = util::Error(*e);
    return st;
  }
  auto& r = st.response;
  r.Text = util::jsonStringOr(*j, "text", "");
  r.StopReason = util::jsonStringOr(*j, "stop_reason", "");
  r.TokensIn = static_cast<int>(util::jsonInt(*j, "tokens_in").value_or(0));
  r.TokensOut = static_cast<int>(util::jsonInt(*j, "tokens_out").value_or(0));
  r.Model = util::jsonStringOr(*j, "model", "");
  r.Reasoning = util::jsonStringOr(*j, "reasoning", "");
  if (auto it = j->find("tool_calls"); it != j->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) return util::fail("parsing script line: a tool call is not an object");
      types::ToolCall call;
      call.ID = util::jsonStringOr(c, "id", "");
      call.Name = util::jsonStringOr(c, "name", "");
      // Parameters that are missing or not an object leave Params at its default instead of
      // failing the line.
      if (auto p = c.find("params"); p != c.end() && p->is_object()) call.Params = *p;
      r.ToolCalls.push_back(std::move(call));
    }
  }
  // Derived from the calls when the script gives none: a step with text alone ends the turn, one
  // with a tool call stops for tool use.
  if (r.StopReason.empty()) r.StopReason = r.ToolCalls.empty() ? llm::kStopEndTurn : llm::kStopToolUse;
  // Chunks set how the text is delivered and do not change the response's Text. Entries that are
  // not strings are skipped.
  if (auto it = j->find("chunks"); it != j->end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string()) st.chunks.push_back(c.get<std::string>());
  return st;
}

util::Result<std::vector<ScriptedStep>> parseScript(std::string_view text) {
  std::vector<ScriptedStep> out;
  int n = 0;
  for (const auto& raw : util::lines(text)) {
    n++;
    auto line = util::trimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto st = parseScriptLine(line);
    if (!st) return util::fail(util::Error(fmt::format("line {}: {}", n, st.error().message)));
    out.push_back(std::move(*st));
  }
  return out;
}

ScriptedClient::ScriptedClient(std::vector<ScriptedStep> steps) : steps_(steps.begin(), steps.end()) {}

// Can be called while a test runs, also from the onCall hook, since hooks run without the lock.
void ScriptedClient::push(ScriptedStep step) {
  std::lock_guard lk(mu);
  steps_.push_back(std::move(step));
}

// The stop reason is stored as given; the default that parseScriptLine works out is not applied
// here.
void ScriptedClient::pushText(const std::string& text, int tokensIn, int tokensOut, const std::string& stopReason) {
  ScriptedStep st;
  st.response.Text = text;
  st.response.TokensIn = tokensIn;
  st.response.TokensOut = tokensOut;
  st.response.StopReason = stopReason;
  push(std::move(st));
}

// The token counts are fixed at 10 and 5, so a test adding up usage can rely on them.
void ScriptedClient::pushCalls(std::vector<types::ToolCall> calls, const std::string& text) {
  ScriptedStep st;
  st.response.Text = text;
  st.response.ToolCalls = std::move(calls);
  st.response.StopReason = llm::kStopToolUse;
  st.response.TokensIn = 10;
  st.response.TokensOut = 5;
  push(std::move(st));
}

void ScriptedClient::pushError(const std::string& message) {
  ScriptedStep st;
  st.error = util::Error(message);
  push(std::move(st));
}

// The chunks are delivered first, and then the call stays open until its context ends.
void ScriptedClient::pushHang(std::vector<std::string> chunks) {
  ScriptedStep st;
  st.chunks = std::move(chunks);
  st.hangUntilCancelled = true;
  push(std::move(st));
}

// The entry may be an error, which Summarize then returns like a real failure.
void ScriptedClient::pushSummary(util::Result<std::string> summary) {
  std::lock_guard lk(mu);
  summaries_.push_back(std::move(summary));
}

// Receives the call's number, counted from 0, before the step is taken, so it can still push the
// step that this call will get.
void ScriptedClient::onCall(std::function<void(size_t)> hook) {
  std::lock_guard lk(mu);
  hook_ = std::move(hook);
}

// Runs only after a ChatWithTools call that succeeded, just before it returns.
void ScriptedClient::onAnswered(std::function<void(size_t)> hook) {
  std::lock_guard lk(mu);
  answeredHook_ = std::move(hook);
}

std::vector<ScriptedClient::Request> ScriptedClient::requests() const {
  std::lock_guard lk(mu);
  return requests_;
}

void ScriptedClient::onSummarize(std::function<void()> hook) {
  std::lock_guard lk(mu);
  summarizeHook_ = std::move(hook);
}

// Turning this off saves memory only; calls are still counted.
void ScriptedClient::recordRequests(bool on) {
  std::lock_guard lk(mu);
  record_ = on;
}

// Includes calls that failed, were cancelled or found the queue empty.
size_t ScriptedClient::calls() const {
  std::lock_guard lk(mu);
  return calls_;
}

size_t ScriptedClient::summarizeCalls() const {
  std::lock_guard lk(mu);
  return summarizeCalls_;
}

util::Result<llm::Response> ScriptedClient::Chat(const util::Context&, const std::vector<types::Message>&) {
  return util::fail("scripted client: Chat is not scripted");
}

// The call is counted and recorded before anything can fail. The lock is then released for the
// hook and taken again for the step, so with overlapping calls the index need not match the step's
// place in the queue.
util::Result<ScriptedStep> ScriptedClient::nextStep(const util::Context& ctx, Request request, size_t& index) {
  std::function<void(size_t)> hook;
  {
    std::lock_guard lk(mu);
    index = calls_++;
    if (record_) requests_.push_back(std::move(request));
    hook = hook_;
  }
  if (hook) hook(index);
  // Tested after the hook because the hook may cancel the context. A cancelled call leaves its
  // step in the queue for the next one.
  if (ctx.done()) return util::fail(*ctx.err());
  std::lock_guard lk(mu);
  if (steps_.empty()) return util::fail("scripted client: no more responses");
  ScriptedStep st = std::move(steps_.front());
  steps_.pop_front();
  return st;
}

util::Result<util::ChannelPtr<llm::StreamEvent>> ScriptedClient::ChatStream(const util::Context& ctx,
                                                                           const std::vector<types::Message>& messages) {
  size_t index = 0;
  // The last field is true here and false in ChatWithTools, which tells the two kinds apart in the
  // recorded requests.
  auto next = nextStep(ctx, Request{messages, {}, {}, true}, index);
  if (!next) return util::fail(next.error());
  ScriptedStep& st = *next;
  if (st.error) return util::fail(*st.error);

  std::vector<llm::StreamEvent> events;
  // The returned reference is good only until the next event is added, since the vector may move
  // its elements.
  auto event = [&](const char* type) -> llm::StreamEvent& {
    events.emplace_back();
    events.back().Type = type;
    return events.back();
  };
  // Chunks replace the text; with neither, the stream has no content event.
  if (!st.chunks.empty()) {
    for (const auto& c : st.chunks) event("content").Content = c;
  } else if (!st.response.Text.empty()) {
    event("content").Content = st.response.Text;
  }
  // Comes after the content, so the reader sees a stream that breaks partway, unlike st.error,
  // which fails the call before a stream exists.
  if (st.streamError) event("error").Error = util::Error(*st.streamError);
  if (!st.hangUntilCancelled) event("done");
  // Everything is queued at once, so the channel is as large as the answer needs.
  auto ch = util::Channel<llm::StreamEvent>::make(std::max<size_t>(100, events.size()));
  // trySend cannot run out of room: 3 events get a channel of 100, and 250 events get one of 250.
  for (auto& e : events) ch->trySend(std::move(e));
  // A hanging answer ends, as a real one does, when its context ends.
  if (st.hangUntilCancelled) ctx.onDone([ch] { ch->close(); });
  else ch->close();
  return ch;
}

util::Result<llm::ToolResponse> ScriptedClient::ChatWithTools(const util::Context& ctx,
                                                              const std::vector<types::Message>& messages,
                                                              const llm::ToolSet& tools,
                                                              const std::shared_ptr<util::Channel<std::string>>& out,
                                                              llm::ChatOptions opts) {
  // Copied before the step is taken, so a hook set during this call takes effect from the next
  // one.
  std::function<void(size_t)> answered;
  {
    std::lock_guard lk(mu);
    answered = answeredHook_;
  }
  size_t index = 0;
  auto next = nextStep(ctx, Request{messages, tools, opts, false}, index);
  if (!next) return util::fail(next.error());
  ScriptedStep st = std::move(*next);
  if (st.error) return util::fail(*st.error);
  // The pieces go to out, while the returned response carries its own Text, so a script that needs
  // both to agree must give both. A send that fails ends the call with the context's error, and
  // the step is already used up.
  if (!st.chunks.empty()) {
    for (const auto& c : st.chunks)
      if (!out->send(ctx, c)) return util::fail(ctx.err().value_or(util::Error("output channel closed")));
  } else if (!st.response.Text.empty()) {
    if (!out->send(ctx, st.response.Text))
      return util::fail(ctx.err().value_or(util::Error("output channel closed")));
  }
  // Waits for cancellation and reports it as the error, so the answered hook does not run for a
  // hanging step.
  if (st.hangUntilCancelled) {
    ctx.wait();
    return util::fail(*ctx.err());
  }
  if (answered) answered(index);
  return st.response;
}

// Whole division of the byte count: 7 bytes give 1, and fewer than 4 give 0.
util::Result<int> ScriptedClient::CountTokens(std::string_view text) { return static_cast<int>(text.size() / 4); }

util::Result<std::string> ScriptedClient::Summarize(const util::Context& ctx, std::string_view) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu);
    hook = summarizeHook_;
  }
  // Runs before the count goes up, so summarizeCalls() read inside the hook does not include this
  // call. The hook may cancel the context, which is tested next and leaves the summary queued.
  if (hook) hook();
  std::lock_guard lk(mu);
  summarizeCalls_++;
  if (ctx.done()) return util::fail(*ctx.err());
  if (summaries_.empty()) return util::fail("scripted client: no summary scripted");
  auto s = std::move(summaries_.front());
  summaries_.pop_front();
  return s;
}

}  // namespace solvaren::fakes
