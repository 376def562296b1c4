// Shortens a successful tool output of more than 30000 characters in a way that suits its look:
// source keeps head and tail, command output keeps head, error lines and tail, a list keeps its
// first items, anything else is cut with a notice. Characters are Unicode code points; it only
// reads its fields, so one limiter serves parallel calls.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::tools {

inline constexpr size_t kOutputLimitChars = 30000;

class OutputLimiter {
 public:
  using SummarizeFunc = std::function<util::Result<std::string>(const std::string&)>;

  // The output unchanged when disabled or not longer than the limit.
  std::string LimitOutput(std::string_view output, std::string_view toolName) const;
  void SetEnabled(bool on) { enabled.store(on); }
  // Stored only; nothing calls it.
  void SetSummarizeFunc(SummarizeFunc f) { summarizeFunc = std::move(f); }

 private:
  SummarizeFunc summarizeFunc;
  std::atomic<bool> enabled{true};
};

// The individual forms, exposed for tests.
bool isFileContent(std::string_view output);
bool isCommandOutput(std::string_view output);
bool isListOutput(std::string_view output);
std::string truncateFileContent(std::string_view output);
std::string truncateCommandOutput(std::string_view output);
std::string truncateListOutput(std::string_view output);
std::string simpleTruncate(std::string_view text);

}  // namespace solvaren::tools
