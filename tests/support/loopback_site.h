// A download site on 127.0.0.1 for the runtime tests: serves the handlers a test sets and counts
// the requests it received.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace solvaren::testing {

struct LoopbackSite {
  httplib::Server srv;
  int port = 0;
  std::jthread thread;
  std::atomic<int> requests{0};

  LoopbackSite() {
    srv.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  // Call after the handlers are set.
  void start() {
    srv.set_tcp_nodelay(true);  // no wait on delayed acknowledgements for a reused connection
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::jthread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackSite() { srv.stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace solvaren::testing
