// Requests that ask to keep their connection share one per scheme, host and port; servers that
// close connections, and answers not read to their end, never leave a broken one behind.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/raw_http_server.h"
#include "util/http.h"

using namespace solvaren::util;
using solvaren::testing::RawHttpServer;

namespace {

HttpRequest post(const std::string& url, bool keep) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = "ping";
  r.keepConnection = keep;
  return r;
}

TEST(HttpKeptConnection, RequestsThatAskForItGoOverOneConnection) {
  RawHttpServer srv("pong", "text/plain", RawHttpServer::Ending::KeepOpen);
  ASSERT_GT(srv.port(), 0);
  for (int i = 0; i < 3; ++i) {
    auto r = httpDo(Context(), post(srv.url("/turn"), true));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "pong");
  }
  EXPECT_EQ(srv.answered(), 3);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(HttpKeptConnection, RequestsThatDoNotAskOpenTheirOwn) {
  RawHttpServer srv("pong", "text/plain", RawHttpServer::Ending::KeepOpen);
  for (int i = 0; i < 2; ++i) {
    auto r = httpDo(Context(), post(srv.url(), false));
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpKeptConnection, AServerThatClosesEachConnectionStillAnswersEveryRequest) {
  for (auto ending : {RawHttpServer::Ending::SayClose, RawHttpServer::Ending::CloseSilently}) {
    RawHttpServer srv("pong", "text/plain", ending);
    for (int i = 0; i < 3; ++i) {
      auto r = httpDo(Context(), post(srv.url(), true));
      ASSERT_TRUE(r) << static_cast<int>(ending) << ": " << r.error().message;
      EXPECT_EQ(r->body, "pong");
    }
    EXPECT_EQ(srv.answered(), 3) << static_cast<int>(ending);
    EXPECT_EQ(srv.accepted(), 3) << static_cast<int>(ending);
  }
}

TEST(HttpKeptConnection, AnAnswerClosedRightAfterItsLastByteKeepsItsConnection) {
  // A reader that stops as soon as it holds the whole body (as the stream readers do at their
  // end marker) closes the answer while the transfer may still be ending on its own thread.
  const std::string body(100000, 'y');
  RawHttpServer srv(body, "text/plain", RawHttpServer::Ending::KeepOpen);
  for (int i = 0; i < 20; ++i) {
    auto opened = httpOpen(Context(), post(srv.url(), true));
    ASSERT_TRUE(opened) << i << ": " << opened.error().message;
    size_t got = 0;
    while (got < body.size()) {
      auto piece = (*opened)->read(Context());
      ASSERT_TRUE(piece && *piece) << i << " at " << got;
      got += (*piece)->size();
    }
    EXPECT_EQ(got, body.size()) << i;
    (*opened)->close();
  }
  EXPECT_EQ(srv.answered(), 20);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(HttpKeptConnection, RequestsOnManyThreadsAtOnceEachHaveAConnectionOfTheirOwn) {
  // Each thread has one request open at a time, so no more connections than threads are ever
  // needed: a new one is opened only when every kept one is in use.
  RawHttpServer srv("pong", "text/plain", RawHttpServer::Ending::KeepOpen);
  const int threads = static_cast<int>(kKeptConnections);
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&srv, t] {
        for (int i = 0; i < 10; ++i) {
          auto r = httpDo(Context(), post(srv.url("/turn"), true));
          ASSERT_TRUE(r) << t << "/" << i << ": " << r.error().message;
          EXPECT_EQ(r->body, "pong") << t << "/" << i;
        }
      });
  }
  EXPECT_EQ(srv.answered(), threads * 10);
  EXPECT_GE(srv.accepted(), 1);
  EXPECT_LE(srv.accepted(), threads);
}

TEST(HttpKeptConnection, AnAnswerClosedBeforeItsEndTakesItsConnectionAlong) {
  // Far more than the client buffers before it stops reading: the answer cannot have arrived
  // whole when it is closed.
  RawHttpServer srv(std::string(64u << 20, 'x'), "text/plain", RawHttpServer::Ending::KeepOpen);
  {
    auto opened = httpOpen(Context(), post(srv.url(), true));
    ASSERT_TRUE(opened) << opened.error().message;
    auto first = (*opened)->read(Context());
    ASSERT_TRUE(first && *first);
    (*opened)->close();
  }
  // The next request opens a new connection: the first was not kept.
  auto again = httpOpen(Context(), post(srv.url(), true));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->status(), 200);
  (*again)->close();
  EXPECT_EQ(srv.accepted(), 2);
}

}  // namespace
