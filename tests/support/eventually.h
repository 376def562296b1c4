// Polling for tests that wait on another process or thread: true as soon as the condition holds,
// false when it still does not after about five seconds.
#pragma once

#include <chrono>
#include <thread>

namespace solvaren::testing {

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace solvaren::testing
