/*
 * Supervises subagents from start to recorded result. Start checks the state and hands over to a
 * background supervisor, which launches the worker in executeWithLifecycle, waits on channels, and
 * passes the outcome to handleComplete or handleError. The control methods run on the caller's
 * thread and meet the supervisor only through the instance's channels and status, so an accepted
 * request may take effect after the method has returned. The instance's status decides which
 * requests are accepted, and the registry keeps the results that dependency checks and status
 * queries read later.
 */
#include "subagents/lifecycle.h"

#include <chrono>

#include <fmt/format.h>

#include "util/background.h"
#include "util/wait_any.h"
#include "util/log.h"

namespace solvaren::subagents {

namespace {

constexpr const char* kDone = "done";

// Drops every request waiting in a pause or resume slot.
void drain(const util::ChannelPtr<bool>& ch) {
  // A null channel is accepted and left alone. tryRecv never waits, so the loop ends as soon as
  // the slot is empty.
  if (ch)
    while (ch->tryRecv()) {
    }
}

util::Error contextError(const util::Context& ctx) {
  return ctx.err().value_or(util::Error("context canceled", util::ErrorCode::Canceled));
}

}  // namespace

LifecycleManager::LifecycleManager(std::shared_ptr<Registry> registry_, std::shared_ptr<Spawner> spawner_)
    : registry(std::move(registry_)), spawner(std::move(spawner_)) {}

// The lock makes the three change together. The handlers copy their callback under the same lock
// and call it after releasing it, so a callback may itself call SetCallbacks without a deadlock.
void LifecycleManager::SetCallbacks(OnComplete c, OnError e, OnProgress p) {
  std::lock_guard lk(callbacksMu);
  onComplete = std::move(c);
  onError = std::move(e);
  onProgress = std::move(p);
}

// A full id takes precedence; the short form is tried only when no active instance has that exact
// id.
SubagentPtr LifecycleManager::find(const std::string& id) const {
  if (auto s = registry->Get(id)) return s;
  return registry->GetByShortID(id);
}

util::Status LifecycleManager::Start(const SubagentPtr& instance, WorkerFunc worker) {
  if (!instance) return util::fail("subagent não encontrado: ");
  const SubagentStatus status = instance->GetStatus();
  if (status == kStatusWaiting) return util::fail("subagent aguardando dependências");
  if (status != kStatusPending) return util::fail(fmt::format("subagent não está pendente (status={})", status));
  // Existing channels are kept, because others may already hold them. They must exist before the
  // supervisor starts, as it fetches them once and never looks again.
  if (!instance->CancelChan()) instance->InitChannels();
  instance->SetStatus(kStatusSpawning);
  instance->SetStartedAt(now());
  instance->AddAction("Iniciando subagent", "in_progress");

  util::Context ctx;
  std::function<void()> cancel;
  if (instance->Timeout > 0) {
    std::tie(ctx, cancel) =
        util::Context::withTimeout(util::backgroundContext(), std::chrono::seconds(instance->Timeout));
  } else {
    std::tie(ctx, cancel) = util::Context::withCancel(util::backgroundContext());
  }

  // The captured shared pointer keeps the manager alive until the run has been recorded.
  // shared_from_this() throws unless the manager is itself owned by a shared_ptr.
  util::goBackground([self = shared_from_this(), instance, worker = std::move(worker), ctx, cancel] {
    instance->SetStatus(kStatusRunning);
    instance->AddAction("Subagent em execução", kDone);
    util::Status run = self->executeWithLifecycle(ctx, instance, worker);
    if (run) self->handleComplete(*instance);
    else self->handleError(*instance, run.error());
    // A worker still running stops at its next look at the context; its late result is dropped.
    cancel();
  });
  return util::ok();
}

util::Status LifecycleManager::executeWithLifecycle(const util::Context& ctx, const SubagentPtr& instance,
                                                    WorkerFunc worker) {
  // One slot, so the worker never blocks once nobody listens any more.
  auto result = util::Channel<util::Status>::make(1);
  // An empty worker counts as immediate success. The worker runs apart from the wait below, so
  // cancellation or a time-out ends the supervision even while the worker is still busy.
  util::goBackground([instance, worker = std::move(worker), ctx, result] {
    util::Status r = worker ? worker(ctx, *instance) : util::Status(util::ok());
    result->trySend(std::move(r));
  });

  const auto pauseCh = instance->PauseChan();
  const auto resumeCh = instance->ResumeChan();
  const auto cancelCh = instance->CancelChan();
  for (;;) {
    std::optional<bool> pauseReq;
    std::optional<util::Status> outcome;
    // The wait set and its receiving slots are built anew each round, so nothing received before a
    // pause is mistaken for a new event after it.
    util::WaitAny running;
    const size_t onPause = running.recv(pauseCh, &pauseReq);
    const size_t onCancel = running.closed(cancelCh);
    const size_t onDeadline = running.done(ctx);
    const size_t onResult = running.recv(result, &outcome);
    const size_t got = running.wait();
    if (got == onCancel) {
      instance->SetStatus(kStatusCancelled);
      return util::fail("cancelado pelo usuário");
    }
    if (got == onDeadline) {
      instance->SetStatus(kStatusError);
      // This short text is interim: handleError replaces it with the returned message, which for a
      // Timeout of 30 reads "timeout após 30s".
      instance->SetError("timeout");
      return util::fail(fmt::format("timeout após {}s", instance->Timeout));
    }
    if (got == onResult) return outcome ? std::move(*outcome) : util::Status(util::ok());
    if (got != onPause) continue;

    // Pausing here only stops the supervisor from taking the result; it sends the worker no
    // signal. The context's clock keeps running too: with a Timeout of 60, a run paused after 20
    // seconds and not resumed ends 40 seconds later.
    instance->SetStatus(kStatusPaused);
    instance->AddAction("Pausado", kDone);
    // A request made before this pause began is spent: a resume must not end the new pause at
    // once, nor a second pause (asked while the first was being taken) start again after it.
    drain(resumeCh);
    std::optional<bool> resumeReq;
    util::WaitAny paused;
    const size_t pDeadline = paused.done(ctx);
    const size_t pCancel = paused.closed(cancelCh);
    paused.recv(resumeCh, &resumeReq);
    const size_t p = paused.wait();
    // No status is set on this path; handleError turns "paused" into the error status.
    if (p == pDeadline) return util::fail(contextError(ctx));
    if (p == pCancel) {
      instance->SetStatus(kStatusCancelled);
      return util::fail("cancelado durante pausa");
    }
    drain(pauseCh);
    instance->SetStatus(kStatusRunning);
    instance->AddAction("Retomado", kDone);
  }
}

void LifecycleManager::handleComplete(Subagent& instance) {
  // Charged before the result is published: whoever sees the result sees its cost counted.
  spawner->UpdateBudget(instance.TokensUsed());
  instance.SetStatus(kStatusCompleted);
  instance.SetProgress(100);
  instance.AddAction("Concluído com sucesso", kDone);
  // Status and progress are final before the instance is handed to the registry, and the
  // notification follows only after that.
  registry->Complete(instance);
  registry->NotifyComplete(instance.ID);
  OnComplete cb;
  {
    std::lock_guard lk(callbacksMu);
    cb = onComplete;
  }
  if (cb) cb(instance);
}

void LifecycleManager::handleError(Subagent& instance, const util::Error& err) {
  // A cancelled run also ends here as an error, and its status must survive. Cancel may have
  // recorded the instance already, so this can be the second registry->Complete for it.
  if (instance.GetStatus() != kStatusCancelled) instance.SetStatus(kStatusError);
  instance.SetError(err.message);
  instance.AddAction(fmt::format("Erro: {}", err.message), kDone);
  registry->Complete(instance);
  OnError cb;
  {
    std::lock_guard lk(callbacksMu);
    cb = onError;
  }
  if (cb) cb(instance, err);
}

util::Status LifecycleManager::Pause(const std::string& id) {
  SubagentPtr s = find(id);
  if (!s) return util::fail(fmt::format("subagent não encontrado: {}", id));
  if (s->GetStatus() != kStatusRunning) return util::fail("subagent não está rodando");
  // Only a request: the status becomes "paused" when the supervisor takes it, so a Resume made
  // right after this may still be refused as not paused.
  s->Pause();
  return util::ok();
}

util::Status LifecycleManager::Resume(const std::string& id) {
  SubagentPtr s = find(id);
  if (!s) return util::fail(fmt::format("subagent não encontrado: {}", id));
  if (s->GetStatus() != kStatusPaused) return util::fail("subagent não está pausado");
  s->Resume();
  return util::ok();
}

util::Status LifecycleManager::Cancel(const std::string& id) {
  SubagentPtr s = find(id);
  if (!s) return util::fail(fmt::format("subagent não encontrado: {}", id));
  if (isFinalStatus(s->GetStatus())) return util::fail("subagent já finalizado");
  // The signal wakes a supervisor if there is one. A pending or waiting instance has none, so the
  // status and the result are recorded here and not left to it.
  s->Cancel();
  s->SetStatus(kStatusCancelled);
  s->AddAction("Cancelado pelo usuário", kDone);
  registry->Complete(*s);
  return util::ok();
}

util::Status LifecycleManager::Kill(const std::string& id) {
  SubagentPtr s = find(id);
  if (!s) return util::fail(fmt::format("subagent não encontrado: {}", id));
  s->Cancel();
  s->SetStatus(kStatusCancelled);
  s->AddAction("Terminado forçadamente", kDone);
  // Uses the instance's own ID, because the caller may have passed the short form.
  util::ignoreResult(registry->Remove(s->ID), "a subagent that left the registry already needs no removing");
  return util::ok();
}

void LifecycleManager::StartPending(const WorkerFunc& worker) {
  // The list may be out of date by the time an entry is reached; Start checks the status again,
  // and a refusal is logged without stopping the others.
  for (const auto& s : registry->List())
    if (s->GetStatus() == kStatusPending)
      if (auto started = Start(s, worker); !started)
        util::logf("[subagents] {} could not start: {}", s->ID, started.error().message);
}

// Dependencies are examined in order and the first undecided one ends the look. With A still
// running and B failed, a waiter on A then B keeps waiting, and fails only at a check made after A
// completed. A waiter without dependencies is released at once.
void LifecycleManager::CheckDependencies() {
  for (const auto& waiter : registry->ListByStatus(kStatusWaiting)) {
    bool ready = true;
    bool failed = false;
    const std::vector<std::string> deps = registry->DependsOf(waiter->ID);
    for (const auto& dep : deps) {
      if (auto active = registry->Get(dep); active && active->GetStatus() != kStatusCompleted) {
        ready = false;
        break;
      }
      // "completed" on an active dependency is not enough: its result must be recorded as well,
      // which covers the moment between the two steps in handleComplete.
      auto result = registry->GetResult(dep);
      if (!result) {
        ready = false;
        break;
      }
      if (result->Status == kStatusCompleted) continue;
      waiter->SetStatus(kStatusError);
      waiter->SetError(fmt::format("dependência {} falhou", dep));
      registry->Complete(*waiter);
      failed = true;
      break;
    }
    if (failed || !ready) continue;
    registry->ReleaseWaiter(waiter->ID);
  }
}

void LifecycleManager::Cleanup() { registry->Cleanup(std::chrono::hours(24)); }

void LifecycleManager::ShutdownAll() { registry->CancelAll(); }

// A live record leaves Output and Error empty, and its fields are read one by one, so they may
// straddle a change. A recorded result leaves Mode, Progress, StartedAt, Actions and DependsOn at
// their defaults, so finished runs are recognised by IsCompleted and not by Progress.
util::Result<SubagentStatusInfo> LifecycleManager::GetStatus(const std::string& id) const {
  SubagentStatusInfo info;
  if (SubagentPtr s = find(id)) {
    info.ID = s->ID;
    info.Type = s->Type;
    info.Mode = s->Mode;
    info.Status = s->GetStatus();
    info.Progress = s->GetProgress();
    info.Task = s->Task;
    info.StartedAt = s->StartedAt();
    info.Duration = s->Duration();
    info.TokensUsed = s->TokensUsed();
    info.FilesChanged = s->FilesChanged();
    info.Actions = s->GetActions();
    info.DependsOn = registry->DependsOf(s->ID);
    return info;
  }
  if (auto r = registry->GetResult(id)) {
    info.ID = r->ID;
    info.Type = r->Type;
    info.Status = r->Status;
    info.Task = r->Task;
    info.Output = r->Output;
    info.Error = r->Error;
    info.Duration = r->Duration;
    info.TokensUsed = r->TokensUsed;
    info.FilesChanged = r->FilesChanged;
    info.IsCompleted = true;
    return info;
  }
  return util::fail(fmt::format("subagent não encontrado: {}", id));
}

}  // namespace solvaren::subagents
