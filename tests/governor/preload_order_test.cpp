// The console starts the governor's thread and then makes the model client, which loads the HTTP
// library on a background thread; the start-up goes on beside that loading, starting shells (hooks,
// git) while signals may come (the terminal resized, a hang-up). Each run is a fresh process, the
// only way to load the library for the first time: the loading ends, the shells run and the
// signals are taken (a lock taken in the wrong order would leave the run hanging).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "governor/governor.h"
#include "util/background.h"
#include "util/http.h"
#include "util/process.h"

namespace {

using namespace solvaren;

std::atomic<int> taken{0};
extern "C" void onSignal(int) { taken.fetch_add(1); }

[[noreturn]] void startBesideTheLoading() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGWINCH, &sa, nullptr);
  auto gov = governor::InitGlobal({.Tokens = 1000, .Workers = 4});
  util::goBackground([] { (void)util::httpPreload(); });
  std::vector<std::jthread> work;
  for (int t = 0; t < 3; ++t) {
    work.emplace_back([] {
      for (int i = 0; i < 4; ++i) {
        util::ProcessOptions po;
        po.argv = {"sh", "-c", "true"};
        po.timeout = std::chrono::seconds(20);
        if (auto r = util::runProcess(util::Context::background(), po); !r || r->exitCode != 0) std::_Exit(3);
      }
    });
  }
  work.emplace_back([] {
    for (int i = 0; i < 20; ++i) {
      ::kill(::getpid(), SIGWINCH);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work.clear();
  if (!util::httpPreload()) std::_Exit(4);
  std::fprintf(stderr, "started with %d signals taken\n", taken.load());
  std::_Exit(taken.load() > 0 ? 0 : 5);
}

TEST(PreloadOrder, TheStartUpRunsBesideTheHttpLibraryLoading) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 5; ++run)
    EXPECT_EXIT(startBesideTheLoading(), ::testing::ExitedWithCode(0), "started with");
}

}  // namespace
