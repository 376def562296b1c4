// The governor's audit log object: it knows where its log file belongs and answers queries over
// its entries in memory. Nothing in this system adds entries, so a fresh auditor answers an empty
// list, {"total": 0} and the size of a file nothing writes. `mu` guards the entries.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/json.h"

namespace solvaren::governor {

using AuditLevel = std::string;
using AuditCategory = std::string;

struct AuditEntry {
  util::WallTime Timestamp;
  AuditLevel Level;
  AuditCategory Category;
  std::string Action;
  util::Json Details;  // "details", left out when empty
  std::string User;
  util::Duration Duration{0};  // "duration", left out when zero
  std::string Status;
};

struct AuditorConfig {
  bool Enabled = true;
  std::string LogPath;  // "" takes the default file
  std::string LogLevel = "INFO";
  int MaxEntries = 10000;
};

class Auditor {
 public:
  explicit Auditor(AuditorConfig cfg);

  // From the newest entry back, at most n, skipping those whose category or level differs from
  // a non-empty one asked for; newest first.
  std::vector<AuditEntry> GetEntries(int n, const std::string& category, const std::string& level) const;
  // "total", one count per category, and "errors" for entries whose status is "error" or "denied"
  // (absent when there are none).
  std::map<std::string, int64_t> GetStats() const;
  // Bytes of the file at the log path; 0 when there is no path or it cannot be inspected.
  int64_t GetLogSize() const;
  std::string GetLogPath() const;

 private:
  bool enabled;
  std::string logPath;
  AuditLevel logLevel;
  int maxEntries;
  mutable std::mutex mu;  // entries
  std::vector<AuditEntry> entries;  // oldest first
};

// Copies the configuration (the defaults without one). An empty log path becomes "audit.log" in
// the folder "governor" of ~/.solvaren when the home folder is known (else it stays empty); the
// log's folder is created (0755, a failure ignored), the file itself is not.
Auditor NewAuditor(std::optional<AuditorConfig> cfg = std::nullopt);

}  // namespace solvaren::governor
