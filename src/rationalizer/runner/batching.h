// Tool batching: one answer's calls are split, in their order, into batches. Each run of
// consecutive calls that may run side by side becomes one concurrent batch (at most 10 calls at
// a time); every other call runs alone. Batches run one after the other and the results come
// back one per call, in call order, whatever order the calls finished in. A failed shell command
// cancels its concurrent siblings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "types/tool_call.h"
#include "util/json.h"

namespace solvaren::rationalizer {

struct ToolBatch {
  std::vector<types::ToolCall> Calls;
  bool Concurrent = false;  // true only for two or more calls that may run side by side
};

// (id, name, params) → true when the call must run alone.
using ConcurrencyClassifier = std::function<bool(const std::string&, const std::string&, const util::Json&)>;

std::vector<ToolBatch> partitionToolCallsWithClassifier(const std::vector<types::ToolCall>& calls,
                                                        const ConcurrencyClassifier& mustRunAlone);

// For names the registry does not hold (engine-handled and alias names), as the ToolSpec records say:
// true when alone; a shell call runs side by side only with a read-only command.
bool classifyToolConcurrencyFallback(const std::string& id, const std::string& name, const util::Json& params);
// A command made only of a program from a fixed list of inspecting commands, with no redirection
// or pipe and no git or go sub-command that changes anything.
bool isReadOnlyCommand(std::string_view command);
// A shell call for batching ("Bash", "bash", "Execute", "execute", "Terminal", "terminal"): its
// command decides, and a failed one cancels its parallel siblings.
bool isBashTool(std::string_view name);

}  // namespace solvaren::rationalizer
