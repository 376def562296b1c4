/*
 * Builds an auditor from an optional configuration and answers read-only queries on it. NewAuditor
 * settles the log path before construction, so GetLogSize and GetLogPath work from a value fixed
 * from then on and take no lock. GetEntries and GetStats hold the mutex for their whole walk and
 * return copies, so callers may keep the results.
 */
#include "governor/auditor.h"

#include <sys/stat.h>

#include "util/files.h"

namespace solvaren::governor {

Auditor::Auditor(AuditorConfig cfg)
    : enabled(cfg.Enabled), logPath(std::move(cfg.LogPath)), logLevel(std::move(cfg.LogLevel)), maxEntries(cfg.MaxEntries) {}

Auditor NewAuditor(std::optional<AuditorConfig> cfg) {
  AuditorConfig c = cfg.value_or(AuditorConfig{});
  if (c.LogPath.empty()) {
    if (std::string home = util::homeDir(); !home.empty())
      c.LogPath = util::joinPath(home, ".solvaren", "governor", "audit.log");
  }
  if (!c.LogPath.empty())
    util::ignoreResult(util::mkdirAll(util::dirName(c.LogPath), util::kDirMode),
                       "the auditor keeps its entries in memory; nothing is written to the folder");
  return Auditor(std::move(c));
}

std::vector<AuditEntry> Auditor::GetEntries(int n, const std::string& category, const std::string& level) const {
  std::lock_guard lk(mu);
  std::vector<AuditEntry> out;
  // The cast keeps the comparison signed, so an n of zero or below returns an empty list; entries
  // skipped by a filter do not count toward n.
  for (auto it = entries.rbegin(); it != entries.rend() && static_cast<int>(out.size()) < n; ++it) {
    if (!category.empty() && it->Category != category) continue;
    if (!level.empty() && it->Level != level) continue;
    out.push_back(*it);
  }
  return out;
}

std::map<std::string, int64_t> Auditor::GetStats() const {
  std::lock_guard lk(mu);
  std::map<std::string, int64_t> out{{"total", static_cast<int64_t>(entries.size())}};
  for (const auto& e : entries) {
    out[e.Category]++;
    if (e.Status == "error" || e.Status == "denied") out["errors"]++;
  }
  return out;
}

int64_t Auditor::GetLogSize() const {
  if (logPath.empty()) return 0;
  struct stat st;
  if (::stat(logPath.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string Auditor::GetLogPath() const { return logPath; }

}  // namespace solvaren::governor
