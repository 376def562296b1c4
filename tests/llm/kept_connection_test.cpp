// Turns to one gateway go over one connection while the gateway keeps it open, and still get
// their answers from a gateway that closes it after each one.
#include <gtest/gtest.h>

#include <thread>

#include "config/version.h"
#include "llm/cloud_client.h"
#include "llm/test_messages.h"
#include "support/raw_http_server.h"

namespace solvaren::llm {
namespace {

using solvaren::testing::RawHttpServer;
using testing::msg;

const char* kAnswer =
    "data: {\"id\":\"a\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"oi\"},\"finish_reason\":null}]}\n\n"
    "data: {\"id\":\"a\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

// The channel holds 100 items and a second thread keeps receiving from it, so a long answer cannot
// fill it and stall the turn. The pieces are thrown away; the tests read the returned response.
util::Result<ToolResponse> turn(CloudClient& c, const ToolSet& tools) {
  auto ch = util::Channel<std::string>::make(100);
  std::jthread drain([&] {
    while (ch->recv()) {
    }
  });
  auto r = c.ChatWithTools(util::Context(), {msg("system", "SYS"), msg("user", "hello")}, tools, ch);
  // Closing ends the drain loop. Without it the jthread, which joins when it is destroyed on
  // return, would wait forever.
  ch->close();
  return r;
}

TEST(KeptConnection, TurnsToOneGatewayShareAConnectionWhileItStaysOpen) {
  config::SetVersions("0.3.0", "1.6.3", "Varnholt");
  const ToolSet tools({{"Read", "Reads a file", {{"type", "object"}}}});
  struct Case {
    RawHttpServer::Ending ending;
    int connections;
  };
  // Two turns per case: one connection serves both if the server keeps it open, while either way
  // of closing makes the second turn open another.
  for (const Case& c : {Case{RawHttpServer::Ending::KeepOpen, 1}, Case{RawHttpServer::Ending::SayClose, 2},
                        Case{RawHttpServer::Ending::CloseSilently, 2}}) {
    // A fresh server and client per case start both counters from zero; the two turns must share
    // the client for its connection to be reused.
    RawHttpServer gw(kAnswer, "text/event-stream", c.ending);
    auto client = NewCloudClient("test-key", gw.url("/api"), "kordexis", 1000, 0);
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
      auto r = turn(**client, tools);
      ASSERT_TRUE(r) << static_cast<int>(c.ending) << ": " << r.error().message;
      EXPECT_EQ(r->Text, "oi");
    }
    EXPECT_EQ(gw.answered(), 2) << static_cast<int>(c.ending);
    EXPECT_EQ(gw.accepted(), c.connections) << static_cast<int>(c.ending);
  }
}

}  // namespace
}  // namespace solvaren::llm
