// A gateway written byte by byte on the raw connection, for tests of what a broken or hostile
// gateway does to the client: it can hold back its headers, cut a chunk in the middle, write
// keep-alives for ever or drip its answer one byte at a time. Each request (head and a
// Content-Length body) is read whole, then handed with its connection to the test's answer; the
// connection closes when the answer returns.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "support/raw_http_server.h"

namespace solvaren::testing {

class RawGateway {
 public:
  struct Conn {
    int fd;
    const LoopbackListener& server;
    // Waits d, or until the client has gone or the server stops; false when either happened.
    bool pause(std::chrono::milliseconds d) const {
      using namespace std::chrono;
      const auto until = steady_clock::now() + d;
      while (!server.stopping()) {
        const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        if (left <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) > 0) {
          char c;
          if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
      }
      return false;
    }
    // Holds the answer until the client goes or the server stops.
    void hang() const {
      while (pause(std::chrono::hours(1))) {
      }
    }
    bool write(const std::string& s) const { return sendAll(fd, s); }
    // One piece of a chunked body ("" is the last piece).
    bool chunk(const std::string& s) const {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", s.size());
      return write(size + s + "\r\n");
    }
    // A status-200 head of a chunked body of the given type ("" for none).
    bool streamHead(const std::string& type = "text/event-stream") const {
      std::string head = "HTTP/1.1 200 OK\r\n";
      if (!type.empty()) head += "Content-Type: " + type + "\r\n";
      return write(head + "Transfer-Encoding: chunked\r\n\r\n");
    }
  };
  using Answer = std::function<void(const Conn&)>;

  explicit RawGateway(Answer answer) : answer_(std::move(answer)) {}
  // The endpoint as the client is configured with it.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api"; }
  int requests() const { return requests_; }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string lower = in.substr(0, head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    while (in.size() < head + 4 + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    answer_(Conn{fd, server_});
  }

  Answer answer_;
  std::atomic<int> requests_{0};
  LoopbackListener server_{[this](int fd) { serve(fd); }};  // last: it ends first
};

}  // namespace solvaren::testing
