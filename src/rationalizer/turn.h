// One run of the turn loop for one user message. Each turn tidies the conversation, asks the
// model with a copy of it and the tool definitions, stores the answer, and then either runs the
// answer's tool calls and loops, or decides how the run ends. The methods are the loop's steps,
// in their order; every end of a run (stop reason, log line, error line, summary, event, stop
// hooks) is made in one place, finish().
//
// A Turn lives on the worker task of its message and is used by that task only. It holds no
// lock of its own: the session's operations take the session's lock for each single step, never
// across the model request, the tool runs, the hooks or the events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/tool_runner.h"
#include "rationalizer/context/history.h"
#include "rationalizer/context/recovery.h"
#include "rationalizer/context/token_budget.h"
#include "rationalizer/records.h"
#include "llm/client.h"
#include "types/message.h"
#include "types/tool_call.h"
#include "util/clock.h"

namespace solvaren::governor {
class Governor;
}

namespace solvaren::rationalizer {

class Services;
class Session;

// Returns once `ch` holds no buffered chunk or `maxWait` passed, checking every `poll`. It reads
// nothing itself: it gives the reader time to take what is queued, so that an event emitted
// after it follows the text already in the channel.
void drainChannel(const util::Clock& clock, const TextChannel& ch, util::Duration maxWait,
                  util::Duration poll = std::chrono::milliseconds(5));

// What a run works with besides its own state.
struct TurnParts {
  Services& services;
  Session& session;
  agent::ToolRunner& runner;
  CompactionSlot& compaction;
  util::Duration drainMaxWait = std::chrono::milliseconds(500);
  util::Duration drainPollInterval = std::chrono::milliseconds(5);
};

class Turn {
 public:
  // `run` carries the run's context, text channel and the facts its tool calls are cleared with.
  Turn(const TurnParts& parts, agent::ToolRun run);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn();

  // Runs turns until one ends the run.
  void run();

  // How a run ends; finish() holds the table of what each one does.
  enum class Ending {
    Cancelled,
    BudgetExceeded,
    ModelError,
    EmptyAnswers,
    Refused,  // the model declined the request without a word
    AskUser,
    PlanDelivered,
    PlanReviewReady,
    DiminishingAfterTools,
    DiminishingCutAnswer,
    ContinueLimit,
    OutputExhausted,
    Done,
    MaxTurns,
    RecoveryExhausted,
    ContextTooLong,  // the gateway still refused the request as too long after a compaction
  };

 private:
  enum class Step { Proceed, NextTurn, Ended };

  // The start of a run: phase, compactor, budget, recovery record, tool definitions.
  void start();
  // One turn, steps in order.
  Step turn();
  // Tidies the conversation and returns the copy the model is asked with.
  std::vector<types::Message> tidy();
  // The console's governor grants the estimate of the request (false: the run ended).
  bool chargeGovernor(const std::vector<types::Message>& request);
  // The model request, carrying the pending one-shot skill when there is one. A failure ends
  // the run, except the first refusal of a request as too long for the model: the conversation
  // is compacted and `retry` set, and the request is made again in the next turn.
  std::optional<llm::ToolResponse> ask(const std::shared_ptr<llm::Client>& client,
                                       const std::vector<types::Message>& request, std::optional<util::Json> skill,
                                       bool& retry);
  // The output limit of a request after an answer was cut: the raised limit, held to what the
  // model's window leaves beside the request (0: the client's own limit).
  int escalatedOutputLimit(const std::vector<types::Message>& request) const;
  void reportToolResponseUsage(const llm::ToolResponse& resp);
  Step emptyAnswer();
  // Stores the answer; its calls, in order.
  std::vector<types::ToolCall> store(const llm::ToolResponse& resp);
  // A question to the user ends the run, in every phase.
  Step askUser(const llm::ToolResponse& resp, const std::vector<types::ToolCall>& calls);
  // The plan and ask phases' filters; `kept` gets the calls left to run.
  Step filterByPhase(const std::vector<types::ToolCall>& calls, std::vector<types::ToolCall>& kept);
  Step deliverPlan(const std::vector<types::ToolCall>& calls, const types::ToolCall& delivery);
  Step toolTurn(const llm::ToolResponse& resp, const std::vector<types::ToolCall>& kept);
  Step textOnly(const llm::ToolResponse& resp);
  Step recoverWithheld();
  Step cutAnswer();

  void runPostToolHooks(const std::vector<types::ToolCall>& calls, const std::vector<std::string>& results);
  void runStopHooks(const std::string& reason);
  void emitDoneDrained(const std::string& message, const std::string& detail);
  // Ends the run: `text` is the error or message the ending carries.
  void finish(Ending ending, const std::string& text = "");

  Services& services;
  Session& session;
  agent::ToolRunner& runner;
  CompactionSlot& compaction;
  const util::Duration drainMaxWait;
  const util::Duration drainPollInterval;
  agent::ToolRun run_;

  // Per-run state.
  bool planMode = false;
  bool askMode = false;
  util::TimePoint runStart{};
  std::shared_ptr<governor::Governor> governor;
  std::optional<RunHistory> history;
  std::optional<BudgetTracker> budget;
  RecoveryState recovery;
  llm::ToolSet toolDefs;
  llm::ContextLimits limits;       // the model's context limit for this run
  int64_t toolDefsTokens = 0;      // what the tool definitions add to every request
  std::optional<util::Json> retrySkill;  // the one-shot skill of a request made again
  int64_t turnIndex = 0;
  int64_t estimate = 0;      // the governor's estimate of this turn's request
  int64_t answerTokens = 0;  // this turn's answer: input plus output tokens
  int64_t toolCallCount = 0;
  int64_t emptyCount = 0;
  int64_t continuations = 0;
  int64_t textless = 0;
  std::set<std::string> sigs;
};

}  // namespace solvaren::rationalizer
