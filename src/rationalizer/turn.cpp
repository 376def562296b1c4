/*
 * Drives one run as a loop of turns. A turn tidies the session's history, takes a copy, charges
 * its estimated size to the governor, sends it to the model and stores the answer in the session.
 * It then filters the answer's calls by phase and goes on to a tool round or a text ending. Steps
 * pass control with a Step value: Proceed goes on within the turn, NextTurn asks the model again,
 * Ended means finish() has already run. Counters, the recovery record and the budget live in the
 * Turn and carry over from turn to turn, so start() must come first.
 */
#include "rationalizer/turn.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/events.h"
#include "audit/trail.h"
#include "llm/client.h"
#include "governor/governor.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/conversation.h"
#include "rationalizer/plans.h"
#include "rationalizer/prompt/tool_defs.h"
#include "rationalizer/run_summary.h"
#include "rationalizer/services.h"
#include "rationalizer/session.h"
#include "tools/tool_spec.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

// Continuations of cut answers allowed in one run; the ninth ends it.
constexpr int64_t kMaxContinuations = 8;
// After this many tool calls in a run, every tool turn checks whether to compact.
constexpr int64_t kCompactCheckAfterCalls = 25;
// Consecutive text-less tool turns from which the "Trabalhando" activity is shown.
constexpr int64_t kTextlessNotice = 3;
// How many recently used files are requested from the session for tidying and for compaction.
constexpr size_t kRecentFiles = 5;

// Looks the tool up by name in the shared tool specs; filterByPhase() uses it to choose what may
// run in the plan and ask phases.
bool isPlanSafe(const std::string& name) { return tools::toolSpecs().isPlanSafe(name); }

}  // namespace

// The deadline is fixed once, on the steady clock, so wall-clock changes do not stretch the wait.
// An empty channel returns without sleeping. The sleep uses the background context, so a cancelled
// run still gives the reader its time. With 500 ms and a 5 ms poll that is about 100 checks at
// most.
void drainChannel(const util::Clock& clock, const TextChannel& ch, util::Duration maxWait, util::Duration poll) {
  const auto deadline = clock.steadyNow() + maxWait;
  while (ch->size() > 0 && clock.steadyNow() < deadline) clock.sleep(util::Context::background(), poll);
}

// Services, session, runner and compaction slot are held by reference and must outlive the Turn.
// `history` and `budget` stay empty until start() fills them.
Turn::Turn(const TurnParts& parts, agent::ToolRun run)
    : services(parts.services),
      session(parts.session),
      runner(parts.runner),
      compaction(parts.compaction),
      drainMaxWait(parts.drainMaxWait),
      drainPollInterval(parts.drainPollInterval),
      run_(std::move(run)) {}

Turn::~Turn() = default;

// The index moves on for repeated requests too, so it counts passes through turn(), not finished
// tool rounds.
void Turn::run() {
  start();
  for (turnIndex = 0;; turnIndex++)
    if (turn() == Step::Ended) return;
}

// The phase is read once here, so the filters and the tool definitions agree for the whole run.
// The definitions must be built before their tokens are estimated, and both the limits and that
// estimate must be known before `history` is made.
void Turn::start() {
  const types::Phase ph = session.startRun();
  planMode = ph == types::Phase::Plan;
  askMode = ph == types::Phase::Ask;
  runStart = services.clock().steadyNow();
  governor = services.governor();
  // Without a governor the tracker gets a limit of 0.
  budget.emplace(governor ? governor->GetTokenUsage().limit : 0, runStart);
  toolDefs = buildToolDefs(session, planMode, askMode);
  // Every request of the run must fit the model's window: the history and the tool definitions
  // it carries, with room for the answer.
  limits = services.contextLimits();
  toolDefsTokens = llm::EstimateToolDefsTokens(toolDefs);
  history.emplace(session, compaction.obtain(services.client(), limits.compaction), compaction.work(),
                  ContextBudget{limits.limit, toolDefsTokens});
}

