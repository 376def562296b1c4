// The governor limits one session's consumption: a kill switch with a reason, a token budget per
// 60-second window, a number of worker slots and a cost counter, with two optional callbacks (on
// kill, on a refused token request). Only the terminal console creates one; the engine uses it
// when one is attached.
//
// Every operation may be called from any task at once. The counters are atomics; the token and
// worker limits are kept exact by compare-and-swap (requests arriving together never pass the
// limit between them). `killMu` makes Kill and Reset change the switch and its reason together;
// `mu` guards the end of the token window. The callbacks are set before the governor is shared
// and run on the task that triggered them, outside every lock.
//
// The window task resets the token count at the end of every window; it is a task of the
// governor, stopped and joined when the governor is destroyed. Requests and usage reads also
// reset an expired window on their own, so the count never outlives its window. Time is read
// through the governor's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::governor {

// 0 in a field means its default.
struct GovernorLimits {
  int64_t Tokens = 0;   // per window; default 256000
  int32_t Workers = 0;  // default 10
};

inline constexpr int64_t kDefaultTokenLimit = 256000;
inline constexpr int32_t kDefaultMaxWorkers = 10;
inline constexpr util::Duration kTokenWindow = std::chrono::seconds(60);

struct TokenUsage {
  int64_t used = 0;
  int64_t limit = 0;
  util::Duration resetIn{0};  // time left until the window ends
};

class Governor {
 public:
  // Limits as given (zeros take the defaults); a window ending one period from now; starts the
  // window task.
  explicit Governor(GovernorLimits limits, std::shared_ptr<util::Clock> clock = util::Clock::real());
  ~Governor();  // stops and joins the window task
  Governor(const Governor&) = delete;
  Governor& operator=(const Governor&) = delete;

  // Sets the switch and the reason together, then calls the kill callback with the reason.
  void Kill(const std::string& reason);
  bool IsKilled() const;
  std::string GetKillReason() const;
  // Clears the switch and the reason; usage, window, workers and cost are untouched.
  void Reset();
  // "execution killed: <reason>" while killed; else the context's own error once it has ended.
  util::Status CheckContext(const util::Context& ctx) const;

  // Grants n tokens of the current window: "execution killed: <reason>" while killed; "token
  // budget exceeded: <used>/<limit>" (after calling the budget callback with used and limit)
  // when used + n would pass the limit, and then nothing is counted.
  util::Status RequestTokens(int64_t n);
  // Counts n tokens without a limit test; a negative n gives tokens back.
  void ReportTokens(int64_t n);
  TokenUsage GetTokenUsage();

  // One more active worker: "execution killed: <reason>" while killed, "max workers reached:
  // <active>/<max>" when every slot is taken.
  util::Status AcquireWorker();
  // One active worker less (no lower bound).
  void ReleaseWorker();
  std::pair<int32_t, int32_t> GetWorkerUsage() const;

  void ReportCost(int64_t cents);
  int64_t GetCost() const;
  // The session's spending so far, every model answer of it (each round of each turn): tokens
  // and estimated dollars, never reset by the window.
  void ReportSpend(int64_t tokens, double dollars);
  struct Spend {
    int64_t tokens = 0;
    double dollars = 0;
  };
  Spend SessionSpend() const;

  void OnKill(std::function<void(const std::string&)> fn);
  void OnBudgetHit(std::function<void(int64_t used, int64_t limit)> fn);

  // "killed", "kill_reason", "tokens_used", "tokens_limit", "tokens_reset_in" (a duration text
  // such as "59.5s"), "workers_active", "workers_max", "cost_cents". Resets an expired window
  // first.
  util::Json Stats();

 private:
  // Starts a new window when the current one has ended.
  void lazyReset();
  void windowTask(const util::Context& stop);

  const std::shared_ptr<util::Clock> clock;
  const int64_t tokensLimit;
  const int32_t maxWorkers;
  const util::Duration tokensPeriod = kTokenWindow;

  std::atomic<bool> killed{false};
  mutable std::shared_mutex killMu;  // killReason; Kill and Reset change flag and reason together
  std::string killReason;
  std::atomic<int64_t> tokensUsed{0};
  mutable std::shared_mutex mu;  // tokensResetAt
  util::TimePoint tokensResetAt;
  std::atomic<int32_t> activeWorkers{0};
  std::atomic<int64_t> costAccumulated{0};
  mutable std::mutex spendMu;  // sessionTokens, sessionCost
  int64_t sessionTokens = 0;
  double sessionCost = 0;
  std::function<void(const std::string&)> onKill;
  std::function<void(int64_t, int64_t)> onBudgetHit;

  std::function<void()> stopWindow;
  std::jthread window;  // last: started after every field above is ready, joined first
};

std::shared_ptr<Governor> New(GovernorLimits limits, std::shared_ptr<util::Clock> clock = util::Clock::real());
// Makes a governor with New, stores it as the process-wide one and returns it.
std::shared_ptr<Governor> InitGlobal(GovernorLimits limits);
// The process-wide governor; the first call without one stored makes a default one.
std::shared_ptr<Governor> Global();

}  // namespace solvaren::governor
