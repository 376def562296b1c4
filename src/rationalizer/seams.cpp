// Operations whose pieces are built separately (the console's firewall, the plan debate,
// subagents).
// Until a piece lands, its operations here say that they are absent, never pretend to work;
// whoever builds a piece deletes its definitions from this file in the same change.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rationalizer/rationalizer.h"
#include "util/log.h"

namespace solvaren::rationalizer {

namespace {
void absent(std::string_view what) { util::logf("[engine] {} is not available in this build", what); }
}  // namespace

// ---- Workspace integration (GetSkillsList, GetWorkspaceInfo, HandleInit: workspace_integration.cpp) ----

void Rationalizer::applyWorkspaceToFirewall(const workspace::Workspace&) { absent("the workspace firewall"); }
void Rationalizer::applyAutonomyToFirewall(bool) { absent("the firewall"); }

// ---- Plan debate and subagents ----

util::Result<agent::TextStream> Rationalizer::StreamIterate(const util::Context&, const std::string&) {
  return util::fail("plan debate is not available in this build");
}

util::Result<std::string> Rationalizer::RunSubagent(const std::string&, const std::string&) {
  return util::fail("subagents are not available in this build");
}

}  // namespace solvaren::rationalizer
