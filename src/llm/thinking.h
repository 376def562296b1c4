// The thinking-mode display setting: how much the terminal console shows while the model works
// (0 quiet, 1 compact, 2 verbose; any other value prints like verbose). One process-wide state;
// the engine loads and saves the mode with the session state, only the console prints.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace solvaren::llm::thinking {

inline constexpr int kQuiet = 0;
inline constexpr int kCompact = 1;
inline constexpr int kVerbose = 2;

void SetMode(int mode);
int GetMode();

// Records the start of a step and opens one more level of nesting.
void Begin();
// Closes the current step: lowers the depth and, unless quiet, prints the completion line
// (" ✓ (1.2s)" in compact mode, "└─ ✓ label (1.2s)" indented by depth in verbose mode).
void End(std::string_view label);

// "%dμs" below 1 ms, "%dms" below 1 s, otherwise "%.1fs".
std::string formatDuration(std::chrono::nanoseconds d);

// Tests: where End writes (standard output when empty), and the clock it measures with.
void setOutputForTest(std::function<void(std::string_view)> sink);
void setNowForTest(std::function<std::chrono::steady_clock::time_point()> now);
// The current nesting depth (tests).
int depthForTest();

}  // namespace solvaren::llm::thinking
