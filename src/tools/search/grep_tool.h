// Grep: a regular-expression search of file contents below a folder (or in one file), by the
// built-in engine, which answers as ripgrep does: it opens every folder and file relative to the
// folder it was found in, beneath the call's confinement, and never one of the program's secrets
// (ripgrep, which opens by path and cannot know them, is run only when a program is named, for
// comparisons). Under one 30-second limit, with the output cut to max_results lines and 100,000
// bytes. Never writes anything.
#pragma once

#include <chrono>

#include "tools/basic_tool.h"
#include "tools/search/grep_native.h"

namespace solvaren::tools::search {

inline constexpr std::chrono::seconds kGrepTimeout{30};
inline constexpr size_t kGrepMaxOutputBytes = 100000;

class SmartGrepTool final : public BasicTool {
 public:
  // timeout: the whole search's limit; rgProgram: "" or "-" is the built-in engine, anything else
  // is used as ripgrep's path.
  explicit SmartGrepTool(util::Duration timeout = kGrepTimeout, std::string rgProgram = "");
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  util::Duration timeout_;
  std::string rgProgram_;
};

// Steps shared by both engines: at most maxResults lines (with a note when there were more),
// then at most 100,000 bytes (with a note).
std::string shapeGrepOutput(std::string text, size_t totalLines, int64_t maxResults);

}  // namespace solvaren::tools::search
