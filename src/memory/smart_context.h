// The smart context manager: a project's stored entries turned into a context text within a
// token budget (a model-written running summary first, then the newest entries that fit). Keeps
// one entry file and one warm-summary file per project under a base folder, and a global pair
// when no project is set. The files hold conversation text and are private to the user (0600).
// File failures are ignored; missing or invalid files read as empty.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/gofmt.h"

namespace solvaren::memory {

struct MemoryEntry {
  std::string ID;
  std::string Layer;
  std::string Content;
  int64_t Tokens = 0;
  util::WallTime CreatedAt{};
  std::vector<std::string> Tags;
};

struct WarmSummary {
  std::string ProjectID;
  std::string Summary;
  int64_t Tokens = 0;
  int EntriesUsed = 0;
  util::WallTime UpdatedAt{};
};

struct ContextStats {
  int64_t TotalSummarizations = 0;
  int64_t TokensSaved = 0;
  int64_t EntriesSummarized = 0;
  double EstimatedSavingsUSD = 0;
};

// (prompt, maximum answer tokens) → answer text.
using SummarizeFunc = std::function<util::Result<std::string>(const std::string& prompt, int maxTokens)>;

struct SmartContext {
  std::string Text;
  int64_t Tokens = 0;
};

class SmartContextManager {
 public:
  // Empty baseDir: ~/.solvaren/memory (".solvaren/memory" without a home folder).
  explicit SmartContextManager(std::string baseDir);

  void SetSummarizeFunc(SummarizeFunc fn);
  // Empty name: the global files. A name holding a path separator or ".." is refused.
  util::Status SetProject(const std::string& name);

  util::Result<SmartContext> GetSmartContext(int budget);
  util::Status SummarizeAndStore();
  util::Result<int> CleanLargeEntries(int maxTokens);
  ContextStats GetStats() const;

  const std::string& baseDir() const { return baseDir_; }
  void setClock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }

  // The entry file of the current project (tests and the console's tools write it directly).
  std::vector<std::shared_ptr<MemoryEntry>> loadProjectEntries(const std::string& project) const;
  util::Status saveProjectEntries(const std::string& project,
                                  const std::vector<std::shared_ptr<MemoryEntry>>& entries) const;

 private:
  void loadAllWarmSummaries();
  std::optional<WarmSummary> loadWarmSummaryFile(const std::string& path) const;
  util::Status saveWarmSummary(const WarmSummary& s) const;
  util::Result<std::string> summarizeEntry(const MemoryEntry& e);
  util::Status updateWarmSummary(const std::vector<std::shared_ptr<MemoryEntry>>& entries);
  std::string projectDir(const std::string& project) const;

  std::string baseDir_;
  std::string currentProject_;
  std::map<std::string, WarmSummary> warmSummaries_;
  SummarizeFunc summarizeFunc_;
  ContextStats stats_;
  mutable std::shared_mutex mu;
  std::mutex opMu;  // serialises the operations that ask the model
  std::shared_ptr<util::Clock> clock_ = util::Clock::real();
};

inline std::unique_ptr<SmartContextManager> NewSmartContextManager(std::string baseDir) {
  return std::make_unique<SmartContextManager>(std::move(baseDir));
}

// Byte length / 3.5, truncated.
int64_t estimateSmartTokens(std::string_view text);

}  // namespace solvaren::memory
