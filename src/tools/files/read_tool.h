// Read: a window of whole lines of a text file (2000 by default, at most 300,000 bytes), with a
// header and a continuation hint when more remains. Office documents and PDFs are refused with
// guidance towards an installed converter script. The file is read to its end to count lines,
// unless the count of the unchanged file is already known (LineCounts).
#pragma once

#include <string>
#include <vector>

#include "tools/basic_tool.h"

namespace solvaren::tools::files {

inline constexpr size_t MaxReadChars = 300000;
inline constexpr int64_t kDefaultReadLines = 2000;
// A line with its line break must fit in this many bytes.
inline constexpr size_t kMaxLineBytes = 1 << 20;

class SmartReadTool final : public BasicTool {
 public:
  SmartReadTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

// The refusal text for a .docx/.xlsx/.pptx/.pdf path, or "" for any other path.
std::string officeReadGuidance(const std::string& path);
// Where converter skills are looked for: <cwd>/.solvaren/skills, then ~/.solvaren/skills.
std::vector<std::string> skillSearchBases();

}  // namespace solvaren::tools::files
