/*
 * Passes the outcome of named security checks to one process-wide logger that can be exchanged
 * while the program runs. The logger sits in a single slot behind a reader-writer lock and is
 * never null, so emitSecurityEvent can call it without a test.
 */
#include "tools/security_events.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace solvaren::tools {

namespace {

class NullLogger final : public EventLogger {
 public:
  void LogSecurityEvent(const SecurityEvent&) override {}
};

struct LoggerSlot {
  std::shared_mutex mu;
  std::shared_ptr<EventLogger> logger = std::make_shared<NullLogger>();
};

// Built on first use, which C++ makes thread-safe, so events may be emitted even during static
// initialisation.
LoggerSlot& slot() {
  static LoggerSlot s;
  return s;
}

const std::map<std::string_view, SecurityCheckID>& checkIDs() {
  static const std::map<std::string_view, SecurityCheckID> ids = {
      {"incomplete_cmd", 1},        {"control_chars", 2},        {"unc_path", 3},
      {"device_path", 4},           {"ansi_c_quoting", 5},       {"obfuscated_flags", 6},
      {"command_substitution", 7},  {"ifs_injection", 8},        {"proc_environ", 9},
      {"brace_expansion", 10},      {"unicode_whitespace", 11},  {"carriage_return", 12},
      {"dangerous_variables", 13},  {"redirections", 14},        {"shell_metacharacters", 15},
      {"backslash_operators", 16},  {"newline_injection", 17},   {"zsh_dangerous", 18},
      {"env_var_hijack", 19},       {"dangerous_patterns", 20},  {"jq_injection", 21},
      {"comment_desync", 22},       {"ast_redirections", 100},   {"ast_cmd_subst", 101},
      {"ast_cmd_subst_backquote", 102}, {"ast_proc_subst", 103}, {"ast_zsh_dangerous", 104},
  };
  return ids;
}

}  // namespace

// 0 stands for a name that is not in the table; such an event is still logged, with its name.
SecurityCheckID securityCheckID(std::string_view name) {
  auto it = checkIDs().find(name);
  return it == checkIDs().end() ? 0 : it->second;
}

// Returns the logger that was replaced, so a caller can put it back later; null installs a
// NullLogger.
std::shared_ptr<EventLogger> setSecurityLogger(std::shared_ptr<EventLogger> logger) {
  if (!logger) logger = std::make_shared<NullLogger>();
  std::unique_lock lock(slot().mu);
  std::swap(slot().logger, logger);
  return logger;
}

// The copied pointer keeps the logger alive if another thread replaces it meanwhile. Calling it
// outside the lock lets a logger use setSecurityLogger without deadlock, but calls may overlap.
void emitSecurityEvent(std::string_view checkName, bool blocked) {
  std::shared_ptr<EventLogger> logger;
  {
    std::shared_lock lock(slot().mu);
    logger = slot().logger;
  }
  logger->LogSecurityEvent(SecurityEvent{securityCheckID(checkName), std::string(checkName), blocked});
}

}  // namespace solvaren::tools
