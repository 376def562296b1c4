#include "util/git.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace solvaren::util {

namespace {

// The switches every git starts with: no monitor, no hooks (unless asked where they are).
std::vector<std::string> switches(bool hooksAsConfigured) {
  std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false"};
  if (!hooksAsConfigured) argv.insert(argv.end(), {"-c", "core.hooksPath=/dev/null"});
  return argv;
}

// Nothing is fetched, by any transport, and nothing asks for credentials.
const std::vector<std::string>& noFetching() {
  static const std::vector<std::string> env = {"GIT_NO_LAZY_FETCH=1", "GIT_ALLOW_PROTOCOL=", "GIT_TERMINAL_PROMPT=0"};
  return env;
}

// The filter drivers the configuration seen from folder defines (filter.<driver>.<key>), each once,
// added to drivers. Reading the configuration starts none of them.
void addFilterDrivers(const Context& ctx, const std::string& folder, Duration timeout,
                      std::vector<std::string>& drivers) {
  ProcessOptions opts;
  opts.timeout = timeout;
  opts.argv = switches(false);
  opts.argv.insert(opts.argv.end(), {"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
  opts.cwd = folder;
  opts.extraEnv = noFetching();
  auto res = runProcess(ctx, opts);
  if (!res || res->exitCode != 0) return;
  std::string_view rest = res->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t last = name.rfind('.');
    if (!name.starts_with("filter.") || last == std::string_view::npos || last <= 7) continue;
    std::string driver(name.substr(7, last - 7));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
}

// Every filter driver emptied and not required, given through git's configuration variables of
// the environment (a driver's name may hold any character, "=" included), after any the
// environment already gives.
void addNoFilters(const std::vector<std::string>& drivers, std::vector<std::string>& env) {
  if (drivers.empty()) return;
  size_t n = 0;
  if (const char* given = ::getenv("GIT_CONFIG_COUNT")) n = static_cast<size_t>(std::strtoul(given, nullptr, 10));
  for (const std::string& d : drivers) {
    for (const char* key : {"smudge", "clean", "process", "required"}) {
      env.push_back(fmt::format("GIT_CONFIG_KEY_{}=filter.{}.{}", n, d, key));
      env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", n, std::string_view(key) == "required" ? "false" : ""));
      ++n;
    }
  }
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n));
}

}  // namespace

Result<ProcessResult> runGit(const Context& ctx, const GitCall& call) {
  std::vector<std::string> drivers;
  addFilterDrivers(ctx, call.folder, call.timeout, drivers);
  for (const std::string& also : call.alsoFrom) addFilterDrivers(ctx, also, call.timeout, drivers);
  ProcessOptions opts;
  opts.argv = switches(call.hooksAsConfigured);
  opts.argv.insert(opts.argv.end(), call.args.begin(), call.args.end());
  opts.cwd = call.folder;
  opts.extraEnv = noFetching();
  addNoFilters(drivers, opts.extraEnv);
  opts.mergeStderr = call.mergeStderr;
  opts.timeout = call.timeout;
  opts.maxOutput = call.maxOutput;
  opts.onOutput = call.onOutput;
  return runProcess(ctx, opts);
}

}  // namespace solvaren::util