Turn::Step Turn::turn() {
  // Cancellation is looked at here only.
  if (run_.ctx.done()) {
    finish(Ending::Cancelled);
    return Step::Ended;
  }
  util::logf("[streamLoop] turn={} plan={}", turnIndex, planMode);
  // Tidying comes before the charge, so the estimate measures the conversation that is really
  // sent.
  const std::vector<Message> request = tidy();
  if (!chargeGovernor(request)) return Step::Ended;
  // The one-shot skill goes with this request only (and with its repetition after a refusal).
  std::optional<util::Json> skill = retrySkill ? std::exchange(retrySkill, std::nullopt) : session.takePendingSkill();
  bool retry = false;
  auto answer = ask(services.client(), request, std::move(skill), retry);
  // No answer has two meanings: with `retry` set the history was compacted and the request is to
  // be made again; otherwise ask() has already called finish().
  if (!answer) return retry ? Step::NextTurn : Step::Ended;
  const llm::ToolResponse& resp = *answer;

  if (resp.Text.empty() && resp.ToolCalls.empty()) {
    // A refusal without words is the model's answer: asking again gets the same one.
    if (resp.StopReason == llm::kStopRefusal) {
      finish(Ending::Refused);
      return Step::Ended;
    }
    return emptyAnswer();
  }
  // Any answer with text or calls clears the count, so two empty answers end the run only when no
  // usable one came between them.
  emptyCount = 0;
  // Stored before the filters run, because they append tool results and system messages that must
  // follow the assistant message they belong to.
  const std::vector<types::ToolCall> calls = store(resp);
  if (Step s = askUser(resp, calls); s != Step::Proceed) return s;
  std::vector<types::ToolCall> kept;
  if (Step s = filterByPhase(calls, kept); s != Step::Proceed) return s;
  // The cast makes the sum 64-bit. An answer with 1200 tokens in and 300 out gives 1500, the
  // figure the budget checks of this turn receive.
  answerTokens = static_cast<int64_t>(resp.TokensIn) + resp.TokensOut;
  return kept.empty() ? textOnly(resp) : toolTurn(resp, kept);
}

std::vector<Message> Turn::tidy() {
  const TidyReport tidy = history->beforeRequest(run_.ctx, turnIndex, session.recentFiles(kRecentFiles));
  // The copy is taken after the tidying so that it holds the pruned messages; later changes to the
  // session do not touch it.
  std::vector<Message> request = session.snapshot();
  if (tidy.prune.acted) services.events().Emit("thinking", "running", tidy.prune.activityMessage(), "");
  return request;
}

// Without a governor the estimate stays 0 and the request goes ahead. With one, the estimate
// covers the messages but not the tool definitions. It is kept in the member because ask() gives
// it back when the request fails, and the usage report falls back on it.
bool Turn::chargeGovernor(const std::vector<Message>& request) {
  estimate = 0;
  if (!governor) return true;
  estimate = calculateMessagesTokens(request);
  if (auto st = governor->RequestTokens(estimate); !st) {
    finish(Ending::BudgetExceeded, st.error().message);
    return false;
  }
  return true;
}

// Example: a window of 200000, a request of 190000 and definitions of 4000 leave 6000, which is
// returned if the raised limit is higher. With nothing left the result is 0. A window of 0 or less
// puts no bound on the raised limit.
int Turn::escalatedOutputLimit(const std::vector<Message>& request) const {
  int64_t room = kEscalatedOutputLimit;
  // A request with its answer must fit the window: the raised limit takes only what is left.
  if (limits.window > 0) room = std::min(room, limits.window - calculateMessagesTokens(request) - toolDefsTokens);
  return room > 0 ? static_cast<int>(room) : 0;
}

