/*
 * Enforces the session limits with atomic counters and hands out the process-wide governor. A
 * token request passes the kill check, then the window check, then a compare-and-swap on the
 * count; a worker request takes the same route without the window. A window is renewed either by
 * the background task or by lazyReset, and both zero the count and move the end time while holding
 * `mu` exclusively. ReportTokens, ReportCost and ReportSpend only record, so they go on counting
 * while the switch is set.
 */
#include "governor/governor.h"

#include <fmt/format.h>

#include "util/gofmt.h"

namespace solvaren::governor {

namespace {

std::mutex globalMu;  // globalGovernor
std::shared_ptr<Governor> globalGovernor;

util::Error killedError(const std::string& reason) { return util::Error("execution killed: " + reason); }

}  // namespace

// Members are initialised in the order the class declares them, so `clock` and `tokensPeriod` are
// ready when `tokensResetAt` is computed from them.
Governor::Governor(GovernorLimits limits, std::shared_ptr<util::Clock> clk)
    : clock(clk ? std::move(clk) : util::Clock::real()),
      tokensLimit(limits.Tokens == 0 ? kDefaultTokenLimit : limits.Tokens),
      maxWorkers(limits.Workers == 0 ? kDefaultMaxWorkers : limits.Workers),
      tokensResetAt(clock->steadyNow() + tokensPeriod) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  stopWindow = cancel;
  window = std::jthread([this, ctx] { windowTask(ctx); });
}

Governor::~Governor() {
  // The cancel must come before the join: the task sleeps for a full period at a time and leaves
  // its loop only when the sleep returns false.
  stopWindow();
  if (window.joinable()) window.join();
}

void Governor::windowTask(const util::Context& stop) {
  while (clock->sleep(stop, tokensPeriod)) {
    std::unique_lock lk(mu);
    tokensUsed.store(0);
    tokensResetAt = clock->steadyNow() + tokensPeriod;
  }
}

void Governor::Kill(const std::string& reason) {
  {
    std::unique_lock lk(killMu);
    killed.store(true);
    killReason = reason;
  }
  // Called after the lock is released, so the callback may itself call GetKillReason or Reset
  // without deadlock.
  if (onKill) onKill(reason);
}

bool Governor::IsKilled() const { return killed.load(); }

std::string Governor::GetKillReason() const {
  std::shared_lock lk(killMu);
  return killReason;
}

void Governor::Reset() {
  std::unique_lock lk(killMu);
  killed.store(false);
  killReason.clear();
}

util::Status Governor::CheckContext(const util::Context& ctx) const {
  if (IsKilled()) return util::fail(killedError(GetKillReason()));
  if (auto err = ctx.err()) return util::fail(*err);
  return util::ok();
}

void Governor::lazyReset() {
  const util::TimePoint now = clock->steadyNow();
  {
    std::shared_lock lk(mu);
    // The shared lock serves the common case of a window still open; a time exactly equal to the
    // end still belongs to it.
    if (!(now > tokensResetAt)) return;
  }
  std::unique_lock lk(mu);
  if (now > tokensResetAt) {  // another task may have started the window meanwhile
    tokensUsed.store(0);
    tokensResetAt = now + tokensPeriod;
  }
}

util::Status Governor::RequestTokens(int64_t n) {
  if (IsKilled()) return util::fail(killedError(GetKillReason()));
  lazyReset();
  int64_t used = tokensUsed.load();
  // A failed exchange reloads `used`, so the limit is tested again against the fresh count. With a
  // limit of 256000 and 255000 used, a request for 1000 is granted and a following one for 1 is
  // refused with 256000/256000.
  while (used + n <= tokensLimit) {
    if (tokensUsed.compare_exchange_weak(used, used + n)) return util::ok();
  }
  if (onBudgetHit) onBudgetHit(used, tokensLimit);
  return util::failf("token budget exceeded: {}/{}", used, tokensLimit);
}

void Governor::ReportTokens(int64_t n) { tokensUsed.fetch_add(n); }

TokenUsage Governor::GetTokenUsage() {
  lazyReset();
  util::TimePoint resetAt;
  {
    std::shared_lock lk(mu);
    resetAt = tokensResetAt;
  }
  return TokenUsage{tokensUsed.load(), tokensLimit, resetAt - clock->steadyNow()};
}

util::Status Governor::AcquireWorker() {
  if (IsKilled()) return util::fail(killedError(GetKillReason()));
  int32_t active = activeWorkers.load();
  // Same retry scheme as RequestTokens: with 10 slots and 9 taken, two simultaneous callers cannot
  // both win, since the loser reloads 10 and leaves the loop.
  while (active < maxWorkers) {
    if (activeWorkers.compare_exchange_weak(active, active + 1)) return util::ok();
  }
  return util::failf("max workers reached: {}/{}", active, maxWorkers);
}

void Governor::ReleaseWorker() { activeWorkers.fetch_sub(1); }

std::pair<int32_t, int32_t> Governor::GetWorkerUsage() const { return {activeWorkers.load(), maxWorkers}; }

void Governor::ReportCost(int64_t cents) { costAccumulated.fetch_add(cents); }

int64_t Governor::GetCost() const { return costAccumulated.load(); }

void Governor::ReportSpend(int64_t tokens, double dollars) {
  std::lock_guard lk(spendMu);
  sessionTokens += tokens;
  sessionCost += dollars;
}

Governor::Spend Governor::SessionSpend() const {
  std::lock_guard lk(spendMu);
  return {sessionTokens, sessionCost};
}

void Governor::OnKill(std::function<void(const std::string&)> fn) { onKill = std::move(fn); }

void Governor::OnBudgetHit(std::function<void(int64_t, int64_t)> fn) { onBudgetHit = std::move(fn); }

util::Json Governor::Stats() {
  const TokenUsage usage = GetTokenUsage();
  util::Json out = util::Json::object();
  out["killed"] = IsKilled();
  out["kill_reason"] = GetKillReason();
  out["tokens_used"] = usage.used;
  out["tokens_limit"] = usage.limit;
  out["tokens_reset_in"] = util::formatDuration(usage.resetIn);
  out["workers_active"] = activeWorkers.load();
  out["workers_max"] = maxWorkers;
  out["cost_cents"] = costAccumulated.load();
  return out;
}

std::shared_ptr<Governor> New(GovernorLimits limits, std::shared_ptr<util::Clock> clock) {
  return std::make_shared<Governor>(limits, std::move(clock));
}

std::shared_ptr<Governor> InitGlobal(GovernorLimits limits) {
  auto g = New(limits);
  std::shared_ptr<Governor> previous;
  {
    std::lock_guard lk(globalMu);
    // `previous` lives outside the block so that dropping the old governor, whose destructor joins
    // a task, happens without `globalMu` held.
    previous = std::exchange(globalGovernor, g);
  }
  return g;  // a replaced governor stops its window task once its last holder lets it go
}

std::shared_ptr<Governor> Global() {
  std::lock_guard lk(globalMu);
  if (!globalGovernor) globalGovernor = New({});
  return globalGovernor;
}

}  // namespace solvaren::governor
