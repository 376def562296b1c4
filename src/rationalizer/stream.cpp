// The entry for one user message: prepares the conversation (auto-clear, the system message on
// first use, the user's message, a finished checklist), then starts one worker task that runs the
// turn loop and returns at once with the text channel the worker closes at the end of the run.
#include <execinfo.h>

#include <exception>
#include <string>

#include <fmt/format.h>

#include "llm/client.h"
#include "rationalizer/context/auto_clear.h"
#include "rationalizer/prompt/system_prompt.h"
#include "rationalizer/rationalizer.h"
#include "rationalizer/turn.h"
#include "util/log.h"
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
  auto ws = services_.workspace();
  if (!ws || !ws->Rules || !ws->Rules->AutoClear.Enabled) return {};
  const auto& ac = ws->Rules->AutoClear;
  AutoClearSettings settings{ac.Enabled, ac.MaxTurns, ac.MaxTokensPct, ac.Notify};
  const AutoClearCounts counts = session_.edit([](const std::vector<types::Message>& ms) { return countForAutoClear(ms); });
  const llm::ModelDef* def = llm::GetModel(services_.modelName());
  std::string reason = autoClearReason(settings, counts, def ? def->MaxContext : 0);
  if (!reason.empty()) Clear();
  return reason;
}

util::Result<agent::TextStream> Rationalizer::StreamWithTools(const util::Context& ctx, const std::string& userMessage) {
  // A workspace switch waits for this message to be in place, and this message for a switch.
  std::unique_lock runs(runsMu);
  if (!services_.client()) {
    auto st = InitForTUI();
    if (!st) return util::fail(util::wrap("LLM client not initialized", st.error()));
  }

  std::string cleared = maybeAutoClear();
  if (!cleared.empty()) {
    auto ws = services_.workspace();
    if (ws && ws->Rules && ws->Rules->AutoClear.Notify)
      services_.events().Emit("done", "success", "Contexto auto-limpo", cleared);
  }
  openMessage(userMessage);
  return startRun(ctx);
}

void Rationalizer::openMessage(const std::string& userMessage) {
  // The system message needs files read (snapshot, skills, workspace context): that happens
  // without the session's lock, and again should another task empty the conversation meanwhile.
  std::optional<Session::SystemPromptBuilder> system;
  while (!session_.beginMessage(userMessage, system ? &*system : nullptr)) {
    const bool wantSnapshot = !session_.snapshotEnsured();
    if (!services_.workspace()) loadProjectConfig();
    bool attempted = false;
    if (auto ws = services_.workspace(); wantSnapshot && ws && ws->Exists()) {
      // Its outcome does not stop the message, and it is not tried again; a failure is logged.
      if (auto snap = ws->EnsureSnapshot(); !snap) util::logf("[snapshot] {}", snap.error().message);
      attempted = true;
    }
    PromptPrefetch pf = prefetchPrompt(services_);
    if (attempted) session_.markSnapshotEnsured();
    system = promptBuilder(std::move(pf.skillsHint), std::move(pf.context));
  }
}

TextChannel Rationalizer::startRun(const util::Context& ctx) {
  auto ch = util::Channel<std::string>::make(kTextChannelCapacity);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The run's own context: the caller's cancellation reaches it, and so does a workspace switch.
  auto runScope = util::Context::withCancel(ctx);
  util::Context runCtx = runScope.first;
  std::function<void()> cancelRun = runScope.second;
  std::jthread worker([this, runCtx, cancelRun, ch, finished] {
    runWorker(runCtx, ch);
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

void Rationalizer::runWorker(const util::Context& ctx, const TextChannel& ch) {
  std::optional<std::string> crash;
  try {
    Turn(TurnParts{services_, session_, runner_, compaction_, drainMaxWait, drainPollInterval}, toolRun(ctx, ch)).run();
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
    services_.events().Emit("error", "failed", "Panic", *crash);
  }
}

void Rationalizer::reapWorkersLocked() {
  std::erase_if(workers, [](Worker& w) {
    if (!w.finished->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
}

}  // namespace solvaren::rationalizer
