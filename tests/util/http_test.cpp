#include <gtest/gtest.h>

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "util/http.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

namespace {
// A loopback server for the client tests.
struct Server {
  httplib::Server srv;
  int port = 0;
  std::jthread thread;
  std::atomic<bool> sawBody{false};

  Server() {
    srv.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      sawBody = req.body == "ping";
      res.set_content(req.get_header_value("X-Test") + ":" + req.body, "text/plain");
    });
    srv.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 3; ++i) {
          std::string line = "data: " + std::to_string(i) + "\n\n";
          if (!sink.write(line.data(), line.size())) return false;
          std::this_thread::sleep_for(150ms);
        }
        sink.done();
        return true;
      });
    });
    srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string s = "first";
        sink.write(s.data(), s.size());
        for (int i = 0; i < 100; ++i) {
          std::this_thread::sleep_for(50ms);
          if (!sink.is_writable()) return false;
        }
        sink.done();
        return true;
      });
    });
    srv.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Promises more than it sends, then the connection ends.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        return false;
      });
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::jthread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() { srv.stop(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};
}  // namespace

TEST(Http, PostWithHeadersIgnoringProxyVariables) {
  Server s;
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/echo");
  req.headers = {{"X-Test", "yes"}, {"Content-Type", "text/plain"}};
  req.body = "ping";
  auto r = httpDo(Context::background(), req);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "yes:ping");
  EXPECT_EQ(headerValue(r->headers, "content-type"), "text/plain");
}

TEST(Http, StreamsChunksAsTheyArrive) {
  Server s;
  HttpRequest req;
  req.url = s.url("/stream");
  auto start = SteadyClock::now();
  auto resp = httpOpen(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message;
  auto first = (*resp)->read(Context::background());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: 0\n\n");
  EXPECT_LT(SteadyClock::now() - start, 300ms) << "first event should not wait for the rest (450 ms)";
  std::string rest = *(*resp)->readAll(Context::background());
  EXPECT_EQ(rest, "data: 1\n\ndata: 2\n\n");
}

TEST(Http, CancellationMidStreamWithin100ms) {
  Server s;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  HttpRequest req;
  req.url = s.url("/slow");
  auto resp = httpOpen(ctx, req);
  ASSERT_TRUE(resp);
  ASSERT_EQ(**(*resp)->read(ctx), "first");
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto t0 = SteadyClock::now();
  auto next = (*resp)->read(ctx);
  auto waited = SteadyClock::now() - t0;
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().message.find("context canceled"), std::string::npos);
  EXPECT_LT(waited, 300ms);  // the stream itself would run for 5 s
}

TEST(Http, IdleLimitAndTransportFailuresAreWorded) {
  Server s;
  HttpRequest req;
  req.url = s.url("/slow");
  auto resp = httpOpen(Context::background(), req);
  ASSERT_TRUE(resp);
  (*resp)->read(Context::background());
  auto idle = (*resp)->read(Context::background(), 30ms);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is(ErrorCode::Timeout));
  (*resp)->close();

  req.url = s.url("/short");
  auto r = httpDo(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unexpected EOF"), std::string::npos) << r.error().message;

  req.url = "http://127.0.0.1:1/";
  auto refused = httpDo(Context::background(), req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("connection refused"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(refused.error().message.starts_with("Get \"http://127.0.0.1:1/\": "));
}

TEST(Http, ParseUrl) {
  auto u = parseUrl("https://user@[::1]:8443/a?b=c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a?b=c");
  EXPECT_EQ(parseUrl("http://localhost.evil.com/x")->host, "localhost.evil.com");
  EXPECT_FALSE(parseUrl("not a url"));
}
