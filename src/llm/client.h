// The program's only way to a language model: the Client interface, the records that cross it
// and the built-in model table that decides each request's dialect and route.
// Every operation reports failure as an error value; none throws. CloudClient (cloud_client.h)
// is the one implementation; tests use scripted fakes of this interface.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/message.h"
#include "types/tool_call.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::config {
struct LLMConfig;
}

namespace solvaren::llm {

// Stop reasons of one model answer.
inline constexpr const char* kStopEndTurn = "end_turn";
inline constexpr const char* kStopToolUse = "tool_use";
inline constexpr const char* kStopMaxTokens = "max_tokens";
// The model declined the request: its answer (the refusal's words, or none) is final and is never
// asked for again.
inline constexpr const char* kStopRefusal = "refusal";

// A tool offered to the model.
struct ToolDef {
  std::string Name;                               // name
  std::string Description;                        // description
  util::Json InputSchema = util::Json::object();  // input_schema (a JSON-schema object)
};

// The tools one request offers. Copies share one list that never changes, and with it the texts
// written for it (each dialect's `tools` member): a text is made the first time a request asks
// for it and reused by every later request that offers the same set, so whoever builds the list
// once per state of the tools (the engine, per phase and tools discovered) writes it once. A new
// list is a new set with no texts. Safe to share between threads (`texts_` has its own lock).
class ToolSet {
 public:
  ToolSet() : ToolSet(std::vector<ToolDef>{}) {}
  ToolSet(std::vector<ToolDef> defs);  // NOLINT: a list of tools is a tool set
  ToolSet(std::initializer_list<ToolDef> defs) : ToolSet(std::vector<ToolDef>(defs)) {}

  const std::vector<ToolDef>& defs() const { return shared_->defs; }
  operator const std::vector<ToolDef>&() const { return defs(); }  // NOLINT
  bool empty() const { return defs().empty(); }
  size_t size() const { return defs().size(); }
  std::vector<ToolDef>::const_iterator begin() const { return defs().begin(); }
  std::vector<ToolDef>::const_iterator end() const { return defs().end(); }
  const ToolDef& operator[](size_t i) const { return defs()[i]; }
  const ToolDef& front() const { return defs().front(); }
  const ToolDef& back() const { return defs().back(); }

  // The text kept under `key`, made by `make` (outside any lock) when the set has none yet. The
  // view stays valid as long as a copy of the set lives.
  std::string_view text(std::string_view key, const std::function<std::string(const std::vector<ToolDef>&)>& make) const;

 private:
  struct Shared {
    std::vector<ToolDef> defs;
    std::mutex mu;  // guards texts
    std::map<std::string, std::string, std::less<>> texts;
  };
  std::shared_ptr<Shared> shared_;
};

// The result of ChatWithTools.
struct ToolResponse {
  std::string Text;                // text
  std::vector<types::ToolCall> ToolCalls;  // tool_calls
  std::string StopReason;          // stop_reason: "end_turn", "tool_use", "max_tokens"
  int TokensIn = 0;                // tokens_in
  int TokensOut = 0;               // tokens_out
  std::string Model;               // model: the identifier that was sent
  int CacheCreation = 0;           // cache_creation (left out of JSON when 0)
  int CacheRead = 0;               // cache_read (left out when 0)
  std::string Reasoning;           // reasoning (left out when empty; thinking dialect only)
};

// The result of Chat.
struct Response {
  std::string Content;     // content
  std::string StopReason;  // stop_reason
  int TokensIn = 0;        // tokens_in
  int TokensOut = 0;       // tokens_out
  std::string Model;       // model
  int CacheCreation = 0;   // cache_creation (left out when 0)
  int CacheRead = 0;       // cache_read (left out when 0)
};

// One event of ChatStream. Types: "content" (Content), "usage" (TokensIn), "stop_reason"
// (StopReason, TokensOut), "cache_info" (Content "cache_read:%d,cache_create:%d"), "reasoning",
// "error" (Error), "done".
struct StreamEvent {
  std::string Type;                  // type
  std::string Content;               // content (left out when empty)
  std::optional<util::Error> Error;  // error (left out when absent)
  std::string StopReason;            // stop_reason (left out when empty)
  int TokensIn = 0;                  // tokens_in (left out when 0)
  int TokensOut = 0;                 // tokens_out (left out when 0)
};

// The token counts of a streamed answer as its events give them: a "usage" event carries the
// input count (and the output count once known), a "stop_reason" event the output count. A later
// count replaces an earlier one; an event without a count (0) leaves it. Every reader of a
// ChatStream counts through this.
struct StreamCounts {
  int TokensIn = 0;
  int TokensOut = 0;
  void take(const StreamEvent& e) {
    if (e.TokensIn > 0) TokensIn = e.TokensIn;
    if (e.TokensOut > 0) TokensOut = e.TokensOut;
  }
};

// A retry of a turn, told as it begins.
struct RetryNotice {
  int attempt = 0;         // the attempt it starts (2 for the first retry)
  int of = 0;              // the most attempts a turn makes
  util::Duration delay{};  // the wait before it
  std::string reason;      // what the attempt before it gave: its failure's words, or "empty response"
};

// Per-request settings of ChatWithTools.
struct ChatOptions {
  ChatOptions() = default;
  explicit ChatOptions(int maxTokens, util::Json skill = {}) : MaxTokens(maxTokens), Skill(std::move(skill)) {}

