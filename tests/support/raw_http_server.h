// A bare HTTP/1.1 server on 127.0.0.1 for tests about connections: it counts the TCP connections
// it accepts and answers every request on a connection with the same body. How it ends a
// connection is chosen per server: it keeps it open for the next request, says
// "Connection: close" and closes it, or closes it after each answer without a word.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace solvaren::testing {

// A socket listening on 127.0.0.1 at a port the system picks (written to *port): its descriptor,
// or -1 when it cannot be had.
inline int listenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts TCP connections on 127.0.0.1 and gives each to `serve` on a thread of its own; the
// connection is closed when `serve` returns, or shut down (waking its reads) when the server ends.
// Declare it as the last member of the server that uses it, so it ends before what `serve` reads.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_ = listenOnLoopback(&port_);
    if (listen_ < 0) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackListener() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes the readers
    }
    for (auto& t : workers_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  bool stopping() const { return stopping_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;  // every answer goes out at once, not after a delayed acknowledgement
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ++accepted_;
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve_(fd);
        std::lock_guard lk(mu_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  std::function<void(int)> serve_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;  // guards open_ and workers_
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Sends all of s; false when the peer has gone (a closed peer is no signal).
inline bool sendAll(int fd, const std::string& s) {
  for (size_t sent = 0; sent < s.size();) {
    ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

class RawHttpServer {
 public:
  enum class Ending { KeepOpen, SayClose, CloseSilently };

  RawHttpServer(std::string body, std::string contentType, Ending ending)
      : body_(std::move(body)), type_(std::move(contentType)), ending_(ending) {}

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int accepted() const { return server_.accepted(); }
  int answered() const { return answered_; }

 private:
  // Reads requests (head, then a Content-Length body) and answers each.
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t head = in.find("\r\n\r\n");
      while (head == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        head = in.find("\r\n\r\n");
      }
      size_t length = 0;
      std::string lower = in.substr(0, head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = lower.find("content-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 15));
      while (in.size() < head + 4 + length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, head + 4 + length);
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type_ + "\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\n";
      if (ending_ == Ending::SayClose) out += "Connection: close\r\n";
      out += "\r\n" + body_;
      ++answered_;  // before the answer goes out: the client may read it before this thread runs on
      if (!sendAll(fd, out) || ending_ != Ending::KeepOpen) return;
    }
  }

  std::string body_, type_;
  Ending ending_;
  std::atomic<int> answered_{0};
  LoopbackListener server_{[this](int fd) { serve(fd); }};  // last: it ends first
};

}  // namespace solvaren::testing
