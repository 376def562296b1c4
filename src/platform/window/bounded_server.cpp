#include "platform/window/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace solvaren::platform {

namespace {

using Clock = util::SteadyClock;

// How often a wait between requests looks whether the server is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
constexpr size_t kReadBuffer = 4096;

int pollMillis(util::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
}

// Waits until the socket is ready for `events` or d passes; false on a time-out or an error.
bool waitReady(int sock, short events, util::Duration d) {
  pollfd p{sock, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, pollMillis(d));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string addressText(const sockaddr_storage& a, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    port = ntohs(in->sin6_port);
  }
  return buf;
}

// One connection's byte stream. Reads of a request's head share one deadline; once the head has
// been read, each read and write has the server's per-operation time limits. Bytes read ahead
// stay buffered for the next request on the same connection.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int sock, util::Duration readLimit, util::Duration writeLimit)
      : sock_(sock), readLimit_(readLimit), writeLimit_(writeLimit) {}

  void startHead(util::Duration headLimit) {
    headDeadline_ = Clock::now() + headLimit;
    inHead_ = true;
  }
  void headDone() { inHead_ = false; }
  bool hasBuffered() const { return off_ < len_; }

  bool is_readable() const override { return hasBuffered() || waitReady(sock_, POLLIN, readWait()); }

  bool is_writable() const override { return waitReady(sock_, POLLOUT, writeLimit_) && alive(); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (inHead_ && Clock::now() >= headDeadline_) return -1;  // the head came too slowly
    if (!hasBuffered()) {
      if (!waitReady(sock_, POLLIN, readWait())) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &n) == 0) ip = addressText(a, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &n) == 0) ip = addressText(a, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  util::Duration readWait() const {
    if (!inHead_) return readLimit_;
    return std::min<util::Duration>(readLimit_, std::max<util::Duration>(headDeadline_ - Clock::now(), util::Duration{0}));
  }

  // The peer has not closed the connection (what it sent ahead is still to be read).
  bool alive() const {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0 || hasBuffered();
  }

  int sock_;
  util::Duration readLimit_, writeLimit_;
  util::TimePoint headDeadline_{};
  bool inHead_ = false;
  char buf_[kReadBuffer];
  size_t off_ = 0, len_ = 0;
};

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  const auto readLimit = std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
  const auto writeLimit = std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
  const auto idleLimit = std::chrono::seconds(keep_alive_timeout_sec_);
  BoundedStream strm(sock, readLimit, writeLimit);

  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    // Between requests: wait for the next one's first byte, but not past the idle limit nor
    // past the server's stop.
    if (!strm.hasBuffered()) {
      const auto until = Clock::now() + idleLimit;
      bool ready = false;
      while (!ready && svr_sock_ != INVALID_SOCKET) {
        auto wait = until - Clock::now();
        if (wait <= util::Duration{0}) break;
        ready = waitReady(sock, POLLIN, std::min<util::Duration>(wait, kStopCheck));
      }
      if (!ready) break;
    }
    strm.startHead(headLimit.load());
    bool closed = false;
    bool headRead = false;
    ret = process_request(strm, left == 1, closed, [&](httplib::Request& req) {
      strm.headDone();
      headRead = true;
      // A request that announces no body has none.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) req.set_header("Content-Length", "0");
    });
    // A head that did not arrive in time (or could not be read) ends the connection.
    if (!ret || closed || !headRead) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace solvaren::platform
