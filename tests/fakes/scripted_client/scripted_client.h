// A scripted model client for tests and the probe: each ChatWithTools or ChatStream call takes
// the next scripted step (an answer or an error), streams the answer's text (into the channel,
// or as "content" events) and records the request. Summaries come from a queue of their own.
// Safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"

namespace solvaren::fakes {

struct ScriptedStep {
  llm::ToolResponse response;
  std::optional<util::Error> error;
  // The text deltas to stream; empty means the answer's text as one chunk (when not empty).
  std::vector<std::string> chunks;
  // After the chunks, the request stays in flight until its context ends and then fails with
  // the context's error, as a real request cancelled mid-answer does. In ChatStream: no "done"
  // event, and the event channel closes when the context ends.
  bool hangUntilCancelled = false;
  // ChatStream only: an "error" event with this text after the chunks.
  std::optional<std::string> streamError;
};

// One script line: a ToolResponse as JSON ({"text","tool_calls":[{"id","name","params"}],
// "stop_reason","tokens_in","tokens_out","reasoning","chunks":[...]}) or {"error":"text"}.
util::Result<ScriptedStep> parseScriptLine(std::string_view line);
// A whole script: one step per non-blank line; lines starting with '#' are comments.
util::Result<std::vector<ScriptedStep>> parseScript(std::string_view text);

class ScriptedClient : public llm::Client {
 public:
  struct Request {
    std::vector<types::Message> messages;
    std::vector<llm::ToolDef> tools;
    llm::ChatOptions opts;
    bool streamed = false;  // a ChatStream request
  };

  ScriptedClient() = default;
  explicit ScriptedClient(std::vector<ScriptedStep> steps);

  void push(ScriptedStep step);
  void pushText(const std::string& text, int tokensIn = 10, int tokensOut = 5,
                const std::string& stopReason = llm::kStopEndTurn);
  void pushCalls(std::vector<types::ToolCall> calls, const std::string& text = "");
  void pushError(const std::string& message);
  // Streams the chunks, then hangs until the request's context ends (see hangUntilCancelled).
  void pushHang(std::vector<std::string> chunks);
  void pushSummary(util::Result<std::string> summary);

  // Runs before each ChatWithTools or ChatStream answers (after the request is recorded), with
  // the call's index counted from 0: tests cancel or change the engine here.
  void onCall(std::function<void(size_t index)> hook);
  // Runs after a ChatWithTools call has produced its answer (before it returns).
  void onAnswered(std::function<void(size_t index)> hook);

  // Runs at the start of each Summarize call (outside the client's lock).
  void onSummarize(std::function<void()> hook);
  // Off: requests are counted but not kept (benchmarks, where copying them would dominate).
  void recordRequests(bool on);
  std::vector<Request> requests() const;
  size_t calls() const;
  size_t summarizeCalls() const;

  util::Result<llm::Response> Chat(const util::Context& ctx, const std::vector<types::Message>& messages) override;
  util::Result<util::ChannelPtr<llm::StreamEvent>> ChatStream(const util::Context& ctx,
                                                              const std::vector<types::Message>& messages) override;
  util::Result<llm::ToolResponse> ChatWithTools(const util::Context& ctx, const std::vector<types::Message>& messages,
                                                const llm::ToolSet& tools,
                                                const std::shared_ptr<util::Channel<std::string>>& out,
                                                llm::ChatOptions opts = {}) override;
  util::Result<int> CountTokens(std::string_view text) override;
  util::Result<std::string> Summarize(const util::Context& ctx, std::string_view text) override;

 private:
  // Records the request, runs the onCall hook and takes the next step; an error when the
  // context has ended or nothing is scripted.
  util::Result<ScriptedStep> nextStep(const util::Context& ctx, Request request, size_t& index);

  mutable std::mutex mu;
  std::deque<ScriptedStep> steps_;
  std::deque<util::Result<std::string>> summaries_;
  std::vector<Request> requests_;
  std::function<void(size_t)> hook_;
  std::function<void(size_t)> answeredHook_;
  std::function<void()> summarizeHook_;
  size_t summarizeCalls_ = 0;
  bool record_ = true;
  size_t calls_ = 0;
};

}  // namespace solvaren::fakes