// Makes the request and sorts its outcome: an answer, a failure that ended the run, or a refusal
// for length that was compacted and sets `retry`. The text channel is handed to the client for the
// duration of the call.
std::optional<llm::ToolResponse> Turn::ask(const std::shared_ptr<llm::Client>& client,
                                           const std::vector<Message>& request, std::optional<util::Json> skill,
                                           bool& retry) {
  services.events().Emit("thinking", "running", "Pensando", "");
  llm::ChatOptions opts;
  // Copied rather than moved, since a refusal for length hands the same skill on to the next turn
  // through retrySkill.
  if (skill) opts.Skill = *skill;
  // Each retry the client makes is said as it begins, with its reason: a long wait is never silent.
  opts.OnRetry = [this](const llm::RetryNotice& n) {
    services.events().Emit(agent::kActivityRetry, "running",
                           fmt::format("Tentando de novo em {} (tentativa {} de {}): {}", util::formatDuration(n.delay),
                                       n.attempt, n.of, n.reason),
                           n.reason);
  };
  // Applies once the recovery record holds the raised limit, which follows a cut answer; other
  // requests leave MaxTokens at its default.
  if (recovery.outputLimit == kEscalatedOutputLimit) opts.MaxTokens = escalatedOutputLimit(request);
  // A missing client becomes an ordinary error result, so it takes the same failure path as a
  // failed request: tokens returned, audit entry, ending.
  util::Result<llm::ToolResponse> answer =
      client ? client->ChatWithTools(run_.ctx, request, toolDefs, run_.channel, opts)
             : util::Result<llm::ToolResponse>(util::fail("LLM client not initialized"));
  if (!answer) {
    const std::string err = answer.error().message;
    if (governor) governor->ReportTokens(-estimate);  // the request was never answered
    if (auto trail = services.audit()) {
      // Count and tokens are taken in one session operation, so both describe the same state of
      // the conversation.
      const auto [count, tokens] = session.edit([](const std::vector<Message>& ms) {
        return std::pair<size_t, int64_t>{ms.size(), calculateMessagesTokens(ms)};
      });
      util::ignoreResult(
          trail->LogError("llm", fmt::format("ChatWithTools turn={} msgs={} tokens={}", turnIndex, count, tokens), err),
          audit::kToldByTheTrail);
    }
    // A request that fails because the run was stopped is a stop, not a model failure.
    if (run_.ctx.done()) {
      finish(Ending::Cancelled);
      return std::nullopt;
    }
    if (answer.error().is(util::ErrorCode::ContextTooLong)) {
      // Refused as longer than the model takes: compacted once and asked once more.
      recovery.withheldStopReason = "prompt_too_long";
      // The recovery record decides whether a compaction is still due. Its tried flag is cleared
      // after a successful request, so a second refusal in a row ends the run as ContextTooLong.
      const WithheldDecision w = recovery.TryRecoverWithheld();
      if (w.handled && w.action == RecoveryAction::ReactiveCompact) {
        const RetryCompaction c = history->compactForRetry(run_.ctx, turnIndex, session.recentFiles(kRecentFiles));
        util::logf("[streamLoop] turn={} context too long, compacted {}→{} tokens, retrying: {}", turnIndex, c.before,
                   c.after, err);
        retrySkill = std::move(skill);
        retry = true;
        return std::nullopt;
      }
      recovery.withheldStopReason.clear();
      finish(Ending::ContextTooLong, err);
      return std::nullopt;
    }
    finish(Ending::ModelError, err);
    return std::nullopt;
  }
  // A later refusal gets its own compaction and repetition.
  recovery.reactiveCompactTried = false;
  reportToolResponseUsage(*answer);
  util::logf("[streamLoop] turn={} stopReason={} tools={} textLen={}", turnIndex, answer->StopReason,
             answer->ToolCalls.size(), answer->Text.size());
  return std::move(*answer);
}

// Reports the answer's tokens to the governor and to the usage event, as "input,output", for
// example "1200,300". Without a governor the event is skipped when neither figure is positive.
void Turn::reportToolResponseUsage(const llm::ToolResponse& resp) {
  int64_t output = resp.TokensOut;
  // Estimates a missing output count as one token per four code points: 400 give 100, and fewer
  // than four give 0.
  if (output == 0) output = static_cast<int64_t>(util::runeCount(resp.Text)) / 4;
  auto gov = services.governor();
  int64_t input = resp.TokensIn;
  if (!gov) {
    if (input <= 0 && output <= 0) return;
  } else {
    // Output only: the request's estimate was already charged in chargeGovernor().
    gov->ReportTokens(output);
    if (input == 0) input = estimate;
  }
  services.events().Emit("usage", "success", "tokens", fmt::format("{},{}", input, output));
}

