// Operations whose pieces are built separately (subagents). Until a piece
// lands, its operations here say that they are absent, never pretend to work; whoever builds a
// piece deletes its definitions from this file in the same change.
#include <string>

#include "rationalizer/rationalizer.h"

namespace solvaren::rationalizer {

util::Result<std::string> Rationalizer::RunSubagent(const std::string&, const std::string&) {
  return util::fail("subagents are not available in this build");
}

}  // namespace solvaren::rationalizer
