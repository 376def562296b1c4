// The loopback servers that stand in for the gateway and the web in the tests and benchmarks
// send at once: the clients under test reuse their connections, and with Nagle's algorithm on
// the server each request after the first would wait on a delayed acknowledgement.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/gateway/fake_gateway.h"
#include "support/address_limit.h"
#include "support/loopback_site.h"
#include "support/raw_http_server.h"
#include "support/sends_at_once.h"
#include "tools/loopback_site.h"

namespace solvaren::testing {
namespace {

TEST(LoopbackServers, SendWhatTheyWriteAtOnce) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(int&)> start;  // the running server; its port into the argument
  };
  const std::vector<Case> cases = {
      {"the fake gateway",
       [](int& port) {
         auto gw = std::make_shared<fakes::FakeGateway>();
         if (gw->start()) port = gw->port();
         return gw;
       }},
      {"the download site",
       [](int& port) {
         auto site = std::make_shared<LoopbackSite>();
         site->srv.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
         site->start();
         port = site->port;
         return site;
       }},
      {"the tools' web site",
       [](int& port) {
         auto site = std::make_shared<tools::testing::LoopbackSite>();
         site->get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
         site->start();
         port = std::stoi(site->base().substr(site->base().rfind(':') + 1));
         return site;
       }},
      {"the bare HTTP server",
       [](int& port) {
         auto s = std::make_shared<RawHttpServer>("x", "text/plain", RawHttpServer::Ending::KeepOpen);
         port = s->port();
         return s;
       }},
      {"the endless server",
       [](int& port) {
         auto s = std::make_shared<EndlessServer>("text/plain", "x");
         port = s->port();
         return s;
       }},
  };
  for (const auto& c : cases) {
    int port = 0;
    auto server = c.start(port);
    ASSERT_GT(port, 0) << c.name;
    EXPECT_EQ(serverSendsAtOnce(port, get), std::optional<bool>(true)) << c.name;
  }
}

}  // namespace
}  // namespace solvaren::testing
