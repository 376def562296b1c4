/*
 * Runs the event bus and its channel-backed observer against the two outlets each emitted event
 * can take: a bounded channel read with tryRecv or recv, and an external observer called directly.
 * The recording observer turns each call except a heartbeat into one line of text, so a test can
 * compare what the observer heard with what the channel kept or dropped. Captured log text shows
 * which drops are reported. Approvals run the other way: they wait for an answer, from the
 * external observer if one is set, otherwise from whoever reads the approval channel. The last
 * tests feed malformed text through the same paths and pin the JSON forms.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/event_bus.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"

namespace solvaren::agent {
namespace {

using namespace std::chrono_literals;

// Records every call; answers approvals with a fixed value.
class RecordingObserver : public Observer {
 public:
  explicit RecordingObserver(bool answer = true) : answer(answer) {}
  // A heartbeat is counted but adds no line, so tests that check the size of lines() need not
  // allow for heartbeats.
  void Heartbeat() override { ++heartbeats; }
  void OnAction(const ActionEvent& e) override { add("action " + e.Type + " " + e.Path); }
  void OnActivity(const ActivityType& t, const ActivityStatus& s, const std::string& m, const std::string& d) override {
    ++activities;
    add("activity " + t + "|" + s + "|" + m + "|" + d);
  }
  // Keeps the timestamp exactly as delivered, under the same lock as the line. It locks mu itself
  // instead of calling add, because std::mutex is not recursive and a nested lock would deadlock.
  void OnDiff(const DiffEvent& e) override {
    std::lock_guard lk(mu);
    diffTimes.push_back(e.Timestamp);
    log.push_back("diff " + e.Path);
  }
  void OnProgress(const ProgressEvent& e) override {
    std::lock_guard lk(mu);
    progressTimes.push_back(e.Timestamp);
    log.push_back("progress " + e.Label);
  }
  void OnTaskEvent(const std::string& a, const std::string& id, const std::string& s, const std::string& d,
                   const std::string& af, const std::string& st) override {
    add("task " + a + "|" + id + "|" + s + "|" + d + "|" + af + "|" + st);
  }
  void OnToolResult(const std::string& n, bool ok, const std::string& out, const std::string& err,
                    util::Duration dur) override {
    add("tool " + n + " " + (ok ? "ok" : "fail") + " " + out + " " + err + " " + std::to_string(dur.count()));
  }
  bool RequestApproval(const std::string& tool, const std::string& d, const std::string& r) override {
    add("approval " + tool + "|" + d + "|" + r);
    return answer;
  }
  // The one locked way into the log for the single-line callbacks; several emitting threads may
  // call it at once.
  void add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can hold the result while other threads still
  // append.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    return log;
  }

  // Not guarded by mu: a test changes it only between calls made on its own thread.
  bool answer;
  std::atomic<int> heartbeats{0}, activities{0};
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<util::WallTime> diffTimes, progressTimes;
};

TEST(EventBusTest, FullActivityChannelDropsWithLogLineWhileObserverHearsEverything) {
  EventBus bus;
  auto obs = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(obs);
  util::LogCapture logs;
  // The channel takes 100, so m0 to m99 fit and m100 to m104 are dropped, while the observer is
  // still called 105 times.
  for (int i = 0; i < 105; ++i) bus.Emit(kActivityThinking, kStatusRunning, "m" + std::to_string(i), "d");
  EXPECT_EQ(bus.Activity->size(), 100u);
  EXPECT_EQ(obs->activities.load(), 105);
  // The newline in the pattern ties it to the end of the message; without it a search for one
  // number could also match a longer one.
  EXPECT_FALSE(logs.contains("msg=m99\n"));
  EXPECT_TRUE(logs.contains("[observer] Activity channel full, dropping: type=thinking msg=m100\n"));
  EXPECT_TRUE(logs.contains("[observer] Activity channel full, dropping: type=thinking msg=m104\n"));
  EXPECT_EQ(bus.HeartbeatCh->size(), 50u);  // one token per activity, dropped silently when full

  // The newest progress is what gets refused, so the oldest entry is still at the front.
  auto first = bus.Activity->tryRecv();
  ASSERT_TRUE(first);
  // The bus leaves the ID empty but stamps the time.
  EXPECT_EQ(first->ID, "");
  EXPECT_EQ(first->Message, "m0");
  EXPECT_NE(first->Timestamp, util::WallTime{});
  EXPECT_EQ(obs->lines().front(), "activity thinking|running|m0|d");
}

// An activity that ends something (a turn's "done", an "error", a tool call's outcome) is never
// dropped: on a full channel the oldest progress activity makes room for it, and when only ending
// ones are left it is kept beyond the capacity. Progress arriving at a full channel is dropped
// with its log line.
TEST(EventBusTest, ActivitiesThatEndSomethingAreNeverDroppedProgressMakesRoom) {
  EventBus bus;
  util::LogCapture logs;
  // Fills the channel to exactly its capacity with progress that may be evicted.
  for (int i = 0; i < 100; ++i) bus.Emit(kActivityThinking, kStatusRunning, "p" + std::to_string(i), "");
  struct Ending {
    const char* type;
    const char* status;
  };
  // A tool call counts as ending only through its outcome; with the running status it is ordinary
  // progress and can be dropped.
  const Ending endings[] = {{"done", "success"},      {"error", "failed"},      {"tool_call", "success"},
                            {"tool_call", "failed"},  {"tool_call", "denied"},  {"tool_call", "skipped"}};
  std::vector<std::string> sent;
  // 30 rounds of 6 make 180 endings. The first 100 push out p0 to p99 one by one, and the other 80
  // find only endings left and grow the channel past 100.
  for (int round = 0; round < 30; ++round) {
    for (const auto& e : endings) {
      std::string msg = std::string(e.type) + "-" + std::to_string(round);
      bus.Emit(e.type, e.status, msg, "");
      sent.push_back(msg);
    }
  }
  // With 180 endings queued there is no progress left to evict, so this arrival is itself the one
  // dropped.
  bus.Emit(kActivityThinking, kStatusRunning, "late", "");
  bus.Emit(kActivityUsage, kStatusSuccess, "tokens", "1,2");  // a count, not an end

  std::vector<std::string> kept;
  while (auto e = bus.Activity->tryRecv()) kept.push_back(e->Message);
  EXPECT_EQ(kept, sent) << "every ending activity, in order; the progress made room";
  // An evicted entry is logged with its own message, not that of the ending that replaced it; p0
  // is the first to go.
  EXPECT_TRUE(logs.contains("[observer] Activity channel full, dropping: type=thinking msg=p0\n")) << logs.text();
  EXPECT_TRUE(logs.contains("[observer] Activity channel full, dropping: type=thinking msg=late\n")) << logs.text();
  EXPECT_TRUE(logs.contains("[observer] Activity channel full, dropping: type=usage msg=tokens\n")) << logs.text();
  for (const char* t : {"type=done", "type=error", "type=tool_call"})
    EXPECT_FALSE(logs.contains(t)) << t << "\n" << logs.text();

  // Once read, the channel holds its capacity again and progress is taken in as before.
  bus.Emit(kActivityReading, kStatusRunning, "after", "");
  // Size 1 shows that the growth beyond capacity was temporary and that a drained channel accepts
  // progress again.
  ASSERT_EQ(bus.Activity->size(), 1u);
  EXPECT_EQ(bus.Activity->tryRecv()->Message, "after");
}

TEST(EventBusTest, ProgressAndDiffDropsAreLoggedOthersAreSilent) {
  EventBus bus;
  auto obs = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(obs);
  util::LogCapture logs;
  // Each of these channels holds 50, so only the last pass, i = 50, overflows them. That is why
  // the expected log lines name step 50 of 60 and f50.
  for (int i = 0; i < 51; ++i) {
    bus.EmitProgress(ProgressEvent{"op", i, 60, "L" + std::to_string(i), "", {}});
    bus.EmitDiff(DiffEvent{"f" + std::to_string(i), "edit", "a", "b", {}});
    bus.EmitTool("Read", true, "out", "", 5ms);
    bus.EmitTask("create", std::to_string(i), "s", "", "", "pending");
    bus.EmitAction(ActionEvent{"exec", "p", true, "s", 1ms});
  }
  EXPECT_TRUE(logs.contains("[observer] Progress channel full, dropping: step=50/60 label=L50\n"));
  EXPECT_TRUE(logs.contains("[observer] Diffs channel full, dropping: path=f50 action=edit\n"));
  // In the last pass progress and diff are emitted before tool, task and action. Searching beyond
  // the f50 line therefore finds a further drop message only if one of those three logged it.
  EXPECT_EQ(logs.text().find("channel full", logs.text().find("path=f50") + 1), std::string::npos)
      << "tool, task and action drops are silent:\n" << logs.text();
  EXPECT_EQ(bus.Tool->size(), 50u);
  EXPECT_EQ(bus.Tasks->size(), 50u);
  EXPECT_EQ(bus.Actions->size(), 50u);
  // Each pass makes five observer calls, so 51 passes give 255 lines, drops included.
  EXPECT_EQ(obs->lines().size(), 51u * 5);
  auto lines = obs->lines();
  // Index 2 is the third call of the first pass. The two spaces surround the empty error text, and
  // 5 ms is printed as 5,000,000 ns.
  EXPECT_EQ(lines[2], "tool Read ok out  5000000");
  EXPECT_EQ(lines[3], "task create|0|s|||pending");
}

TEST(EventBusTest, ZeroTimesAreStampedForTheChannelOnly) {
  // Fifty years of 365 days past the zero time: a known value that cannot be mistaken for an unset
  // one.
  auto clock = std::make_shared<util::FakeClock>(util::WallTime{} + std::chrono::hours(24 * 365 * 50));
  EventBus bus(clock);
  auto obs = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(obs);
  bus.EmitProgress(ProgressEvent{"op", 1, 2, "L", "", {}});
  bus.EmitDiff(DiffEvent{"f", "create", "", "x", {}});
  // A time set by the caller differs from the clock by an hour, so overwriting it would show.
  util::WallTime given = clock->now() - std::chrono::hours(1);
  bus.EmitDiff(DiffEvent{"g", "edit", "", "x", given});
  EXPECT_EQ(bus.Progress->tryRecv()->Timestamp, clock->now());
  EXPECT_EQ(bus.Diffs->tryRecv()->Timestamp, clock->now());
  EXPECT_EQ(bus.Diffs->tryRecv()->Timestamp, given);
  // The observer receives the event as the caller built it; the stamp goes only on what is queued.
  EXPECT_EQ(obs->progressTimes.at(0), util::WallTime{});
  EXPECT_EQ(obs->diffTimes.at(0), util::WallTime{});
  EXPECT_EQ(obs->diffTimes.at(1), given);
}

TEST(EventBusTest, ApprovalGoesToTheExternalObserverOnly) {
  EventBus bus;
  auto obs = std::make_shared<RecordingObserver>(false);
  bus.SetExternalObserver(obs);
  EXPECT_FALSE(bus.RequestApproval("Write", "write a.txt", ""));
  // Flipping the answer on the same observer shows that the bus asks again for each request and
  // does not reuse the earlier refusal.
  obs->answer = true;
  EXPECT_TRUE(bus.RequestApproval("Write", "write a.txt", "high"));
  // With an observer set nothing is queued, so a channel reader cannot answer the same request a
  // second time.
  EXPECT_EQ(bus.Approval->size(), 0u);
  EXPECT_EQ(obs->lines().back(), "approval Write|write a.txt|high");
}

TEST(EventBusTest, WithoutExternalObserverApprovalUsesTheChannel) {
  EventBus bus(util::Clock::real(), 50ms);
  // Declared after the bus, so the thread is joined before the bus it refers to is destroyed. A
  // failed ASSERT inside the lambda ends only the lambda, not the test.
  std::jthread consumer([&] {
    auto req = bus.Approval->recv();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Tool, "Execute");
    EXPECT_EQ(req->Description, "execute ls");
    EXPECT_EQ(req->ID, "");
    req->ResponseCh->send(true);
    auto second = bus.Approval->recv();
    ASSERT_TRUE(second);
    // A response channel closed with no value in it reads as a refusal, which the second request
    // below expects.
    second->ResponseCh->close();  // closed without an answer
  });
  EXPECT_TRUE(bus.RequestApproval("Execute", "execute ls", ""));
  EXPECT_FALSE(bus.RequestApproval("Execute", "execute rm", ""));
}

TEST(ChannelObserverTest, ApprovalWithoutRoomIsDeniedAfterTheWait) {
  ChannelObserver obs(util::Clock::real(), 30ms);
  // Fills the approval queue with requests nobody will read, so the request under test finds no
  // room.
  for (size_t i = 0; i < ChannelObserver::kApprovalCapacity; ++i) {
    ApprovalRequest r;
    r.ResponseCh = util::Channel<bool>::make(1);
    ASSERT_TRUE(obs.Approval->trySend(std::move(r)));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(obs.RequestApproval("Write", "w", ""));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves it waited for room instead of refusing at once; the upper one is loose
  // so that a slow machine does not fail the test.
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 5s);
  // The refused request is not left behind in the queue, where a later reader could still approve
  // it.
  EXPECT_EQ(obs.Approval->size(), ChannelObserver::kApprovalCapacity);
}

TEST(ChannelObserverTest, CloseSilencesChannelsButTheBusStillForwards) {
  EventBus bus;
  auto obs = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(obs);
  bus.Close();
  bus.Close();  // a second close is harmless
  bus.Emit(kActivityDone, kStatusSuccess, "m", "");
  bus.EmitTool("Read", false, "", "e", 0ms);
  bus.Heartbeat();
  EXPECT_EQ(bus.Activity->size(), 0u);
  EXPECT_EQ(bus.Tool->size(), 0u);
  // The activity and the tool result; the heartbeat adds no line.
  EXPECT_EQ(obs->lines().size(), 2u);

  ChannelObserver plain;
  plain.Close();
  auto start = std::chrono::steady_clock::now();
  // Nobody reads this channel and the default wait applies, so an answer within a second shows
  // that closing cuts the wait short.
  EXPECT_FALSE(plain.RequestApproval("Write", "w", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  plain.Drain();
}

TEST(ChannelObserverTest, CloseReleasesAnApprovalWaitingForItsAnswer) {
  ChannelObserver obs;
  // The result starts as true, so the false checked at the end can only come from the call itself.
  std::atomic<bool> answered{false}, result{true};
  std::jthread asker([&] {
    result = obs.RequestApproval("Write", "w", "");
    answered = true;
  });
  while (obs.Approval->size() == 0) std::this_thread::sleep_for(1ms);
  // The request is queued but never taken out or answered, which leaves Close as the only thing
  // that can release the asker.
  EXPECT_FALSE(answered.load());
  obs.Close();
  // Joining first makes sure the result has been stored before it is read.
  asker.join();
  EXPECT_FALSE(result.load());
}

TEST(ChannelObserverTest, DrainEmptiesAllButApproval) {
  ChannelObserver obs;
  obs.OnActivity("reading", "running", "m", "");
  obs.OnToolResult("Read", true, "o", "", 1ms);
  obs.OnTaskEvent("list", "", "", "", "", "");
  obs.OnProgress(ProgressEvent{});
  obs.OnDiff(DiffEvent{});
  obs.OnAction(ActionEvent{});
  obs.Heartbeat();
  // A pending approval has a caller blocked on its answer, so draining must leave it in place; the
  // other channels hold only notices.
  ApprovalRequest r;
  r.ResponseCh = util::Channel<bool>::make(1);
  ASSERT_TRUE(obs.Approval->trySend(std::move(r)));
  obs.Drain();
  // Sizes cannot be negative, so a zero sum means each of the seven channels is empty.
  EXPECT_EQ(obs.Activity->size() + obs.Tool->size() + obs.Tasks->size() + obs.Progress->size() +
                obs.Diffs->size() + obs.Actions->size() + obs.HeartbeatCh->size(),
            0u);
  EXPECT_EQ(obs.Approval->size(), 1u);
}

TEST(EventBusTest, ConcurrentEmittersReachTheObserverEveryTime) {
  EventBus bus;
  auto obs = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(obs);
  {
    // 700 of the 800 activities do not fit and are reported as drops, which this takes in. It is
    // declared before the threads, so they are joined before the capture ends.
    util::LogCapture quiet;
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) bus.Emit(kActivityToolCall, kStatusRunning, "x", "");
      });
  }
  EXPECT_EQ(obs->activities.load(), 800);
  // Running tool calls are not endings, so the channel stops at its capacity even with four
  // threads sending.
  EXPECT_EQ(bus.Activity->size(), 100u);
}

TEST(EventBusTest, ReplacingOrRemovingTheObserver) {
  EventBus bus;
  auto a = std::make_shared<RecordingObserver>(), b = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(a);
  bus.Emit("usage", "success", "1", "");
  bus.SetExternalObserver(b);
  bus.Emit("usage", "success", "2", "");
  // A null pointer removes the observer. The third activity then reaches neither a nor b, yet the
  // channel holds all three.
  bus.SetExternalObserver(nullptr);
  bus.Emit("usage", "success", "3", "");
  EXPECT_EQ(a->lines(), std::vector<std::string>{"activity usage|success|1|"});
  EXPECT_EQ(b->lines(), std::vector<std::string>{"activity usage|success|2|"});
  EXPECT_EQ(bus.Activity->size(), 3u);
}

TEST(EventsTest, InvalidUtf8NeverThrows) {
  // C3 opens a two-byte sequence that the space does not complete, and FF and FE cannot occur in
  // UTF-8 at all.
  const std::string bad = "caf\xC3 \xFF\xFE end";
  EventBus bus;
  auto obs = std::make_shared<RecordingObserver>();
  bus.SetExternalObserver(obs);
  util::LogCapture logs;
  // The counts are one above the capacities of 100 and 50, so the code that logs a drop meets the
  // malformed text too, as do the three JSON forms.
  EXPECT_NO_THROW({
    for (int i = 0; i < 101; ++i) bus.Emit(bad, bad, bad, bad);
    for (int i = 0; i < 51; ++i) bus.EmitDiff(DiffEvent{bad, bad, bad, bad, {}});
    (void)util::dumpJson(toJson(DiffEvent{bad, "edit", bad, bad, {}}));
    (void)util::dumpJson(toJson(ActionEvent{bad, bad, false, bad, 0ms}));
    (void)util::dumpJson(toJson(ProgressEvent{bad, 1, 2, bad, bad, {}}));
  });
  // The log line carries the bytes unchanged.
  EXPECT_TRUE(logs.contains("[observer] Activity channel full, dropping: type=" + bad));
}

TEST(EventsTest, JsonForms) {
  // Durations are written in nanoseconds, so 1500 ms becomes 1500000000.
  EXPECT_EQ(util::dumpJson(toJson(ActionEvent{"exec", "a.txt", true, "ran", 1500ms})),
            R"({"type":"exec","path":"a.txt","success":true,"summary":"ran","duration":1500000000})");
  // An unset time is written as the first moment of year 1, not left out.
  auto diff = toJson(DiffEvent{"p", "delete", "b", "", {}});
  EXPECT_EQ(util::dumpJson(diff),
            R"({"path":"p","action":"delete","before":"b","after":"","timestamp":"0001-01-01T00:00:00Z"})");
  auto progress = toJson(ProgressEvent{"op", 2, 5, "L", "D", {}});
  std::vector<std::string> keys;
  for (auto& [k, v] : progress.items()) keys.push_back(k);
  // Compares the sequence, not just the set: keys must come out in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"operation_id", "step", "total_steps", "label", "detail", "timestamp"}));
}

}  // namespace
}  // namespace solvaren::agent
