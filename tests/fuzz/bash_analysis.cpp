// The shell-command safety analysis: the Bash parse and tree walk, the text validators, and the
// read-only judgement. Input: one command line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/bash/bash_ast.h"
#include "tools/bash/bash_security.h"

using namespace solvaren::tools::bash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view command(reinterpret_cast<const char*>(data), size);
  (void)ValidateBashCommand(command);
  (void)IsCommandReadOnly(command);
  if (auto tree = parseBashAST(command)) {
    (void)findingsVerdict(walkAST(*tree));
    (void)simpleCommands(*tree);
  }
  (void)stripQuotes(command);
  (void)stripSingleQuotes(command);
  return 0;
}
