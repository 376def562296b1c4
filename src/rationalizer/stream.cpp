// The entry for one user message: prepares the conversation (auto-clear, the system message on
// first use, the user's message, a finished checklist), then starts one worker task that runs the
// turn loop and returns at once with the text channel the worker closes at the end of the run.
#include <execinfo.h>

#include <exception>
#include <string>

#include <fmt/format.h>

#include "llm/client.h"
#include "rationalizer/auto_clear.h"
#include "rationalizer/rationalizer.h"
#include "util/log.h"
#include "util/utf8.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

// The frames of the catching task, as far as the platform can name them.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return "(no stack trace)";
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names[i];
    out += '\n';
  }
  ::free(names);
  return out;
}

}  // namespace

std::string Rationalizer::maybeAutoClear() {
  auto ws = getWorkspace();
  if (!ws || !ws->Rules || !ws->Rules->AutoClear.Enabled) return {};
  const auto& ac = ws->Rules->AutoClear;
  AutoClearSettings settings{ac.Enabled, ac.MaxTurns, ac.MaxTokensPct, ac.Notify};
  AutoClearCounts counts;
  {
    std::lock_guard lk(mu);
    counts = countForAutoClear(messages);
  }
  const llm::ModelDef* def = llm::GetModel(modelName());
  std::string reason = autoClearReason(settings, counts, def ? def->MaxContext : 0);
  if (!reason.empty()) Clear();
  return reason;
}

util::Result<agent::TextStream> Rationalizer::StreamWithTools(const util::Context& ctx, const std::string& userMessage) {
  // A workspace switch waits for this message to be in place, and this message for a switch.
  std::unique_lock runs(runsMu);
  if (!getClient()) {
    auto st = InitForTUI();
    if (!st) return util::fail(util::wrap("LLM client not initialized", st.error()));
  }

  std::string cleared = maybeAutoClear();
  if (!cleared.empty()) {
    auto ws = getWorkspace();
    if (ws && ws->Rules && ws->Rules->AutoClear.Notify) events->Emit("done", "success", "Contexto auto-limpo", cleared);
  }

  std::unique_lock lk(mu);
  // The system message needs files read (snapshot, skills, workspace context): that happens
  // with the lock released, and again should another task empty the conversation meanwhile.
  std::optional<PromptPrefetch> pf;
  while (messages.empty() && !pf) {
    const bool wantSnapshot = !snapshotEnsured;
    lk.unlock();
    if (!getWorkspace()) loadProjectConfig();
    bool attempted = false;
    if (auto ws = getWorkspace(); wantSnapshot && ws && ws->Exists()) {
      (void)ws->EnsureSnapshot();  // its outcome does not stop the message; never retried
      attempted = true;
    }
    pf = prefetchPrompt();
    lk.lock();
    if (attempted) snapshotEnsured = true;
  }
  if (messages.empty()) {
    types::Message sys;
    sys.Role = "system";
    sys.Content = assembleSystemPrompt(pf->skillsHint) + pf->context;
    sys.Timestamp = clock->now();
    messages.push_back(std::move(sys));
  }

  // Notes a previous run left at the end must not precede the new request.
  while (!messages.empty() && messages.back().Role == "user" && messages.back().Kind == types::KindSystemInjection) {
    util::logf("[StreamWithTools] removed orphaned system injection: {}", util::firstRunes(messages.back().Content, 60));
    messages.pop_back();
  }

  types::Message user;
  user.Role = "user";
  user.Content = userMessage;
  user.Timestamp = clock->now();
  messages.push_back(std::move(user));

  if (!checklist.empty()) {
    bool allDone = true;
    for (const auto& [id, item] : checklist)
      if (item.Status != "completed") allDone = false;
    if (allDone) {
      releasePlanContext();
      checklist.clear();
      checklistActive = false;
      taskNextID = 0;
    }
  }
  lastPlanText.clear();
  lk.unlock();

  auto ch = util::Channel<std::string>::make(kTextChannelCapacity);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The run's own context: the caller's cancellation reaches it, and so does a workspace switch.
  auto runScope = util::Context::withCancel(ctx);
  util::Context runCtx = runScope.first;
  std::function<void()> cancelRun = runScope.second;
  std::jthread worker([this, ctx = runCtx, cancelRun, ch, finished] {
    std::optional<std::string> crash;
    try {
      streamLoop(ctx, ch);
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown failure";
    }
    if (!crash) {
      std::string reason = LastStopReason();
      if (reason == kStopBudgetExceeded) ch->trySend("\n[ERROR] Budget de tokens excedido. Sessão encerrada.");
      else if (reason == kStopContextCancelled) ch->trySend("\n[CANCELLED] Operação cancelada.");
    } else {
      util::logf("[streamLoop] PANIC: {}\n{}", *crash, stackTrace());
      ch->trySend(fmt::format("\n[ERRO FATAL] Panic no stream: {}", *crash));
      events->Emit("error", "failed", "Panic", *crash);
    }
    ch->close();
    cancelRun();  // releases the run's context from the caller's
    finished->store(true);
  });
  {
    std::lock_guard wl(workersMu);
    reapWorkersLocked();
    workers.push_back(Worker{std::move(worker), finished, cancelRun});
  }
  return ch;
}

void Rationalizer::drainChannel(const TextChannel& ch, util::Duration maxWait) {
  const auto deadline = clock->steadyNow() + maxWait;
  while (ch->size() > 0 && clock->steadyNow() < deadline) clock->sleep(util::Context::background(), drainPollInterval);
}

void Rationalizer::emitDoneDrained(const TextChannel& ch, const std::string& message, const std::string& detail) {
  drainChannel(ch, drainMaxWait);
  events->Emit("done", "success", message, detail);
}

}  // namespace solvaren::rationalizer