// An empty answer is tolerated once: the history is pruned harder and the request repeated.
Turn::Step Turn::emptyAnswer() {
  // The empty answer is not stored, so the repeated request differs only by what the pruning took
  // out. The first one returns NextTurn; a second without a usable answer between ends the run.
  emptyCount++;
  if (emptyCount >= 2) {
    finish(Ending::EmptyAnswers);
    return Step::Ended;
  }
  const auto p = history->pruneHarder();
  util::logf("[streamLoop] turn={} empty response, stale={} compacted={}B ({}→{} bytes), retrying", turnIndex,
             p.stale, p.saved, p.before, p.after);
  return Step::NextTurn;
}

std::vector<types::ToolCall> Turn::store(const llm::ToolResponse& resp) {
  saveAssistantMessageFromToolResponse(session, resp, turnIndex);
  return resp.ToolCalls;
}

// The first AskUser call counts. One with no question text is left to the phase filter like any
// other call.
Turn::Step Turn::askUser(const llm::ToolResponse& resp, const std::vector<types::ToolCall>& calls) {
  auto it = std::find_if(calls.begin(), calls.end(), [](const types::ToolCall& c) { return c.Name == "AskUser"; });
  if (it == calls.end()) return Step::Proceed;
  const std::string question = it->getParam({"question", "q", "message"});
  if (question.empty()) return Step::Proceed;
  // The results go to all the calls of the answer, so calls made beside the question are answered
  // without being run.
  appendFilteredToolResults(session, calls, "User input requested.", turnIndex, false);
  // The user must see what to answer, even when the model asked only through the tool.
  if (resp.Text.find(question) == std::string::npos)
    run_.channel->send(run_.ctx, resp.Text.empty() ? question : "\n\n" + question);
  finish(Ending::AskUser);
  return Step::Ended;
}

// A DeliverPlan in plan mode takes over the whole answer. Otherwise the plan and ask phases keep
// the plan-safe calls, and the turn is turned back only when none is left: one read and one write
// call go on with the read alone.
Turn::Step Turn::filterByPhase(const std::vector<types::ToolCall>& calls, std::vector<types::ToolCall>& kept) {
  if (planMode) {
    auto dp = std::find_if(calls.begin(), calls.end(), [](const types::ToolCall& c) { return c.Name == "DeliverPlan"; });
    if (dp != calls.end()) return deliverPlan(calls, *dp);
  }
  if (planMode || askMode) {
    for (const auto& c : calls)
      if (isPlanSafe(c.Name)) kept.push_back(c);
    // An answer with text and no calls also leaves `kept` empty, but must pass on to textOnly();
    // hence the test on `calls`.
    if (!calls.empty() && kept.empty()) {
      const char* mode = planMode ? "plan" : "ask";
      appendFilteredToolResults(session, calls, fmt::format("blocked: write tools not available in {} mode", mode),
                                turnIndex, true);
      appendSystemInjection(session,
                            planMode ? "[SYSTEM] Write tools blocked in plan mode. Use read-only tools, then call "
                                       "DeliverPlan."
                                     : "[SYSTEM] Write tools not available in ask mode. Answer directly.",
                            turnIndex);
      return Step::NextTurn;
    }
  } else {
    kept = calls;
  }
  // In plan mode none can be left at this point, because deliverPlan() has already returned for
  // it.
  if (!planMode) std::erase_if(kept, [](const types::ToolCall& c) { return c.Name == "DeliverPlan"; });
  return Step::Proceed;
}

// Either way the answer's other calls are not run; they get the same result text as the delivery.
// A valid plan is saved before finish() announces it. A rejected one is explained both in the tool
// results and in a system message, and the model is asked again.
Turn::Step Turn::deliverPlan(const std::vector<types::ToolCall>& calls, const types::ToolCall& delivery) {
  const std::string plan = delivery.getParam({"plan", "content", "text"});
  if (isValidPlan(plan)) {
    savePlanText(session, services, plan, true);
    appendFilteredToolResults(session, calls, "Plan delivered for review.", turnIndex, false);
    finish(Ending::PlanDelivered);
    return Step::Ended;
  }
  util::logf("[streamLoop] turn={} DeliverPlan invalid (len={})", turnIndex, plan.size());
  appendFilteredToolResults(
      session, calls,
      "rejected: plan needs concrete code changes with file paths and action verbs, minimum 200 chars", turnIndex,
      true);
  appendSystemInjection(session,
                        "[DeliverPlan] Plan rejected — needs concrete code changes.\nResubmit with ## Mudanças "
                        "listing real file paths and change verbs. Total ≥200 chars.",
                        turnIndex);
  return Step::NextTurn;
}

