// Shared pieces of the tools' trait answers. Execute's concurrency answer is its read-only
// answer, judged on the command text this builds from the call.
#pragma once

#include <string>

#include "tools/tool.h"

namespace solvaren::tools {

// "command" when it is a non-empty text; otherwise "program" when it is a non-empty text,
// followed by a blank and the default text form of "args" when args holds a non-null value
// (git [status --short]); otherwise "".
std::string executeTraitCommand(const Params& params);

}  // namespace solvaren::tools
