// Whether a loopback server of this process sends what it writes at once (TCP_NODELAY on the
// connection it accepted). With Nagle's algorithm on, a client that reuses its connection waits
// on the delayed acknowledgement of the server's previous small write, some 40 ms a request, so
// the tests' and benchmarks' servers must not keep it. The check connects to 127.0.0.1:port,
// sends `request`, reads the first bytes of the answer and finds the server's end of that
// connection among this process's descriptors.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace solvaren::testing {

// nullopt when the server's end could not be found (no answer, or not in this process).
inline std::optional<bool> serverSendsAtOnce(int port, const std::string& request) {
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<bool> out;
  char buf[64];
  socklen_t len = sizeof a;
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(client, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
      ::read(client, buf, sizeof buf) > 0 && ::getsockname(client, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    const uint16_t clientPort = ntohs(a.sin_port);
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        // Sockets are known by their link's text, not by a call on the descriptor: the other
        // descriptors belong to the servers' threads, which may be closing them right now.
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (fd == client || n <= 0 || std::string_view(target, static_cast<size_t>(n)).substr(0, 7) != "socket:") continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            ntohs(peer.sin_port) != clientPort)
          continue;
        int on = 0;
        socklen_t ol = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &ol) == 0) out = on != 0;
      }
      ::closedir(d);
    }
  }
  ::close(client);
  return out;
}

}  // namespace solvaren::testing
