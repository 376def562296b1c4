// The turn loop of one user message: each turn tidies the history, asks the model with a copy of
// it, stores the answer, then runs the answer's tool calls and loops, or decides how the run ends
// (a stop reason, an activity event and, for failures, an error line in the text channel).
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "llm/client.h"
#include "rationalizer/compaction.h"
#include "rationalizer/context_pressure.h"
#include "rationalizer/pair_repair.h"
#include "rationalizer/pruning.h"
#include "rationalizer/rationalizer.h"
#include "rationalizer/recovery.h"
#include "rationalizer/token_budget.h"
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
// Margin under the effective context from which automatic compaction acts.
constexpr int64_t kAutoCompactMargin = 13000;
// Caps the paths handed to compaction. They come from the front of a sorted set, so with seven
// files touched the first five by path are taken, whatever order they were touched in.
constexpr size_t kRecentFiles = 5;

// Filters the calls of both plan and ask mode. DeliverPlan passes here in ask mode too and is
// taken out afterwards by the step that drops it outside plan mode.
const std::set<std::string>& planSafeTools() {
  static const std::set<std::string> s{"LS",       "Read",      "Stat",     "Tail",       "Find",
                                       "Glob",     "Grep",      "Explore",  "WebFetch",   "WebSearch",
                                       "TodoWrite", "BashOutput", "DeliverPlan", "NotebookRead"};
  return s;
}

// Whether two histories still hold the same messages (cheap checks first).
bool sameHistory(const std::vector<Message>& a, const std::vector<Message>& b) {
  // A message appended or removed meanwhile shows up as a different count, so that case needs no
  // walk through the messages.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const Message &x = a[i], &y = b[i];
    // Content comes last because it is the longest comparison, reached only when all the cheaper
    // fields agree. Tool uses and tool results are compared by their number, not by what they
    // hold.
    if (x.Kind != y.Kind || x.Aged != y.Aged || x.TurnID != y.TurnID || x.Timestamp != y.Timestamp ||
        x.ToolUses.size() != y.ToolUses.size() || x.ToolResults.size() != y.ToolResults.size() || x.Role != y.Role ||
        x.Content != y.Content)
      return false;
  }
  return true;
}

// How one run ends.
struct RunEnd {
  std::string reason;
  std::string logLine;  // the whole "[streamLoop] EXIT ..." line
  // Text for the user in the channel; when absent, nothing is sent there.
  std::optional<std::string> channelLine;
  // When false no activity event goes out, and the four strings below are not read.
  bool emit = false;
  std::string type, status, message, detail;
  // True sends the event through emitDoneDrained, which gets only message and detail; type and
  // status then play no part.
  bool drained = false;
  // The reason given to the stop hooks. Absent means that end() runs none, which the normal
  // completion needs because its hooks have run by then.
  std::optional<std::string> hookReason;
};

}  // namespace

// Takes mu itself, so the loop calls it, through end(), with no lock held.
void Rationalizer::setStopReason(const std::string& reason) {
  std::lock_guard lk(mu);
  lastStopReason = reason;
}

// The duration is the difference of two steady-clock readings, so a change of the system time
// during the run does not distort it. Without hooks nothing happens.
void Rationalizer::runStopHooks(const std::string& reason, util::TimePoint runStart) {
  if (auto h = getHooks()) h->RunStop(reason, clock->steadyNow() - runStart);
}

// Pairs calls and results by index, so results must be in the order of calls; the loop stops at
// the shorter of the two lists.
void Rationalizer::runPostToolHooks(const std::vector<ToolCall>& calls, const std::vector<std::string>& results) {
  auto h = getHooks();
  if (!h) return;
  for (size_t i = 0; i < calls.size() && i < results.size(); i++) {
    // The result text is the only sign of failure available here: "ERROR" in capitals anywhere in
    // it selects the failure hook. The duration is passed as zero because this function gets no
    // timings.
    if (results[i].find("ERROR") != std::string::npos)
      h->RunPostToolFailure(calls[i].Name, calls[i].Params, results[i], util::Duration{0});
    else
      h->RunPostToolUse(calls[i].Name, calls[i].Params, results[i], util::Duration{0});
  }
}

