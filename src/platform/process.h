// Processes by id: starting background processes that keep their combined output, asking
// whether a process runs, and ending one. Background processes live in one process-wide table
// (its own lock) until they end and are dropped from it, or until this program ends them as it exits
// (endBackgroundProcesses). Any process id of the machine is accepted for the queries; ids below 1
// are refused, since a signal to them would reach whole process groups.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::platform {

// Keeps this process's memory from every other process of its user, the programs it starts
// included: the process becomes non-dumpable, so no core dump is written of it, no process may
// attach to it as a tracer (ptrace: a debugger, strace) or read its memory (process_vm_readv), and
// its entries under /proc/<pid> (mem, environ, maps, fd, ...) belong to root, closed to its user's
// other processes. The process itself keeps its own /proc/self entries but mem and environ, which
// only root may then open; a program it starts is dumpable again once it runs (the kernel resets
// that on exec), so a descriptor is handed to a child by inheritance, never as the path of this
// process's /proc/<pid>/fd entry. The second step of each program's main, after its standard
// streams and before anything reads a key. An error when the kernel refused, or when the process
// is dumpable still after the request.
util::Status keepMemoryFromOtherProcesses();

// Starts argv in its own process group with standard input from the null device; standard output
// and error are kept together in a buffer of the newest 1 MiB. Returns the process id.
util::Result<pid_t> startBackground(const std::vector<std::string>& argv, const std::string& cwd);

struct ProcessStatus {
  bool running = false;
  bool tracked = false;   // started by startBackground in this program
  std::string output;     // tracked: the output kept so far
  std::string listing;    // not tracked: "<name> <pid>" while the process exists, else ""
};

// Never fails: a process that cannot be inspected counts as not running.
ProcessStatus platformIsProcessRunning(pid_t pid);

// The words the process was started with (its command line), or its name when those cannot be
// read; empty when no such process exists.
std::vector<std::string> processCommandLine(pid_t pid);

// Ends every background process still running, each with its whole group, at once, and what an
// ended one left in its group; what it kept stays readable. A program calls it as it ends (also
// when it ends without running destructors), so no program started in the background outlives
// the session that started it.
void endBackgroundProcesses();

// Ends the process at once (a tracked one with its whole group) and, for a tracked one, waits
// briefly until it is reaped. The error text is written for the model ("kill: (12) - No such
// process").
util::Status platformKillProcess(const util::Context& ctx, pid_t pid);

}  // namespace solvaren::platform