Turn::Step Turn::toolTurn(const llm::ToolResponse& resp, const std::vector<types::ToolCall>& kept) {
  // Check() stands first so that the tracker is called in every tool turn, even while no tool call
  // has been counted and its Stop is ignored.
  if (budget->Check(answerTokens).action == BudgetAction::Stop && toolCallCount > 0) {
    finish(Ending::DiminishingAfterTools);
    return Step::Ended;
  }
  // Text of nothing but whitespace counts as none. The third such turn in a row shows the notice,
  // and so does each one after it until real text resets the count.
  if (util::trimSpace(resp.Text).empty()) {
    textless++;
    if (textless >= kTextlessNotice) {
      std::vector<std::string> names;
      for (const auto& c : kept) names.push_back(c.Name);
      services.events().Emit("thinking", "running", "Trabalhando",
                             fmt::format("turn {}, tools: {}", turnIndex, util::join(names, ", ")));
    }
  } else {
    textless = 0;
  }
  // The hooks run for what they do; whether one would stop a call is not read here (the calls are
  // cleared by Runner::Clear).
  if (auto h = services.hooks())
    for (const auto& c : kept) h->RunPreToolUse(c.Name, c.Params);
  services.events().Emit("thinking", "running", "Executando", "");
  // Set before the runner is called, so the calls go out with the index of this turn.
  run_.turn = turnIndex;
  const std::vector<std::string> results = runner.Run(kept, run_);
  toolCallCount += static_cast<int64_t>(kept.size());
  // A set, so repeated calls with the same normalized signature count once in the run's summary,
  // while toolCallCount counts each of them.
  for (const auto& c : kept) sigs.insert(toolCallNormalizedSig(c.ID, c.Name, c.Params));
  runPostToolHooks(kept, results);
  appendToolResults(session, results, kept, turnIndex);
  // What the model writes after the round starts a paragraph of its own, in the view and in the
  // saved transcript alike.
  if (!util::trimSpace(resp.Text).empty() && !resp.Text.ends_with("\n\n") && !run_.ctx.done())
    run_.channel->send(run_.ctx, resp.Text.ends_with('\n') ? "\n" : "\n\n");

  // The count is not reset during the run: 25 calls do not trigger this, 26 do, and so does every
  // later tool turn. It comes after the results are appended, so they are part of what is
  // measured.
  if (toolCallCount > kCompactCheckAfterCalls)
    history->afterToolTurn(run_.ctx, turnIndex, session.recentFiles(kRecentFiles));
  // Asked before Reset(), so the check sees the recovery record as the round left it.
  if (auto mt = recovery.CheckMaxTurns(); mt.stop) {
    finish(Ending::MaxTurns, mt.message);
    return Step::Ended;
  }
  recovery.Reset();
  return Step::NextTurn;
}

// The order matters: a pending withheld reason is dealt with first, then an answer cut at the
// output limit, and only then is the text taken as complete.
Turn::Step Turn::textOnly(const llm::ToolResponse& resp) {
  if (!recovery.withheldStopReason.empty()) return recoverWithheld();
  if (resp.StopReason == llm::kStopMaxTokens) return cutAnswer();

  // Run before the budget may ask for another turn, so these hooks can run more than once in a
  // run. The Done and PlanReviewReady endings carry no hook of their own for this reason.
  runStopHooks("completed");
  auto bd = budget->Check(answerTokens);
  // The run goes on only if the tracker also has something to tell the model; GoOn with an empty
  // message ends it normally.
  if (bd.action == BudgetAction::GoOn && !bd.message.empty()) {
    appendSystemInjection(session, bd.message, turnIndex);
    return Step::NextTurn;
  }
  // Fallback for a plan written as plain text instead of through DeliverPlan.
  if (planMode && !resp.Text.empty()) {
    savePlanText(session, services, resp.Text, false);
    finish(Ending::PlanReviewReady);
    return Step::Ended;
  }
  finish(Ending::Done);
  return Step::Ended;
}

