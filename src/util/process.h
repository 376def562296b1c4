// Running outside programs. A program starts with its arguments (no shell unless the caller
// runs one), in its own process group, so a time limit or cancellation ends the whole group:
// grandchildren never keep a call alive past its limit. Every way of starting one here gives it
// its standard three descriptors and those handed on (ProcessOptions::handedDescriptors), and
// none other of this process's, marked close-on-exec or not (a library's sockets are not always).
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::util {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::string cwd;                // "" = current folder
  // Full environment ("K=V"); nullopt inherits ours. extraEnv ("K=V" each, replacing any K of
  // the base) is added on top either way; an entry without "=" or without a name is an error.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> extraEnv;
  // Descriptors of this process the program gets open, at the same numbers (close-on-exec or
  // not here); it gets no other above the standard three. The way to hand a child a file this process opened: the child names it as its own
  // /proc/self/fd/<n>; the /proc entries of this process are closed to it (a process that keeps
  // its memory from others has them owned by root). Each must be open and at least 3, or the
  // program does not start.
  std::vector<int> handedDescriptors;
  std::string stdinData;
  bool mergeStderr = false;  // stderr into the same capture as stdout, in arrival order
  Duration timeout{0};       // 0: none
  size_t maxOutput = 0;      // keep at most this many bytes per stream (the newest); 0: all
  // Called with each piece of output as it arrives (stdout, or both when merged).
  std::function<void(std::string_view)> onOutput;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when ended by a signal
  int signal = 0;      // the ending signal, if any
  bool timedOut = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  Duration elapsed{0};
};

// Runs to completion. An error only when the program could not be started.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts);

// A program started in the background. Output is gathered by a task of the object into a
// buffer that keeps the newest `maxOutput` bytes (default 1 MiB).
class BackgroundProcess {
 public:
  static Result<std::unique_ptr<BackgroundProcess>> start(const ProcessOptions& opts);
  ~BackgroundProcess();  // kills the group if still running and reaps it

  pid_t pid() const;
  bool running() const;
  std::optional<int> exitCode() const;  // once ended
  std::string output() const;           // everything kept so far (stdout and stderr merged)
  size_t totalBytes() const;            // bytes seen, including those dropped from the front
  // Sends sig to the whole group.
  bool kill(int sig);
  // Waits for the end; false when ctx ended first.
  bool wait(const Context& ctx);

  struct Impl;

 private:
  explicit BackgroundProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts program (looked up on PATH when it has no slash) with args after it, without a shell,
// sharing this process's standard streams, with every signal at its default meaning and none
// blocked. The caller waits for or reaps the child. On failure, the system's error number.
// With `foregroundTty` (a terminal descriptor), the program runs as a shell runs a job: in a
// process group of its own (its id is the program's), made the foreground process group of that
// terminal before the program starts; the caller takes the terminal back (tcsetpgrp) after it.
Expected<pid_t, int> spawnInheriting(const std::string& program, const std::vector<std::string>& args,
                                          int foregroundTty = -1);

// This process's environment ("K=V"), as its children inherit it: without the variables
// withheld from them.
std::vector<std::string> inheritedEnvironment();

// The value of a variable as the programs this process starts inherit it: none when it is not
// set or is withheld from them. Text a child is given from the environment is filled from here.
std::optional<std::string> inheritedVariable(const std::string& name);

// Withholds a variable of this process's environment from every program it starts from now on.
// Thread-safe.
void withholdFromChildren(std::string name);

// The value of the environment variable `name`, a secret taken into this process's keeping (the
// variable that supplies the key): the variable is withheld from children (withholdFromChildren),
// removed from this process's environment, and every entry of that name in the block the process
// started with — what /proc/<pid>/environ and `ps e` show, which removing the variable does not
// change — is overwritten with zero bytes. A later call once the variable is gone gives the kept
// value, so the program's own later reads find it; a variable set again since is taken anew.
// None when it was never set, or for a name that is empty or holds '='. Thread-safe; the
// environment changes only on the first call (or after the variable was set again), so make it
// while the program starts.
std::optional<std::string> takeFromEnvironment(const std::string& name);

// Looks a program up on PATH; "" when not found.
std::string lookPath(std::string_view name);

// This program's own standard streams made safe, the first step of every program's main (before
// anything opens a file, a pipe or a socket): each of the descriptors 0, 1 and 2 that is not open
// (the program was started with it closed, `prog 0<&-`) is opened on /dev/null, 0 for reading, 1
// and 2 for writing, and left to the program's children as its own are. Without it the first
// descriptor the program opens takes the free number and becomes its standard input (read as the
// user's input) or output (written with its answers and log lines). Open descriptors are left as
// they are. On failure, the system's error number (EBADF when another thread took the number in
// between); what was opened stays.
Expected<void, int> openMissingStandardStreams();

// Every block of 1 MiB or more taken from the system for itself and given back as soon as it is
// freed, on every thread, for a program whose many worker threads pass large texts (the window's
// calls). Otherwise the allocator raises that size to the largest block freed so far and keeps
// such blocks in the freeing thread's own pool: each worker thread that once held an answer of
// tens of MiB keeps that much, and the program grows by it per thread. Fails only when the
// allocator refuses the setting.
Status returnLargeBlocksWhenFreed();

}  // namespace solvaren::util
