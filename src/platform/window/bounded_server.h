// The HTTP server of the test bridge: cpp-httplib's server with its own connection loop, so that
// a client cannot hold a worker thread by sending a request's head slowly (one header every
// second keeps every per-read time limit happy): the whole head must arrive within the head
// limit, or the connection is closed. A request without Content-Length or Transfer-Encoding has
// an empty body (as HTTP/1.1 says), instead of one read until the connection ends.
#pragma once

#include <httplib.h>

#include <atomic>

#include "util/context.h"

namespace solvaren::platform {

// How long a request's line and headers may take to arrive, from the first byte's wait.
inline constexpr util::Duration kHeadReadLimit = std::chrono::seconds(5);

class BoundedServer : public httplib::Server {
 public:
  // Takes effect for connections accepted afterwards.
  void setHeadReadLimit(util::Duration d) { headLimit.store(d); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<util::Duration> headLimit{kHeadReadLimit};
};

}  // namespace solvaren::platform
