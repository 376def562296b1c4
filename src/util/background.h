// Work that outlives the call that starts it (a subagent's supervisor and worker, a plan run, a
// message delivery). Each task runs on a thread of its own, owned by the process-wide set below:
// finished threads are joined when the next task starts, and at process exit the set's context
// is cancelled and every thread still running is joined, so no task outlives main's return. A
// task keeps whatever it touches alive itself (shared ownership); the set owns only threads.
#pragma once

#include <cstdint>
#include <functional>

#include "util/context.h"

namespace solvaren::util {

// Starts fn on a background thread.
void goBackground(std::function<void()> fn);

// Ends when the process shuts its background work down (at exit, or shutdownBackground).
// Background work that waits derives its contexts from this one.
Context backgroundContext();

// Cancels backgroundContext() and joins every background thread (work started later still
// runs, under the ended context). Runs by itself at exit.
void shutdownBackground();

// A number of nanoseconds since 1970-01-01 UTC from the real clock, strictly greater than every
// earlier answer in this process, for ids of the form "<prefix>-%d".
int64_t uniqueUnixNanos();

}  // namespace solvaren::util
