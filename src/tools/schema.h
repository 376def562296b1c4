// The fixed list of 42 tool schemas offered to the model, in order. Every call builds the list
// anew, so no two callers share a map.
#pragma once

#include <vector>

#include "tools/tool.h"

namespace solvaren::tools {

inline constexpr size_t kSchemaCount = 42;
std::vector<ToolSchema> toolSchemas();

}  // namespace solvaren::tools
