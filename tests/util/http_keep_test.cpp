// Requests that ask to keep their connection share one per scheme, host and port; servers that
// close connections, and answers not read to their end, never leave a broken one behind.
#include <gtest/gtest.h>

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
