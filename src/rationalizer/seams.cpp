// Operations whose pieces are built separately (the plan debate, subagents). Until a piece
// lands, its operations here say that they are absent, never pretend to work; whoever builds a
// piece deletes its definitions from this file in the same change.
#include <string>

#include "rationalizer/rationalizer.h"

namespace solvaren::rationalizer {

util::Result<agent::TextStream> Rationalizer::StreamIterate(const util::Context&, const std::string&) {
  return util::fail("plan debate is not available in this build");
}

util::Result<std::string> Rationalizer::RunSubagent(const std::string&, const std::string&) {
  return util::fail("subagents are not available in this build");
}

}  // namespace solvaren::rationalizer
