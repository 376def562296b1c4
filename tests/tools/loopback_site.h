// A loopback web site for the web and image tool tests: a real HTTP server on 127.0.0.1 whose
// paths the test sets, recording every request it receives.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace solvaren::tools::testing {

class LoopbackSite {
 public:
  struct Hit {
    std::string method;
    std::string path;
    std::string target;  // path with the raw query
    httplib::Headers headers;
    httplib::Params query;
    std::string body;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackSite() = default;
  ~LoopbackSite() { stop(); }
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  // Paths are set before start().
  void get(const std::string& pattern, Handler h) { srv_.Get(pattern, wrap(std::move(h))); }
  void post(const std::string& pattern, Handler h) { srv_.Post(pattern, wrap(std::move(h))); }

  void start() {
    srv_.set_tcp_nodelay(true);  // no wait on delayed acknowledgements for a reused connection
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (srv_.is_running()) srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  std::vector<Hit> hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  httplib::Server::Handler wrap(Handler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        hits_.push_back({req.method, req.path, req.target, req.headers, req.params, req.body});
      }
      h(req, res);
    };
  }

  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Sets an environment variable for the object's lifetime (unset when value is null).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace solvaren::tools::testing
