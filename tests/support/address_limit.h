// What the memory bounds are checked with: a loopback HTTP server whose answer never ends, a
// large sparse file that takes no room on disk, and the address-space limit a child process sets
// on itself before it runs the calls (a read that is not bounded then fails its allocation and
// ends the process, instead of slowing the machine down).
//
// The child is a gtest death test in the "threadsafe" style: it starts the test program afresh,
// so its address space holds only what the test itself sets up.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http_server.h"

namespace solvaren::testing {

// The limit the memory checks run under.
inline constexpr rlim_t kOneGibibyte = rlim_t{1} << 30;

// The sanitizers reserve far more address space than any limit worth setting.
inline constexpr bool kAddressLimitWorks =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// Limits this process's address space; false when the system refuses.
inline bool limitAddressSpace(rlim_t bytes) {
  rlimit r{bytes, bytes};
  return ::setrlimit(RLIMIT_AS, &r) == 0;
}

// The scratch folder a child made for itself (a threadsafe death test sets the test up again in
// the child), removed when the child ends through exit(), or when an exception leaves the
// statement; the parent's own folder is the parent's.
struct ChildScratch {
  std::string dir;
  ~ChildScratch() { remove(); }
  void remove() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  [[noreturn]] void exit(int code) {
    remove();
    std::fflush(stderr);
    std::_Exit(code);
  }
};

// A file of `bytes` zero bytes that takes no room on disk; false when it cannot be made.
inline bool makeSparseFile(const std::string& path, off_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, bytes) == 0;
  ::close(fd);
  return ok;
}

inline constexpr off_t kTwoGibibytes = off_t{2} << 30;

// Answers every request on 127.0.0.1 with a head (status 200 unless given) and then `piece` over
// and over, for as long as the client reads (the body is delimited by the connection's end, which
// never comes). The request itself is read up to its blank line and not judged.
class EndlessServer {
 public:
  EndlessServer(std::string contentType, std::string piece, std::string status = "200 OK")
      : type_(std::move(contentType)), piece_(std::move(piece)), status_(std::move(status)) {
    while (piece_.size() < 64 * 1024) piece_ += piece_;
  }

  int port() const { return server_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return server_.accepted(); }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    if (!sendAll(fd, "HTTP/1.1 " + status_ + "\r\nContent-Type: " + type_ + "\r\nConnection: close\r\n\r\n")) return;
    while (!server_.stopping() && sendAll(fd, piece_)) {
    }
  }

  std::string type_, piece_, status_;
  LoopbackListener server_{[this](int fd) { serve(fd); }};  // last: it ends first
};

}  // namespace solvaren::testing
