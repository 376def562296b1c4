// The loopback host over real HTTP on 127.0.0.1: the checks it makes before any method runs, the
// call protocol, the event stream, the page files and the shut-down handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/window/binding.h"
#include "platform/window/loopback_host.h"
#include "util/http.h"

namespace solvaren::platform {
namespace {

struct Probe {
  std::atomic<int> touches{0};
  int64_t Touch() { return ++touches; }
  util::Status Fail(const std::string& m) { return util::fail(m); }
};

class BridgeLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets = AssetSet({{"/index.html", "text/html; charset=utf-8", "<html><HEAD><title>t</title></HEAD><body></body></html>"},
                       {"/app.js", "text/javascript; charset=utf-8", "console.log(1);"}});
    opts.assets = &assets;
    opts.bind = {{"App", {bindMethod("Touch", &probe, &Probe::Touch), bindMethod("Fail", &probe, &Probe::Fail)}}};
    opts.onStartup = [this](const WindowContextPtr& c) {
      ctx = c;
      c->emit("early", util::Json{{"n", 1}});  // before any page is there
    };
    opts.onDomReady = [this](const WindowContextPtr&) { domReady = true; };
    opts.onShutdown = [this](const WindowContextPtr& c) {
      c->emit("late", nullptr);
      shutdownRan = true;
    };
    std::promise<void> listening;
    host = std::make_unique<LoopbackHost>([&](const std::string& u, const std::string& t) {
      url = u;
      token = t;
      listening.set_value();
    });
    runner = std::jthread([this] { runResult = host->run(opts); });
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  void TearDown() override {
    host->requestShutdown();
    runner.join();
  }

  util::Result<util::HttpResult> post(const std::string& path, const std::string& body,
                                      util::HttpHeaders headers = {}) {
    util::HttpRequest r;
    r.method = "POST";
    r.url = url + path.substr(1);
    r.body = body;
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(10);
    return util::httpDo(util::Context::background(), r);
  }
  util::HttpHeaders withToken() { return {{"X-Bridge-Token", token}, {"Content-Type", "application/json"}}; }
  int port() { return std::stoi(url.substr(url.rfind(':') + 1)); }

  Probe probe;
  AssetSet assets;
  WindowOptions opts;
  WindowContextPtr ctx;
  std::atomic<bool> domReady{false}, shutdownRan{false};
  std::unique_ptr<LoopbackHost> host;
  std::jthread runner;
  util::Status runResult;
  std::string url, token;
};

TEST_F(BridgeLoopbackTest, RefusesForeignOrUnauthenticatedRequestsBeforeAnyMethod) {
  std::string host = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string what;
    util::HttpHeaders headers;
  };
  for (const auto& c : std::vector<Case>{
           {"no token", {}},
           {"wrong token", {{"X-Bridge-Token", std::string(token.size(), '0')}}},
           {"token prefix", {{"X-Bridge-Token", token.substr(0, 8)}}},
           {"foreign origin", {{"X-Bridge-Token", token}, {"Origin", "http://evil.example"}}},
           {"origin of another port", {{"X-Bridge-Token", token}, {"Origin", "http://127.0.0.1:1"}}},
           {"foreign host", {{"X-Bridge-Token", token}, {"Host", "evil.example"}}},
           {"host by name", {{"X-Bridge-Token", token}, {"Host", "localhost:" + std::to_string(port())}}},
       }) {
    auto r = post("/__call/Touch", "[]", c.headers);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
    EXPECT_EQ(r->body, R"({"ok":false,"error":"forbidden"})") << c.what;
  }
  EXPECT_EQ(post("/__shutdown", "", {})->status, 403);
  EXPECT_FALSE(shutdownRan);
  EXPECT_EQ(probe.touches, 0);

  auto ok = post("/__call/Touch", "[]", {{"X-Bridge-Token", token}, {"Origin", "http://" + host}});
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true,"result":1})");
}

