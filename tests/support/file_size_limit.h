// A real write failure without a full disk: while a FileSizeLimit lives, this process may not
// make any file longer than the limit. A write that would is cut at the limit and the next one
// fails with EFBIG ("File too large"), as a disk filling up part-way through a write would
// fail with ENOSPC; SIGXFSZ, which would end the process, is ignored meanwhile. The limit is the
// whole process's: keep other threads from writing files while it lives.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace solvaren::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction_), 0);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  struct sigaction savedAction_ {};
};

}  // namespace solvaren::testing
