// Calls through the loopback bridge with arguments no page sends: nesting 100,000 deep and
// integers out of every range. Each is answered with an error; the process and the bridge go on.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/window/binding.h"
#include "platform/window/loopback_host.h"
#include "util/http.h"
#include "util/json.h"

namespace solvaren::platform {
namespace {

// Sends extreme JSON arguments through a running bridge and checks that they come back as errors,
// then that an ordinary call still works. The fixture runs the host on its own thread and waits
// for its URL and token; call() posts a raw body, so a test can send JSON that no serialiser here
// would produce. The bound methods return something derived from their argument, which shows what
// reached them.
struct EchoTarget {
  std::string Echo(const util::Json& v) { return util::dumpJson(v).substr(0, 20); }
  int64_t Twice(int64_t n) { return n * 2; }
};

class HostileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    assets = AssetSet({{"/index.html", "text/html; charset=utf-8", "<html><head></head><body></body></html>"}});
    opts.assets = &assets;
    opts.bind = {{"App",
                  {bindMethod("Echo", &target, &EchoTarget::Echo), bindMethod("Twice", &target, &EchoTarget::Twice)}}};
    std::promise<void> listening;
    host = std::make_unique<LoopbackHost>([&](const std::string& u, const std::string& t) {
      url = u;
      token = t;
      // Set last, so url and token are complete when SetUp's wait ends.
      listening.set_value();
    });
    runner = std::jthread([this] { (void)host->run(opts); });
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  void TearDown() override {
    host->requestShutdown();
    runner.join();
  }
  util::Result<util::HttpResult> call(const std::string& method, const std::string& body) {
    util::HttpRequest r;
    r.method = "POST";
    r.url = url + "__call/" + method;
    r.body = body;
    r.headers = {{"X-Bridge-Token", token}, {"Content-Type", "application/json"}};
    r.timeout = std::chrono::seconds(30);
    return util::httpDo(util::Context::background(), r);
  }

  EchoTarget target;
  AssetSet assets;
  WindowOptions opts;
  std::unique_ptr<LoopbackHost> host;
  std::jthread runner;
  std::string url, token;
};

TEST_F(HostileCalls, ArgumentsNested100000DeepAreRefused) {
  // The outer bracket makes 100,001 levels. The 257th opening bracket is the first past the limit
  // of 256, hence byte 257 in the error.
  std::string deep = "[" + std::string(100'000, '[') + std::string(100'000, ']') + "]";
  auto r = call("Echo", deep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            R"({"ok":false,"error":"decoding arguments: invalid JSON at byte 257: nesting deeper than 256 levels"})");
  auto ok = call("Echo", R"([{"a":[1]}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"ok":true,"result":"{\"a\":[1]}"})");
}

TEST_F(HostileCalls, IntegersOutOfRangeAreRefusedNotConverted) {
  // 9223372036854775808 is one above the int64_t maximum, and 18446744073709551615 would turn into
  // -1 if merely cast. 1.5 is in range but not whole.
  for (const char* n : {"1e300", "-1e300", "9223372036854775808", "18446744073709551615", "1.5"}) {
    SCOPED_TRACE(n);
    auto r = call("Twice", std::string("[") + n + "]");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->body.starts_with(R"({"ok":false,"error":"Twice: argument 1: want integer, got )")) << r->body;
  }
  EXPECT_EQ(call("Twice", "[21]")->body, R"({"ok":true,"result":42})");
  // 2.1e1 is exactly 21, so a number written with an exponent is accepted when its value is whole.
  EXPECT_EQ(call("Twice", "[2.1e1]")->body, R"({"ok":true,"result":42})");
}

}  // namespace
}  // namespace solvaren::platform