TEST_F(BridgeLoopbackTest, CallsAnswerResultsAndErrors) {
  EXPECT_EQ(post("/__call/Fail", R"(["no \"luck\""])", withToken())->body, R"({"ok":false,"error":"no \"luck\""})");
  EXPECT_EQ(post("/__call/App.Touch", "[]", withToken())->body, R"({"ok":true,"result":1})");
  auto bad = post("/__call/Touch", "[1]", withToken());
  EXPECT_EQ(bad->body, R"({"ok":false,"error":"Touch: want 0 arguments, got 1"})");
  EXPECT_EQ(post("/__call/Touch", "[", withToken())->status, 400);
  EXPECT_EQ(post("/__call/Nope", "[]", withToken())->status, 404);
  EXPECT_EQ(probe.touches, 1);
}

TEST_F(BridgeLoopbackTest, EventStreamReplaysForTheFirstPageThenFollowsInOrder) {
  util::HttpRequest r;
  r.url = url + "__events?token=" + token;
  auto [c, cancel] = util::Context::withTimeout(util::Context::background(), std::chrono::seconds(10));
  auto resp = util::httpOpen(c, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->header("Content-Type").rfind("text/event-stream", 0), 0u);

  ASSERT_EQ(post("/__call/Touch", "[]", [&] {
              auto h = withToken();
              h.emplace_back("X-Bridge-Call-Id", "c:1");
              return h;
            }())->status,
            202);
  for (int i = 0; i < 50; ++i) ctx->emit("seq", i);

  std::string text;
  // The reply comes from a worker, so it may land anywhere among the events.
  while (text.find("data: 49\n") == std::string::npos || text.find("event: __reply") == std::string::npos) {
    auto piece = (*resp)->read(c);
    ASSERT_TRUE(piece.has_value() && piece->has_value()) << text;
    text += **piece;
  }
  (*resp)->close();
  auto early = text.find("event: early\ndata: {\"n\":1}\n\n");
  auto reply = text.find("event: __reply\ndata: {\"id\":\"c:1\",\"ok\":true,\"result\":1}\n\n");
  EXPECT_NE(early, std::string::npos) << text;
  EXPECT_NE(reply, std::string::npos) << text;
  size_t last = 0;
  for (int i = 0; i < 50; ++i) {
    auto at = text.find("event: seq\ndata: " + std::to_string(i) + "\n\n");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last) << "event " << i << " out of order";
    last = at;
  }
  EXPECT_LT(early, text.find("event: seq\n")) << "the replayed event comes first";
}

TEST_F(BridgeLoopbackTest, ServesThePageWithItsRuntime) {
  util::HttpRequest r;
  r.url = url;
  auto page = util::httpDo(util::Context::background(), r);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body,
            "<html><HEAD><script src=\"/__runtime.js\"></script><title>t</title></HEAD><body></body></html>");
  r.url = url + "__runtime.js";
  auto rt = util::httpDo(util::Context::background(), r);
  EXPECT_NE(rt->body.find(R"({"App":["Touch","Fail"]})"), std::string::npos);
  EXPECT_EQ(rt->body.find(token), std::string::npos) << "the token never travels in the runtime";
  r.url = url + "app.js";
  EXPECT_EQ(util::httpDo(util::Context::background(), r)->body, "console.log(1);");
  r.url = url + "missing.js";
  EXPECT_EQ(util::httpDo(util::Context::background(), r)->status, 404);
}

TEST_F(BridgeLoopbackTest, ReadyAndShutdownRunTheCallbacks) {
  EXPECT_EQ(post("/__ready", "", withToken())->status, 200);
  for (int i = 0; i < 200 && !domReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(domReady);
  auto r = post("/__shutdown", "", withToken());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(shutdownRan) << "the answer comes after the shut-down callback";
  runner.join();
  EXPECT_TRUE(runResult.has_value());
  ctx->emit("after", nullptr);  // harmless once the host has stopped
  runner = std::jthread([] {});
}

}  // namespace
}  // namespace solvaren::platform