// Retry adds nothing to the conversation, Continue adds a nudge, and ReactiveCompact shortens the
// history; all three ask again. Any other outcome ends the run with the record's last error.
Turn::Step Turn::recoverWithheld() {
  auto w = recovery.TryRecoverWithheld();
  if (w.handled && w.action == RecoveryAction::Retry) {
    util::logf("[streamLoop] turn={} recovery=retry (escalated max_output)", turnIndex);
    return Step::NextTurn;
  }
  if (w.handled && w.action == RecoveryAction::Continue) {
    util::logf("[streamLoop] turn={} recovery=continue nudge", turnIndex);
    appendSystemInjection(session, w.nudge, turnIndex);
    return Step::NextTurn;
  }
  if (w.handled && w.action == RecoveryAction::ReactiveCompact) {
    util::logf("[streamLoop] turn={} recovery=reactive_compact", turnIndex);
    // The next turn measures what is left; its figures are not needed here.
    history->compactForRetry(run_.ctx, turnIndex, session.recentFiles(kRecentFiles));
    return Step::NextTurn;
  }
  finish(Ending::RecoveryExhausted, recovery.lastError);
  return Step::Ended;
}

// An answer cut at the output limit: one retry with the raised limit, then continuations.
Turn::Step Turn::cutAnswer() {
  auto d = recovery.HandleMaxOutputTokens();
  // Nothing is sent from here: ask() finds the raised limit in the recovery record on the next
  // turn.
  if (d.action == RecoveryAction::Retry) {
    util::logf("[streamLoop] turn={} max_output escalated, retrying", turnIndex);
    return Step::NextTurn;
  }
  if (d.action != RecoveryAction::Continue) {
    finish(Ending::OutputExhausted);
    return Step::Ended;
  }
  auto bd = budget->Check(answerTokens);
  if (bd.action == BudgetAction::Stop) {
    finish(Ending::DiminishingCutAnswer);
    return Step::Ended;
  }
  // Tool turns do not reset this, so the allowance covers the whole run rather than one answer.
  continuations++;
  if (continuations > kMaxContinuations) {
    finish(Ending::ContinueLimit);
    return Step::Ended;
  }
  // The recovery record's wording wins over the budget's; the bare word is the last resort, so the
  // message is not empty.
  const std::string nudge = !d.nudge.empty() ? d.nudge : !bd.message.empty() ? bd.message : "continue";
  appendSystemInjection(session, nudge, turnIndex);
  return Step::NextTurn;
}

// Results pair with calls by position, and the loop stops at the shorter list. A result holding
// "ERROR" in capitals goes to the failure hook; the duration passed is zero in both cases.
void Turn::runPostToolHooks(const std::vector<types::ToolCall>& calls, const std::vector<std::string>& results) {
  auto h = services.hooks();
  if (!h) return;
  for (size_t i = 0; i < calls.size() && i < results.size(); i++) {
    if (results[i].find("ERROR") != std::string::npos)
      h->RunPostToolFailure(calls[i].Name, calls[i].Params, results[i], util::Duration{0});
    else
      h->RunPostToolUse(calls[i].Name, calls[i].Params, results[i], util::Duration{0});
  }
}

// The hooks get the time since start() on the steady clock, so the figure does not depend on
// wall-clock changes.
void Turn::runStopHooks(const std::string& reason) {
  if (auto h = services.hooks()) h->RunStop(reason, services.clock().steadyNow() - runStart);
}

// The wait is bounded: after drainMaxWait the event goes out even if text is still queued.
void Turn::emitDoneDrained(const std::string& message, const std::string& detail) {
  drainChannel(services.clock(), run_.channel, drainMaxWait, drainPollInterval);
  services.events().Emit("done", "success", message, detail);
}

}  // namespace solvaren::rationalizer