// Fills in token counts the model did not report, charges the output to the governor and emits one
// usage event. The event's detail is "input,output", for example "1200,100".
void Rationalizer::reportToolResponseUsage(const llm::ToolResponse& resp, int64_t estimate) {
  int64_t output = resp.TokensOut;
  // Estimates one token per four characters, counted as code points and not bytes: 400 characters
  // give 100 tokens, accented or not.
  if (output == 0) output = static_cast<int64_t>(util::runeCount(resp.Text)) / 4;
  auto gov = getGovernor();
  int64_t input = resp.TokensIn;
  if (!gov) {
    if (input <= 0 && output <= 0) return;
  } else {
    // Only the output is added, since the loop has already put the input estimate to the governor
    // through RequestTokens. That estimate also stands in for an unreported input in the event.
    gov->AddUsedTokens(output);
    if (input == 0) input = estimate;
  }
  events->Emit("usage", "success", "tokens", fmt::format("{},{}", input, output));
}

// Each pass of the loop makes at most one model request. A continue starts another pass with the
// conversation as it then stands, and every return comes right after end() or doneEnd(), so each
// of these exits records its stop reason and summary.
void Rationalizer::streamLoop(const util::Context& ctx, const TextChannel& ch) {
  types::Phase ph;
  std::shared_ptr<Compactor> comp;
  {
    // The phase is read once for the whole run. A switch made while the run is going on changes
    // neither the tools offered nor the filters until the next run.
    std::lock_guard lk(mu);
    ph = phase;
    reasoningShown = false;
    lastStopReason.clear();
    lastSummary.clear();
    // Made on first use and kept in the member for later runs. Without a client it stays null, and
    // the code below must allow for a null comp.
    if (!compactor) {
      if (auto c = getClient()) {
        compactor = std::make_shared<Compactor>(
            [c](const util::Context& cx, const std::string& text) { return c->Summarize(cx, text); },
            kEffectiveContextTokens);
      }
    }
    comp = compactor;
  }
  const bool planMode = ph == types::Phase::Plan;
  const bool askMode = ph == types::Phase::Ask;
  const auto runStart = clock->steadyNow();

  auto gov = getGovernor();
  // Without a governor the tracker gets a limit of 0.
  BudgetTracker budget(gov ? gov->GetTokenUsage().limit : 0, runStart);
  RecoveryState recovery;
  StreamingToolExecutor executor(*this);
  const std::vector<llm::ToolDef> toolDefs = buildToolDefs(planMode, askMode);

  int64_t toolCallCount = 0;
  // Counts consecutive empty answers: any answer with text or calls sets it back to zero.
  int64_t emptyCount = 0;
  // Counts over the whole run; a tool turn in between does not set it back.
  int64_t continuations = 0;
  int64_t textless = 0;
  std::set<std::string> sigs;

  // Takes mu itself, so it must be called before withHistory and not from inside its function,
  // which may run with mu already held.
  auto recentFiles = [&] {
    std::vector<std::string> out;
    std::lock_guard lk(mu);
    for (const auto& f : distinctFilesTouched) {
      if (out.size() >= kRecentFiles) break;
      out.push_back(f);
    }
    return out;
  };

  // Runs fn over the conversation with the compactor. When fn may ask the model for a summary,
  // it works on a copy without `mu`, and its result replaces the conversation only when nobody
  // changed the conversation meanwhile (false otherwise).
  auto withHistory = [&](bool mayAskModel, const std::function<void(std::vector<Message>&)>& fn) -> bool {
    // Without a model call the work is short enough to do in place under both locks, mu first and
    // compactorMu second. Nothing can change the conversation midway, so this path always
    // succeeds.
    if (!mayAskModel) {
      std::lock_guard lk(mu);
      std::lock_guard cl(compactorMu);
      fn(messages);
      return true;
    }
    // Two copies are needed: fn changes one, and the other stays as it was for the comparison at
    // the end.
    std::vector<Message> before;
    {
      std::lock_guard lk(mu);
      before = messages;
    }
    std::vector<Message> work = before;
    {
      // Only compactorMu is held while the model may be writing a summary, so other tasks can
      // still read and extend the conversation.
      std::lock_guard cl(compactorMu);
      fn(work);
    }
    std::lock_guard lk(mu);
    // A message added during the summary would be lost if the copy were put back, so the copy is
    // dropped instead and the caller decides what to do.
    if (!sameHistory(messages, before)) return false;
    messages = std::move(work);
    return true;
  };

  // Whether automatic compaction could reach the model at `tokens` (the history is large enough
  // for micro-compaction, which may precede a summary, and the breaker is closed).
  auto compactionMayAskModel = [&](int64_t tokens, int64_t threshold) {
    // With no compactor there is no summary to ask for, so the caller can work in place.
    if (!comp) return false;
    std::lock_guard cl(compactorMu);
    return !comp->circuitIsOpen() && tokens > threshold;
  };

  // Records and announces the end but does not leave the loop; the caller must return after it.
  // The stop reason is stored first, so whoever reacts to the channel line, the event or the hooks
  // already finds it set.
  auto end = [&](int64_t turn, const RunEnd& e) {
    setStopReason(e.reason);
    util::logLine(e.logLine);
    if (e.channelLine) ch->send(ctx, *e.channelLine);
    saveSummarySimple(turn, toolCallCount, sigs);
    if (e.emit) {
      if (e.drained) emitDoneDrained(ch, e.message, e.detail);
      else events->Emit(e.type, e.status, e.message, e.detail);
    }
    if (e.hookReason) runStopHooks(*e.hookReason, runStart);
  };
  auto exitLine = [](int64_t turn, const std::string& reason, const std::string& suffix = "") {
    return fmt::format("[streamLoop] EXIT turn={} reason={}{}", turn, reason, suffix);
  };
  // The shared form of the endings shown as "Concluído". It sends no channel line; detail carries
  // the explanation, if there is one.
  auto doneEnd = [&](int64_t turn, const std::string& reason, const std::string& suffix, const std::string& detail,
                     bool drained, std::optional<std::string> hook) {
    RunEnd e;
    e.reason = reason;
    e.logLine = exitLine(turn, reason, suffix);
    e.emit = true;
    e.type = "done";
    e.status = "success";
    e.message = "Concluído";
    e.detail = detail;
    e.drained = drained;
    e.hookReason = std::move(hook);
    end(turn, e);
  };

  for (int64_t turn = 0;; turn++) {
    // 1. Cancellation is looked at here only.
    if (ctx.done()) {
      // A cancelled run emits no event and writes nothing to the channel from here; the stop
      // reason and the "cancelled" hook carry the news.
      RunEnd e;
      e.reason = kStopContextCancelled;
      e.logLine = exitLine(turn, e.reason);
      e.hookReason = "cancelled";
      end(turn, e);
      return;
    }
    util::logf("[streamLoop] turn={} plan={}", turn, planMode);

    // 2. Tidying.
    const auto recent = recentFiles();
    TidyReport tidy;
    int64_t tokensNow;
    {
      // The lock covers the count alone and is released before compactionMayAskModel takes
      // compactorMu.
      std::lock_guard lk(mu);
      tokensNow = calculateMessagesTokens(messages);
    }
    // Decides whether tidying works on a copy. The multiplication comes first because 80 / 100
    // alone is 0 in integers; a limit of 200000 would give a mark of 160000.
    const bool detach = compactionMayAskModel(tokensNow, kEffectiveContextTokens * 80 / 100);
    bool applied = withHistory(detach, [&](std::vector<Message>& msgs) {
      tidy = tidyForTurn(ctx, msgs, comp.get(), turn, recent);
    });
    // The tidied copy was dropped, so the steps that need no model run on the live conversation
    // instead. The prune report is replaced too, as the earlier one describes work that was not
    // kept. Pair repair comes last, to see what pruning left.
    if (!applied) {
      util::logf("[streamLoop] turn={} history changed during compaction; compacting next turn", turn);
      std::lock_guard lk(mu);
      ageSystemInjections(messages, turn);
      tidy.prune = pruneMessages(messages);
      sanitizeToolPairs(messages);
    }
    // The request gets its own copy, so mu is free for the whole length of the model call.
    std::vector<Message> request;
    {
      std::lock_guard lk(mu);
      request = messages;
    }
    if (tidy.prune.acted) events->Emit("thinking", "running", tidy.prune.activityMessage(), "");

    // 3. Token budget of the governor (console only).
    int64_t estimate = 0;
    // Asked before the request, so a refusal ends the run without reaching the model. Without a
    // governor the estimate stays 0.
    if (gov) {
      estimate = calculateMessagesTokens(request);
      if (auto st = gov->RequestTokens(estimate); !st) {
        RunEnd e;
        e.reason = kStopBudgetExceeded;
        e.logLine = exitLine(turn, e.reason);
        e.emit = true;
        e.type = "error";
        e.status = "failed";
        e.message = "Budget exceeded";
        e.detail = st.error().message;
        e.hookReason = "budget_exceeded";
        end(turn, e);
        return;
      }
    }

    // 4. The one-shot skill goes with this request.
    auto client = getClient();
    llm::ChatOptions opts;
    {
      std::lock_guard lk(mu);
      // Taken and cleared under one hold of the lock, so no two requests can carry it. It is gone
      // from here on, even when this request fails or its answer is empty.
      if (pendingSkill) {
        opts.Skill = std::move(*pendingSkill);
        pendingSkill.reset();
      }
    }

    // 5. The model request.
    events->Emit("thinking", "running", "Pensando", "");
    // This is where a recovery retry takes effect: the retry paths below merely continue, and the
    // next request picks up the raised limit here. Otherwise MaxTokens keeps its default.
    if (recovery.outputLimit == kEscalatedOutputLimit) opts.MaxTokens = static_cast<int>(kEscalatedOutputLimit);
    // A missing client becomes an ordinary error result, so it ends the run by the same path as a
    // failed request.
    util::Result<llm::ToolResponse> answer =
        client ? client->ChatWithTools(ctx, request, toolDefs, ch, opts)
               : util::Result<llm::ToolResponse>(util::fail("LLM client not initialized"));
    if (!answer) {
      const std::string err = answer.error().message;
      // Takes back the estimate put to the governor above, so that a failed request does not count
      // as spending.
      if (gov) gov->AddUsedTokens(-estimate);
      if (auto a = Audit()) a->LogError("streamLoop", "ChatWithTools", err);
      size_t count;
      int64_t tokens;
      {
        std::lock_guard lk(mu);
        count = messages.size();
        tokens = calculateMessagesTokens(messages);
      }
      RunEnd e;
      e.reason = kStopLLMError;
      e.logLine = exitLine(turn, e.reason, fmt::format(" msgs={} tokens={} err={}", count, tokens, err));
      e.channelLine = "\n[ERROR] " + err;
      e.emit = true;
      e.type = "error";
      e.status = "failed";
      e.message = "LLM error";
      e.detail = err;
      e.hookReason = "error";
      end(turn, e);
      return;
    }
    const llm::ToolResponse& resp = *answer;
    reportToolResponseUsage(resp, estimate);
    util::logf("[streamLoop] turn={} stopReason={} tools={} textLen={}", turn, resp.StopReason, resp.ToolCalls.size(),
               resp.Text.size());

    // 6. An empty answer is tolerated once: the history is pruned harder and the request repeated.
    if (resp.Text.empty() && resp.ToolCalls.empty()) {
      emptyCount++;
      if (emptyCount >= 2) {
        RunEnd e;
        e.reason = kStopLLMError;
        e.logLine = fmt::format("[streamLoop] turn={} empty response {} times, giving up", turn, emptyCount);
        e.channelLine = "\n[ERROR] O modelo retornou resposta vazia. Tente reformular ou dividir sua mensagem.";
        e.emit = true;
        e.type = "error";
        e.status = "failed";
        e.message = "Empty response";
        e.detail = "LLM returned empty response after prune+retry";
        e.hookReason = "error";
        end(turn, e);
        return;
      }
      int64_t before, after, saved;
      int stale;
      {
        std::lock_guard lk(mu);
        // Measuring, pruning and measuring again share one hold of the lock, so the logged
        // difference comes from these steps alone.
        before = contextPressure(messages);
        stale = pruneStaleMessages(messages);
        saved = forceCompactMessages(messages);
        sanitizeToolPairs(messages);
        after = contextPressure(messages);
      }
      util::logf("[streamLoop] turn={} empty response, stale={} compacted={}B ({}→{} bytes), retrying", turn, stale,
                 saved, before, after);
      continue;
    }
    emptyCount = 0;

    // 7. Store the answer; the calls become the engine's own records.
    saveAssistantMessageFromToolResponse(resp, turn);
    // The stored answer already contains these calls, which is why the blocked and rejected paths
    // below add result messages although no tool ran.
    std::vector<ToolCall> calls;
    calls.reserve(resp.ToolCalls.size());
    for (const auto& c : resp.ToolCalls) calls.push_back(ToolCall{c.ID, c.Name, c.Params});

    // 8. A question to the user ends the run, in every phase.
    if (auto it = std::find_if(calls.begin(), calls.end(), [](const ToolCall& c) { return c.Name == "AskUser"; });
        it != calls.end()) {
      std::string question = it->getParam({"question", "q", "message"});
      // An AskUser call without a question does not end the run; it goes on to the phase filters
      // like any other call.
      if (!question.empty()) {
        // Covers all the calls of the answer: whatever came along with the question is not run.
        appendFilteredToolResults(calls, "User input requested.", turn, false);
        // The user must see what to answer, even when the model asked only through the tool.
        if (resp.Text.find(question) == std::string::npos)
          ch->send(ctx, resp.Text.empty() ? question : "\n\n" + question);
        RunEnd e;
        e.reason = kStopAskUser;
        e.logLine = exitLine(turn, e.reason);
        e.emit = true;
        e.type = "done";
        e.status = "success";
        e.message = "Aguardando resposta";
        e.hookReason = "ask_user";
        end(turn, e);
        return;
      }
    }

    // 9. Phase filters.
    std::vector<ToolCall> kept;
    if (planMode) {
      auto dp = std::find_if(calls.begin(), calls.end(), [](const ToolCall& c) { return c.Name == "DeliverPlan"; });
      // The first DeliverPlan decides the turn. Valid or not, the other calls of the same answer
      // are not run.
      if (dp != calls.end()) {
        std::string plan = dp->getParam({"plan", "content", "text"});
        if (isValidPlan(plan)) {
          savePlanText(plan, true);
          appendFilteredToolResults(calls, "Plan delivered for review.", turn, false);
          RunEnd e;
          e.reason = kStopPlanDelivered;
          e.logLine = exitLine(turn, e.reason);
          e.emit = true;
          e.type = "done";
          e.status = "success";
          e.message = "Plan delivered";
          e.hookReason = "plan_delivered";
          end(turn, e);
          return;
        }
        util::logf("[streamLoop] turn={} DeliverPlan invalid (len={})", turn, plan.size());
        // The refusal is given twice, as the calls' results and as a note with instructions, and
        // the next turn lets the model submit again.
        appendFilteredToolResults(
            calls, "rejected: plan needs concrete code changes with file paths and action verbs, minimum 200 chars",
            turn, true);
        appendSystemInjection(
            "[DeliverPlan] Plan rejected — needs concrete code changes.\nResubmit with ## Mudanças listing real file "
            "paths and change verbs. Total ≥200 chars.",
            turn);
        continue;
      }
      // A mixed answer is not refused as a whole: the calls on the list run and the others are
      // dropped.
      for (const auto& c : calls)
        if (planSafeTools().count(c.Name)) kept.push_back(c);
      // Only an answer whose calls were all filtered out is blocked. One without calls passes, to
      // be handled as text in step 11.
      if (!calls.empty() && kept.empty()) {
        appendFilteredToolResults(calls, "blocked: write tools not available in plan mode", turn, true);
        appendSystemInjection("[SYSTEM] Write tools blocked in plan mode. Use read-only tools, then call DeliverPlan.",
                              turn);
        continue;
      }
    } else if (askMode) {
      for (const auto& c : calls)
        if (planSafeTools().count(c.Name)) kept.push_back(c);
      if (!calls.empty() && kept.empty()) {
        appendFilteredToolResults(calls, "blocked: write tools not available in ask mode", turn, true);
        appendSystemInjection("[SYSTEM] Write tools not available in ask mode. Answer directly.", turn);
        continue;
      }
    } else {
      kept = calls;
    }
    // Outside plan mode there is no plan to deliver. If this was the only call, kept is now empty
    // and the answer is treated as text only.
    if (!planMode) std::erase_if(kept, [](const ToolCall& c) { return c.Name == "DeliverPlan"; });

    // Uses the reported counts, without the estimates made for the usage event; the cast makes the
    // sum 64-bit.
    const int64_t answerTokens = static_cast<int64_t>(resp.TokensIn) + resp.TokensOut;

    if (!kept.empty()) {
      // 10. Tool turn.
      if (budget.Check(answerTokens).action == BudgetAction::Stop && toolCallCount > 0) {
        doneEnd(turn, kStopDiminishingReturns, " (tool turn)", "diminishing returns", true, "done");
        return;
      }
      // Text of spaces alone counts as none. If turns 0, 1 and 2 all bring calls without text, the
      // activity first appears in turn 2.
      if (util::trimSpace(resp.Text).empty()) {
        textless++;
        if (textless >= kTextlessNotice) {
          std::vector<std::string> names;
          for (const auto& c : kept) names.push_back(c.Name);
          events->Emit("thinking", "running", "Trabalhando",
                       fmt::format("turn {}, tools: {}", turn, util::join(names, ", ")));
        }
      } else {
        textless = 0;
      }
      if (auto h = getHooks())
        for (const auto& c : kept) (void)h->RunPreToolUse(c.Name, c.Params);
      events->Emit("thinking", "running", "Executando", "");
      // The results must match kept index by index, as the hooks and the stored results both rely
      // on that pairing.
      std::vector<std::string> results = executor.ExecuteBatched(ctx, kept, ch);
      toolCallCount += static_cast<int64_t>(kept.size());
      for (const auto& c : kept) sigs.insert(toolCallNormalizedSig(c.ID, c.Name, c.Params));
      runPostToolHooks(kept, results);
      appendToolResults(results, kept, turn);

      // The comparison is strict: 25 calls do not start the check, 26 do. A batch counts in full,
      // so 24 calls followed by a batch of three make 27.
      if (toolCallCount > kCompactCheckAfterCalls) {
        int64_t tokens;
        {
          std::lock_guard lk(mu);
          tokens = calculateMessagesTokens(messages);
        }
        // The extra 1 makes up for the strict comparison in compactionMayAskModel, so reaching the
        // margin exactly is enough. With a limit of 200000, 187000 tokens qualify and 186999 do
        // not.
        const bool mayAsk = compactionMayAskModel(tokens, kEffectiveContextTokens - kAutoCompactMargin - 1);
        const auto paths = recentFiles();
        if (!withHistory(mayAsk, [&](std::vector<Message>& msgs) { tidyAfterToolTurn(ctx, msgs, comp.get(), turn, paths); }))
          util::logf("[streamLoop] turn={} history changed during compaction; compacting next turn", turn);
      }

      // Checked after the results are stored, so a run stopped here keeps the work of its last
      // batch in the conversation.
      if (auto mt = recovery.CheckMaxTurns(); mt.stop) {
        RunEnd e;
        e.reason = kStopMaxTurns;
        e.logLine = exitLine(turn, e.reason);
        e.channelLine = "\n" + mt.message;
        e.emit = true;
        e.type = "done";
        e.status = "success";
        e.message = "Max turns";
        e.detail = mt.message;
        e.hookReason = "max_turns";
        end(turn, e);
        return;
      }
      // A finished tool turn is progress, so recovery from earlier cut answers starts afresh.
      recovery.Reset();
      continue;
    }

    // 11. Text only.
    if (!recovery.withheldStopReason.empty()) {
      auto w = recovery.TryRecoverWithheld();
      if (w.handled && w.action == RecoveryAction::Retry) {
        util::logf("[streamLoop] turn={} recovery=retry (escalated max_output)", turn);
        continue;
      }
      if (w.handled && w.action == RecoveryAction::Continue) {
        util::logf("[streamLoop] turn={} recovery=continue nudge", turn);
        appendSystemInjection(w.nudge, turn);
        continue;
      }
      if (w.handled && w.action == RecoveryAction::ReactiveCompact) {
        util::logf("[streamLoop] turn={} recovery=reactive_compact", turn);
        int64_t tokens;
        {
          std::lock_guard lk(mu);
          tokens = calculateMessagesTokens(messages);
        }
        const auto paths = recentFiles();
        // Passes true because compaction may ask the model, so it works on a copy. Its outcome is
        // ignored: the next turn asks again with whatever history is in place, and without a
        // compactor this is a plain retry.
        if (comp)
          (void)withHistory(true, [&](std::vector<Message>& msgs) {
            (void)comp->AutoCompactIfNeeded(ctx, msgs, tokens, paths);
          });
        continue;
      }
      // Reached when recovery did not handle the case or chose none of the three actions above.
      RunEnd e;
      e.reason = kStopLLMError;
      e.logLine = fmt::format("[streamLoop] EXIT turn={} reason=recovery_exhausted error={}", turn, recovery.lastError);
      e.channelLine = "\n[ERROR] " + recovery.lastError;
      e.emit = true;
      e.type = "error";
      e.status = "failed";
      e.message = "Recovery exhausted";
      e.detail = recovery.lastError;
      e.hookReason = "error";
      end(turn, e);
      return;
    }

    if (resp.StopReason == llm::kStopMaxTokens) {
      auto d = recovery.HandleMaxOutputTokens();
      if (d.action == RecoveryAction::Retry) {
        util::logf("[streamLoop] turn={} max_output escalated, retrying", turn);
        continue;
      }
      if (d.action == RecoveryAction::Continue) {
        // The budget is looked at before the continuation is counted, so diminishing returns win
        // over the continuation limit when both apply.
        auto bd = budget.Check(answerTokens);
        if (bd.action == BudgetAction::Stop) {
          doneEnd(turn, kStopDiminishingReturns, "", "diminishing returns detected", true, "done");
          return;
        }
        continuations++;
        // The eighth continuation still passes, since 8 > 8 is false; the ninth ends the run
        // before its nudge is added.
        if (continuations > kMaxContinuations) {
          doneEnd(turn, kStopAutoContinueLimit, "", "", true, "done");
          return;
        }
        // Recovery's own nudge goes first, then the budget's message, and the fixed word last, so
        // the model gets some text to act on.
        std::string nudge = !d.nudge.empty() ? d.nudge : !bd.message.empty() ? bd.message : "continue";
        appendSystemInjection(nudge, turn);
        continue;
      }
      doneEnd(turn, kStopMaxOutputExhausted, "", "max output tokens recovery exhausted", true, "done");
      return;
    }

    // Run here and not through end(), so the two endings below leave hookReason unset; otherwise
    // the hooks would run twice for one ending.
    runStopHooks("completed", runStart);
    auto bd = budget.Check(answerTokens);
    // The run goes on only when the tracker also supplies a message to send; GoOn with an empty
    // message lets it end.
    if (bd.action == BudgetAction::GoOn && !bd.message.empty()) {
      appendSystemInjection(bd.message, turn);
      continue;
    }
    // In plan mode an answer without calls is itself kept as the plan. This path does not put it
    // through isValidPlan, unlike a plan sent with DeliverPlan.
    if (planMode && !resp.Text.empty()) {
      savePlanText(resp.Text, false);
      RunEnd e;
      e.reason = kStopPlanReviewReady;
      e.logLine = exitLine(turn, e.reason, " (text fallback)");
      e.emit = true;
      e.type = "done";
      e.status = "success";
      e.message = "Plan delivered";
      end(turn, e);
      return;
    }
    doneEnd(turn, kStopDone, "", "", false, std::nullopt);
    return;
  }
}

}  // namespace solvaren::rationalizer
