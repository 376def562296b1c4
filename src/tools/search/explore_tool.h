// Explore: a one-call overview of a project folder — source files counted per folder and
// extension, and the first part of the conventional key files. Reads the registry's workspace
// root as its fallback folder. Read-only; the output is at most 15,000 bytes plus a note.
#pragma once

#include <map>
#include <string>

#include "tools/basic_tool.h"

namespace solvaren::tools::search {

inline constexpr int64_t kExploreMaxFiles = 10000;
inline constexpr size_t kExploreKeyFileBytes = 2000;
inline constexpr size_t kExploreKeyBudget = 256 * 1024;
inline constexpr size_t kExploreMaxOutput = 15000;
inline constexpr int kExploreReaders = 8;

struct dirStats {
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  std::map<std::string, int64_t> Extensions;
};

struct keyFile {
  std::string RelPath;
  std::string Content;
};

class ExploreTool final : public BasicTool {
 public:
  ExploreTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

}  // namespace solvaren::tools::search
