// CloudClient: the Client that talks to the vendor's chat gateway. It turns a conversation into
// the request body of the model's dialect, posts it, reads the server-sent-event stream back into
// text, tool calls, reasoning and usage, and retries transient failures.
// The table row of the model is looked up anew for every request, so SetModel takes effect at the
// next request. Requests may run concurrently on one client.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "llm/client.h"
#include "llm/retry.h"
#include "util/clock.h"
#include "util/http.h"

namespace solvaren::llm {

using namespace std::chrono_literals;

// Time limits of the streaming paths and the clock used for the waits between attempts. The
// defaults are the production values; tests shorten the limits and use a fake clock.
struct CloudTimings {
  util::Duration FirstIdle = 20s;  // before the first non-blank line (tool turn, streamed chat)
  util::Duration NextIdle = 45s;   // after it
  util::Duration OpenAIFirstIdle = 30s;  // the same two for rows whose provider is "openai"
  util::Duration OpenAINextIdle = 60s;
  util::Duration ThinkingFirstIdle = 30s;  // thinking dialect
  util::Duration ThinkingNextIdle = 60s;
  // How long a service's keep-alives (comments, pings, chunks with no part of the answer) may hold
  // the answer's next data: a proxy that keeps the line busy while the model thinks is waited for
  // this long, one that does so for ever stalls.
  util::Duration KeepAliveLimit = 10min;
  util::Duration ChatLimit = 2min;  // the whole exchange of a plain answer (Chat, and the summaries through it)
  util::Duration RetryBudget = kRetryBudget;  // the bound on a turn's retries (retry.h)
  std::shared_ptr<util::Clock> Clock;  // sleeps between attempts and the time they take; null means the real clock
};

// A model name as one request uses it: the identifier sent, the key the table is consulted
// with, and the row (nullptr outside the table).
struct ModelSelection {
  std::string model;
  std::string modelKey;
  const ModelDef* row = nullptr;
};

// How one tool turn is sent, read and retried (tool_turn.h).
struct TurnProfile;

// The address of the installer script shown in the update notice.
std::string InstallerScriptURL();
// The text of status 426: the boxed update notice naming the client version.
std::string UpdateNotice();

class CloudClient : public Client {
 public:
  CloudClient(std::string apiKey, std::string apiEndpoint, std::string model, std::string modelKey, int maxTokens,
              double temperature);
  ~CloudClient() override;
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  util::Result<Response> Chat(const util::Context& ctx, const std::vector<types::Message>& messages) override;
  util::Result<util::ChannelPtr<StreamEvent>> ChatStream(const util::Context& ctx,
                                                         const std::vector<types::Message>& messages) override;
  util::Result<ToolResponse> ChatWithTools(const util::Context& ctx, const std::vector<types::Message>& messages,
                                           const ToolSet& tools,
                                           const std::shared_ptr<util::Channel<std::string>>& out,
                                           ChatOptions opts = {}) override;
  util::Result<int> CountTokens(std::string_view text) override;
  util::Result<std::string> Summarize(const util::Context& ctx, std::string_view text) override;

  // The identifier that is sent as `model`.
  std::string Model() const;
  // Switches the model of this client; the endpoint is not recomputed.
  void SetModel(std::string_view name);
  // Stores the one-shot `skill` object of the next request body (any dialect); a skill in the
  // request's ChatOptions goes in its place.
  void SetPendingSkill(util::Json skill);
  // Takes the pending skill out (null when none) and clears it.
  util::Json consumePendingSkill();

  // The table row of the current model key, or nullptr.
  const ModelDef* modelDef() const;
  // The base every request path is appended to.
  std::string zqEndpoint() const;

  const std::string& apiEndpoint() const { return apiEndpoint_; }
  int maxTokens() const { return maxTokens_; }
  double temperature() const { return temperature_; }

  // Tests shorten the idle limits and replace the clock of the back-off waits.
  void SetTimings(CloudTimings t);
  const CloudTimings& timings() const { return timings_; }

  // One attempt of the streamed tool turn with the body already written, in the model's dialect
  // (the thinking dialect with its own wording, time limits and textual tool calls).
  util::Result<ToolResponse> chatWithToolsOnce(const util::Context& ctx, const ModelSelection& sel,
                                               const std::string& body,
                                               const std::shared_ptr<util::Channel<std::string>>& out);

  // A consistent view of the model fields for one request.
  ModelSelection selection() const;

 private:
  std::string baseFor(const ModelSelection& sel) const;
  util::Duration firstIdle(const ModelSelection& sel) const;
  util::Duration nextIdle(const ModelSelection& sel) const;
  TurnProfile turnProfile(const ModelSelection& sel) const;
  // One attempt; a failed answer's Retry-After goes to retryAfter (when given).
  util::Result<ToolResponse> attempt(const util::Context& ctx, const ModelSelection& sel, const TurnProfile& p,
                                     const std::string& body, const std::shared_ptr<util::Channel<std::string>>& out,
                                     std::string* shownBefore = nullptr,
                                     std::optional<util::Duration>* retryAfter = nullptr);
  // The response of a status-200 answer of the tool turn's path, or the failure (with the wait a
  // Retry-After header asks for, when given).
  util::Result<std::unique_ptr<util::HttpResponse>> openTurn(const util::Context& ctx, const std::string& url,
                                                             const std::string& body, const TurnProfile& p,
                                                             std::string_view model,
                                                             std::optional<util::Duration>* retryAfter);
  const util::Clock& clock() const;
  void reapStreams(bool all);

  const std::string apiKey_;
  const std::string apiEndpoint_;
  // Guards the fields that SetModel and the one-shot skill change, so that requests running on
  // other tasks (child agents share their parent's client) read them whole.
  mutable std::mutex mu;
  std::string model_;
  std::string modelKey_;
  const int maxTokens_;
  const double temperature_;
  util::Json pendingSkill_;  // null when none
  CloudTimings timings_;

  // Reader tasks of ChatStream: owned here, joined when finished or when the client goes.
  struct StreamTask;
  std::mutex streamsMu_;
  std::list<std::unique_ptr<StreamTask>> streams_;
};

// Builds a client: validates the key, normalises the endpoint, resolves the model.
util::Result<std::shared_ptr<CloudClient>> NewCloudClient(const std::string& apiKey, const std::string& endpoint,
                                                          const std::string& model, int maxTokens, double temperature);

// The answer of Chat in the "openai_responses" dialect and in every other dialect.
util::Result<Response> parseOpenAIChatResponse(std::string_view body, const std::string& model);
util::Result<Response> parseAnthropicChatResponse(std::string_view body, const std::string& model);

}  // namespace solvaren::llm
