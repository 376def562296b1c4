/*
 * Passes tool classification on to the tools layer and folds paths for comparison.
 */
#include "firewall/classify.h"

#include "util/strings.h"

namespace solvaren::firewall {

Classification ClassifyTool(std::string_view name, const util::Json& params) { return tools::ClassifyCall(name, params); }

std::string normalizePath(std::string_view s) {
  if (s.empty()) return {};
  // Backslashes turn first so that the loop strips trailing ones too.
  std::string out = util::replaceAll(s, "\\", "/");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return util::toLower(out);
}

}  // namespace solvaren::firewall
