// For tests that make sure a FIFO is never opened in a way that blocks: should the code under
// test block anyway, this opens the FIFO's other end after a few seconds, so the test fails with
// a message instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace solvaren::testing {

class FifoRescue {
 public:
  explicit FifoRescue(std::string path, std::chrono::seconds after = std::chrono::seconds(5))
      : path_(std::move(path)), thread_([this, after](std::stop_token st) {
          auto until = std::chrono::steady_clock::now() + after;
          while (!st.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          while (!st.stop_requested()) {
            // A reader blocked in open() or read() gets its end of file from this writer.
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              rescued_ = true;
              ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoRescue() { thread_.request_stop(); }
  // Whether the code under test had to be rescued (it blocked on the FIFO).
  bool rescued() const { return rescued_; }

 private:
  std::string path_;
  std::atomic<bool> rescued_{false};
  std::jthread thread_;
};

}  // namespace solvaren::testing
