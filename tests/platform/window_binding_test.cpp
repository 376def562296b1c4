// Typed bindings, the call table and the call pool that both window hosts share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/window/binding.h"
#include "platform/window/call_pool.h"

namespace solvaren::platform {
namespace {

// A record that takes part through decodeArg / toJson found by argument-dependent lookup.
namespace rec {
// Binds the methods of a plain object into a call table and calls them by name with JSON
// arguments, as a page would. Each argument is decoded to the parameter's type, the method runs,
// and its result comes back as JSON text or as an error message. Point shows that a type can join
// in with its own decodeArg and toJson. The last tests put blocking and sleeping calls on a
// CallPool to check that they overlap and that none is dropped.
struct Point {
  int64_t x = 0;
  std::string label;
};
// Reports only what is wrong with the value; the table adds the method and the argument's
// position. {"label": "p"} has no x, so the caller sees "Moved: argument 1: want x". A missing
// label is allowed and becomes empty.
util::Status decodeArg(const util::Json& j, Point& p) {
  if (!j.is_object()) return kindMismatch("object", j);
  auto x = util::jsonInt(j, "x");
  if (!x) return util::fail("want x");
  p.x = *x;
  p.label = util::jsonStringOr(j, "label", "");
  return util::ok();
}
// The ordered JSON keeps x before label, which lets the tests compare the encoded text exactly.
util::OrderedJson toJson(const Point& p) {
  util::OrderedJson j;
  j["x"] = p.x;
  j["label"] = p.label;
  return j;
}
}  // namespace rec

// Each method stands for a different shape of parameters or result that a binding has to handle.
struct Target {
  std::string joined(const std::string& a, int64_t n, bool b, double d) {
    // Multiplying by ten keeps one decimal visible in an integer: 1.5 gives 15 and 2 gives 20.
    return a + "|" + std::to_string(n) + "|" + (b ? "t" : "f") + "|" + std::to_string(static_cast<int>(d * 10));
  }
  void nothing() { ++calls; }
  std::optional<std::vector<std::string>> maybeList(bool give) {
    if (!give) return std::nullopt;
    return std::vector<std::string>{"a", "b"};
  }
  // Success is encoded as null. A failure's message reaches the caller as written, without the
  // method's name in front.
  util::Status check(const std::string& s) {
    if (s.empty()) return util::fail("name cannot be empty");
    return util::ok();
  }
  // dx is an int, narrower than the integers JSON can carry, so 3000000000 must be refused instead
  // of wrapped.
  util::Result<rec::Point> moved(const rec::Point& p, int dx) { return rec::Point{p.x + dx, p.label}; }
  std::vector<rec::Point> points(const std::vector<rec::Point>& ps) { return ps; }
  std::map<std::string, std::string> kv() const { return {{"k", "v"}}; }
  int64_t sum(const std::vector<int64_t>& xs, std::optional<int64_t> extra) {
    // The default of 100 makes an absent extra visible in the sum: [1, 2, 3] with null gives 106,
    // while [] with 4 gives 4.
    int64_t s = extra.value_or(100);
    for (auto x : xs) s += x;
    return s;
  }
  // The exception must not escape the call. The caller gets "Throws: internal error", and the text
  // "boom" is not passed on.
  [[noreturn]] void throws() { throw std::runtime_error("boom"); }
  int calls = 0;
};

// The bindings hold a pointer to t, so t has to outlive the table. Nothing is bound under two
// names to show that Obj.Nothing and Other.Nothing are found separately.
CallTable table(Target& t) {
  return CallTable({{"Obj",
                     {bindMethod("Joined", &t, &Target::joined), bindMethod("Nothing", &t, &Target::nothing),
                      bindMethod("MaybeList", &t, &Target::maybeList), bindMethod("Check", &t, &Target::check),
                      bindMethod("Moved", &t, &Target::moved), bindMethod("Points", &t, &Target::points),
                      bindMethod("KV", &t, &Target::kv), bindMethod("Sum", &t, &Target::sum),
                      bindMethod("Throws", &t, &Target::throws)}},
                    {"Other", {bindMethod("Nothing", &t, &Target::nothing)}}});
}

TEST(WindowBinding, ResultsAreEncodedAsJson) {
  Target t;
  auto tab = table(t);
  struct Case {
    std::string target, args, want;
  };
  // A whole number written as 7.0 is accepted as an integer, and null for a list decodes as an
  // empty one.
  for (const auto& c : std::vector<Case>{
           {"Joined", R"(["x", 7, true, 1.5])", R"("x|7|t|15")"},
           {"Joined", R"(["x", 7.0, false, 2])", R"("x|7|f|20")"},
           {"Nothing", "[]", "null"},
           {"MaybeList", "[false]", "null"},
           {"MaybeList", "[true]", R"(["a","b"])"},
           {"Check", R"(["ok"])", "null"},
           {"Moved", R"([{"x": 1, "label": "p"}, 2])", R"({"x":3,"label":"p"})"},
           {"Points", R"([[{"x": 1}, {"x": 2, "label": "ü"}]])", R"([{"x":1,"label":""},{"x":2,"label":"ü"}])"},
           {"Points", R"([null])", "[]"},
           {"KV", "[]", R"({"k":"v"})"},
           {"Sum", R"([[1, 2, 3], null])", "106"},
           {"Sum", R"([[], 4])", "4"},
           {"Obj.Nothing", "[]", "null"},
           {"Other.Nothing", "[]", "null"},
       }) {
    auto r = tab.call(c.target, util::parseJson(c.args).value());
    ASSERT_TRUE(r.has_value()) << c.target << c.args << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.target << c.args;
  }
  // Nothing ran three times: once by its bare name and once through each object.
  EXPECT_EQ(t.calls, 3);
}

TEST(WindowBinding, MalformedCallsNeverReachTheMethod) {
  Target t;
  auto tab = table(t);
  struct Case {
    std::string target, args, want;
  };
  for (const auto& c : std::vector<Case>{
           {"Nothing", "[1]", "Nothing: want 0 arguments, got 1"},
           {"Joined", R"(["x"])", "Joined: want 4 arguments, got 1"},
           {"Joined", R"([1, 2, true, 1])", "Joined: argument 1: want string, got number"},
           {"Joined", R"(["x", 1.5, true, 1])", "Joined: argument 2: want integer, got 1.5"},
           {"Joined", R"(["x", "7", true, 1])", "Joined: argument 2: want integer, got string"},
           {"Joined", R"(["x", 7, 1, 1])", "Joined: argument 3: want boolean, got number"},
           {"Joined", R"(["x", 7, true, null])", "Joined: argument 4: want number, got null"},
           {"MaybeList", R"({"give": true})", "MaybeList: arguments must be an array"},
           {"Moved", R"([{"label": "p"}, 2])", "Moved: argument 1: want x"},
           {"Moved", R"([{"x": 1}, 3000000000])", "Moved: argument 2: integer 3000000000 out of range"},
           {"Points", R"([[{"x": 1}, 5]])", "Points: argument 1: item 1: want object, got number"},
           {"Sum", R"([[1, "2"], null])", "Sum: argument 1: item 1: want integer, got string"},
           {"Check", R"([""])", "name cannot be empty"},
           {"Missing", "[]", "unknown method Missing"},
           {"Other.Joined", "[]", "unknown method Other.Joined"},
           {"Throws", "[]", "Throws: internal error"},
       }) {
    auto r = tab.call(c.target, util::parseJson(c.args).value());
    ASSERT_FALSE(r.has_value()) << c.target << c.args << " gave " << *r;
    EXPECT_EQ(r.error().message, c.want) << c.target << c.args;
  }
  // Nothing with one argument too many was refused before the method ran, so the count is still
  // zero.
  EXPECT_EQ(t.calls, 0);
}

TEST(WindowBinding, MethodNamesForThePageRuntime) {
  Target t;
  auto names = table(t).methodNames();
  EXPECT_EQ(names["Other"], util::Json::array({"Nothing"}));
  EXPECT_EQ(names["Obj"].size(), 9u);
}

TEST(WindowBinding, TokensCompareWhole) {
  EXPECT_TRUE(tokenEquals("abc123", "abc123"));
  EXPECT_FALSE(tokenEquals("abc123", "abc124"));
  // A matching beginning is not enough; the lengths must agree too.
  EXPECT_FALSE(tokenEquals("abc123", "abc12"));
  EXPECT_FALSE(tokenEquals("", "abc"));
}

TEST(WindowCallPool, SlowCallsRunSideBySide) {
  // Each call stays until all ten run at once and the test lets them go, so the outcome does not
  // hang on how fast threads start: a pool that ran them one after another would never get
  // there. The waits are bounded only so that such a pool fails instead of hanging.
  CallPool pool(16);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 10; ++i)
    pool.submit([&] {
      std::unique_lock lk(mu);
      // Counted under the lock, so peak is the largest number of calls that were inside at the
      // same moment.
      peak = std::max(peak, ++running);
      cv.notify_all();
      // Waiting gives the lock up, which is what lets the other calls enter and be counted.
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
      --running;
      ++done;
    });
  // No call can finish before release is set, so this short drain must run out of time and return
  // false.
  EXPECT_FALSE(pool.drain(std::chrono::milliseconds(10))) << "drain reports busy calls";
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == 10; }));
    // Set under the lock, so a call cannot test the old value and then miss the wake-up.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.drain(std::chrono::seconds(60)));
  std::lock_guard lk(mu);
  EXPECT_EQ(done, 10);
  EXPECT_EQ(peak, 10);
}

TEST(WindowCallPool, QueuedCallsStillRunWhenThePoolGoes) {
  // Declared outside the block because the calls still write to it while the pool is being
  // destroyed.
  std::atomic<int> done{0};
  {
    // Two threads for six sleeping calls leave some queued when the block ends. The destructor has
    // to run those and wait for them, since done is read right after it.
    CallPool pool(2);
    for (int i = 0; i < 6; ++i)
      pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++done;
      });
  }
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace solvaren::platform
