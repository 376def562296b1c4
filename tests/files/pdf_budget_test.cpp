// The PDF reader's budget per step, kept by a timer that looks a few times a second: a step that
// runs past the budget ends the process by SIGALRM (what the caller reads as "a page took
// longer"), steps that end in time never do, however many, and the time between steps is not
// counted. Each case runs in a child process of its own: the budget owns the process's timer.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "files/pdf_reader/step_budget.h"

namespace solvaren::files::pdf_reader {
namespace {

using std::chrono::milliseconds;

TEST(PdfReaderBudget, AStepPastItsBudgetEndsTheProcessByTheAlarmSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!StepBudget::start(milliseconds(100), milliseconds(10))) std::_Exit(3);
        StepBudget::stepStarts();
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGALRM), "");
  // A step started again (the next page without the end of the last) is the one counted.
  EXPECT_EXIT(
      {
        if (!StepBudget::start(milliseconds(100), milliseconds(10))) std::_Exit(3);
        for (int i = 0; i < 5; ++i) {
          StepBudget::stepStarts();
          std::this_thread::sleep_for(milliseconds(40));
        }
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

TEST(PdfReaderBudget, StepsThatEndInTimeAndTheTimeBetweenThemAreNeverCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!StepBudget::start(milliseconds(100), milliseconds(10))) std::_Exit(3);
        for (int i = 0; i < 20; ++i) {
          StepBudget::stepStarts();
          std::this_thread::sleep_for(milliseconds(30));
          StepBudget::stepEnded();
        }
        std::this_thread::sleep_for(milliseconds(400));  // writing the text out: not a step
        for (int i = 0; i < 3; ++i) {
          StepBudget::stepStarts();
          std::this_thread::sleep_for(milliseconds(40));
        }
        StepBudget::stepEnded();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvaren::files::pdf_reader
