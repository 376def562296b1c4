// The end of a run, for every way a run ends: its stop reason, the log line, the error line for
// the text channel, the run's summary, the activity event and the stop hooks, in that order.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "rationalizer/context/compaction.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/run_summary.h"
#include "rationalizer/services.h"
#include "rationalizer/session.h"
#include "rationalizer/turn.h"
#include "util/log.h"

namespace solvaren::rationalizer {

namespace {

// What one ending does, as plain data: finish() fills it in its switch and then carries it out in
// one fixed order. An optional left empty means that step is skipped.
struct RunEnd {
  // Not owned: it must point to text that outlives the struct, such as a literal or a constant.
  const char* reason = "";
  // Ignored when `log` is set.
  std::string logSuffix;            // after "[streamLoop] EXIT turn=%d reason=%s"
  std::optional<std::string> log;   // a whole line of its own instead
  std::optional<std::string> channelLine;
  // Stays false for Cancelled alone, the one ending not built by a helper below.
  bool emit = false;
  std::string type, status, message, detail;
  bool drained = false;             // the event waits for the channel to empty first
  std::optional<std::string> hook;  // the stop hooks' reason
};

// For endings where the loop stops by a limit of its own. The event waits for the channel, so it
// follows the text already streamed.
RunEnd done(const char* reason, std::string detail, std::string hook) {
  RunEnd e;
  e.reason = reason;
  e.emit = true;
  e.type = "done";
  e.status = "success";
  e.message = "Concluído";
  e.detail = std::move(detail);
  e.drained = true;
  e.hook = std::move(hook);
  return e;
}

// The event is not held back for the channel. A line for the user's text is not included; the
// cases that want one set channelLine themselves.
RunEnd failed(const char* reason, std::string message, std::string detail, std::string hook) {
  RunEnd e;
  e.reason = reason;
  e.emit = true;
  e.type = "error";
  e.status = "failed";
  e.message = std::move(message);
  e.detail = std::move(detail);
  e.hook = std::move(hook);
  return e;
}

// Unlike done(), it does not wait for the channel, leaves the detail empty and lets the caller
// leave out the stop hooks.
RunEnd success(const char* reason, std::string message, std::optional<std::string> hook) {
  RunEnd e;
  e.reason = reason;
  e.emit = true;
  e.type = "done";
  e.status = "success";
  e.message = std::move(message);
  e.hook = std::move(hook);
  return e;
}

}  // namespace

// Callers return right after it, so it runs once per run. The switch describes the ending; the
// steps below it act on that description.
void Turn::finish(Ending ending, const std::string& text) {
  RunEnd e;
  switch (ending) {
    // No event and no channel line: the stop reason, the log, the summary and the hooks still
    // happen.
    case Ending::Cancelled:
      e.reason = kStopContextCancelled;
      e.hook = "cancelled";
      break;
    case Ending::BudgetExceeded:
      e = failed(kStopBudgetExceeded, "Budget exceeded", text, "budget_exceeded");
      break;
    case Ending::ModelError: {
      // Five endings share kStopLLMError as stop reason; the event's message and the log line tell
      // them apart.
      e = failed(kStopLLMError, "LLM error", text, "error");
      // Measured now, on the session as it stands at the end, in one operation so that both
      // figures match.
      auto [count, tokens] = session.edit([](const std::vector<types::Message>& ms) {
        return std::pair<size_t, int64_t>{ms.size(), calculateMessagesTokens(ms)};
      });
      e.logSuffix = fmt::format(" msgs={} tokens={} err={}", count, tokens, text);
      e.channelLine = "\n[ERROR] " + text;
      break;
    }
    case Ending::EmptyAnswers:
      e = failed(kStopLLMError, "Empty response", "LLM returned empty response after prune+retry", "error");
      // Replaces the usual EXIT line, so the log shows the count of empty answers.
      e.log = fmt::format("[streamLoop] turn={} empty response {} times, giving up", turnIndex, emptyCount);
      e.channelLine = "\n[ERROR] O modelo retornou resposta vazia. Tente reformular ou dividir sua mensagem.";
      break;
    case Ending::Refused:
      e = failed(kStopLLMError, "Refused", "the model declined the request", "error");
      e.channelLine = "\n[ERROR] O modelo recusou o pedido. Reformule sua mensagem.";
      break;
    case Ending::AskUser:
      // The question itself has already reached the channel by now, in the answer's text or sent
      // by askUser().
      e = success(kStopAskUser, "Aguardando resposta", "ask_user");
      break;
    case Ending::PlanDelivered:
      e = success(kStopPlanDelivered, "Plan delivered", "plan_delivered");
      break;
    case Ending::PlanReviewReady:
      e = success(kStopPlanReviewReady, "Plan delivered", std::nullopt);  // the "completed" hooks ran before
      e.logSuffix = " (text fallback)";
      break;
    case Ending::DiminishingAfterTools:
      e = done(kStopDiminishingReturns, "diminishing returns", "done");
      e.logSuffix = " (tool turn)";
      break;
    case Ending::DiminishingCutAnswer:
      e = done(kStopDiminishingReturns, "diminishing returns detected", "done");
      break;
    case Ending::ContinueLimit:
      e = done(kStopAutoContinueLimit, "", "done");
      break;
    case Ending::OutputExhausted:
      e = done(kStopMaxOutputExhausted, "max output tokens recovery exhausted", "done");
      break;
    case Ending::Done:
      // Built with success(), not done(), so the normal ending does not wait for the channel here.
      e = success(kStopDone, "Concluído", std::nullopt);  // the "completed" hooks ran before
      break;
    case Ending::MaxTurns:
      e = success(kStopMaxTurns, "Max turns", "max_turns");
      // The same text goes to the event's detail and to the channel.
      e.detail = text;
      e.channelLine = "\n" + text;
      break;
    case Ending::ContextTooLong: {
      e = failed(kStopLLMError, "Context too long", text, "error");
      auto [count, tokens] = session.edit([](const std::vector<types::Message>& ms) {
        return std::pair<size_t, int64_t>{ms.size(), calculateMessagesTokens(ms)};
      });
      e.logSuffix = fmt::format(" (context too long after compaction) msgs={} tokens={} err={}", count, tokens, text);
      // The user reads a fixed message, while the raw error goes to the log and the event.
      e.channelLine = std::string("\n[ERROR] ") + kContextTooLongMessage;
      break;
    }
    case Ending::RecoveryExhausted:
      e = failed(kStopLLMError, "Recovery exhausted", text, "error");
      // The log names recovery_exhausted, although the stop reason stored in the session is the
      // general model error.
      e.log = fmt::format("[streamLoop] EXIT turn={} reason=recovery_exhausted error={}", turnIndex, text);
      e.channelLine = "\n[ERROR] " + text;
      break;
  }

  // Set before the summary is saved, which works from the same session.
  session.setStopReason(e.reason);
  util::logLine(e.log ? *e.log : fmt::format("[streamLoop] EXIT turn={} reason={}{}", turnIndex, e.reason, e.logSuffix));
  // Sent ahead of the event, so the line is in the channel before listeners hear that the run is
  // over.
  if (e.channelLine) run_.channel->send(run_.ctx, *e.channelLine);
  saveSummarySimple(session, turnIndex, toolCallCount, sigs);
  if (e.emit) {
    if (e.drained) emitDoneDrained(e.message, e.detail);
    else services.events().Emit(e.type, e.status, e.message, e.detail);
  }
  // Last, so for a drained ending the elapsed time given to the hooks includes the wait for the
  // channel.
  if (e.hook) runStopHooks(*e.hook);
}

}  // namespace solvaren::rationalizer