  // Above 0: replaces the client's output limit for this one request, in every dialect's body
  // (the turn loop raises it after an answer was cut at the limit).
  int MaxTokens = 0;
  // Not null: the one-shot `skill` object this request carries ({"name", the skill's
  // parameters}), in every dialect's body. The gateway runs the skill on its side.
  util::Json Skill;
  // Called (on the calling task) before each wait for a retry.
  std::function<void(const RetryNotice&)> OnRetry;
};

class Client {
 public:
  virtual ~Client() = default;

  // One complete answer without streaming (path /v1/chat).
  virtual util::Result<Response> Chat(const util::Context& ctx, const std::vector<types::Message>& messages) = 0;

  // An answer without tools as events on a channel of capacity 100, closed by the client's
  // reader task at the end. When ctx ends the task stops sending and closes the channel, so a
  // consumer may stop reading once it has cancelled. On an error no channel and no task exist.
  virtual util::Result<util::ChannelPtr<StreamEvent>> ChatStream(const util::Context& ctx,
                                                                 const std::vector<types::Message>& messages) = 0;

  // One streamed turn with tools (path /v2/chat/stream), with retries of transient failures and
  // empty answers. Text deltas are sent to `out` as they arrive (each send waits for room or
  // for ctx to end); the client never closes `out`.
  virtual util::Result<ToolResponse> ChatWithTools(const util::Context& ctx, const std::vector<types::Message>& messages,
                                                   const ToolSet& tools,
                                                   const std::shared_ptr<util::Channel<std::string>>& out,
                                                   ChatOptions opts = {}) = 0;

  // An estimate: bytes / 4. The error is never set.
  virtual util::Result<int> CountTokens(std::string_view text) = 0;

  // A summary of `text` through Chat.
  virtual util::Result<std::string> Summarize(const util::Context& ctx, std::string_view text) = 0;
};

// One row of the built-in model table.
struct ModelDef {
  std::string Key;             // the name users and the configuration give; looked up regardless of case
  std::string ID;              // the identifier sent as `model`; looked up exactly
  std::string DisplayName;     // label in listings and the plan debate
  std::string Provider;        // sent as `provider`; "openai" selects longer stream time-outs
  std::string Route;           // "zq": base path /zq, wire log, stream filter, textual tool calls
  std::string APIEndpoint;     // per-model endpoint; empty in every row and read nowhere
  bool SupportsTools = false;  // tool definitions are sent natively
  std::string ToolFormat;      // "json" or "xml"
  std::string CachingDialect;  // "anthropic" turns on prompt-cache breakpoints
  std::string APIDialect;      // "openai_chat", "openai_responses", "zq_chat_thinking"; else "anthropic"
  double PriceIn = -1;         // dollars per million input tokens; -1 not priced
  double PriceOut = -1;        // dollars per million output tokens; -1 not priced
  int MaxContext = 0;          // context window in tokens
  bool IsDefault = false;      // marks the default row; read nowhere
};

// The built-in table, in its order (kordexis, kordexis-r1, kordexis-code).
std::span<const ModelDef> Models();

// The row for a key (any case) or an exact identifier; nullptr when none.
const ModelDef* GetModel(std::string_view name);

// How much of a model's context a request may fill. A request carries the conversation and the
// tool definitions and asks for room for its answer (the output limit): together they must fit
// the model's window, or the gateway refuses the request. So the limit is the window less that
// room (at most a quarter of the window). A model the table does not know has no known window:
// the fixed figures stand for it (256,000 tokens, compaction against 1,004,000).
struct ContextLimits {
  int64_t window = 0;      // the row's MaxContext; 0 outside the table
  int64_t limit = 0;       // what a request may hold: pruning keeps it there, the displays show it
  int64_t compaction = 0;  // the budget compaction measures against (its effective context)
};
inline constexpr int64_t kUnknownModelContextLimit = 256000;
inline constexpr int64_t kUnknownModelCompactionBudget = 1004000;
// The room for the answer when the configuration sets no output limit.
inline constexpr int64_t kDefaultAnswerRoom = 16384;

// The limits for a model (key in any case, or identifier) whose requests ask for maxTokens of
// answer (0 or less: none set).
ContextLimits ContextLimitsFor(std::string_view model, int maxTokens);

// What the tool definitions add to a request, estimated as the engine estimates the
// conversation: the characters of each definition written as JSON, divided by 4.
int64_t EstimateToolDefsTokens(const std::vector<ToolDef>& tools);

struct CostEstimate {
  double Cost = 0;
  bool Priced = false;
};
// PriceIn × in / 1e6 + out / 1e6 × PriceOut when the model is priced; otherwise 0, not priced.
CostEstimate EstimateCost(std::string_view model, int tokensIn, int tokensOut);

// Builds the gateway client from the configuration's llm section (Model, CloudAPIKey,
// CloudEndpoint, MaxTokens, Temperature). Fails without a key.
util::Result<std::shared_ptr<Client>> NewClient(const config::LLMConfig& cfg);
// Whether NewClient would take the configuration, without making a client (which starts loading
// the HTTP library): its failure is NewClient's, word for word.
util::Status CheckClientConfig(const config::LLMConfig& cfg);

// JSON forms (keys as commented on the fields; empty optional members left out).
util::OrderedJson toJson(const ToolDef& t);
util::OrderedJson toJson(const types::ToolCall& c);
util::OrderedJson toJson(const ToolResponse& r);
util::OrderedJson toJson(const Response& r);
util::OrderedJson toJson(const StreamEvent& e);

}  // namespace solvaren::llm
