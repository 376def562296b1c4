/*
 * Gives the command text a trait answer is judged on: a non-empty command wins, and an empty one
 * counts as absent.
 */
#include "tools/traits.h"

namespace solvaren::tools {

std::string executeTraitCommand(const Params& params) {
  if (auto command = paramString(params, "command"); command && !command->empty()) return *command;
  auto program = paramString(params, "program");
  if (!program || program->empty()) return {};
  if (const util::Json* args = paramValue(params, "args")) return *program + " " + valueText(*args);
  return *program;
}

}  // namespace solvaren::tools
