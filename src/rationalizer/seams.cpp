// Operations whose pieces are built separately (tool batching and dispatch, the checklist,
// workspace integration, phases and plans, the plan debate, subagents, the console's firewall).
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

// ---- Checklist ----

void Rationalizer::SeedChecklistFromPlan(const std::string&) { absent("checklist seeding"); }

// ---- Workspace integration (GetSkillsList, GetWorkspaceInfo, HandleInit: workspace_integration.cpp) ----

void Rationalizer::applyWorkspaceToFirewall(const workspace::Workspace&) { absent("the workspace firewall"); }
void Rationalizer::applyAutonomyToFirewall(bool) { absent("the firewall"); }

// ---- Phases and plans ----

void Rationalizer::SetPhase(types::Phase) { absent("phase switching"); }
void Rationalizer::SetPlanMode(bool) { absent("phase switching"); }
bool Rationalizer::isValidPlan(const std::string&) const {
  absent("plan validation");
  return false;
}
void Rationalizer::savePlanText(const std::string&, bool) { absent("plan saving"); }
void Rationalizer::releasePlanContext() { absent("plan context release"); }

// ---- Plan debate and subagents ----

util::Result<agent::TextStream> Rationalizer::StreamIterate(const util::Context&, const std::string&) {
  return util::fail("plan debate is not available in this build");
}

util::Result<std::string> Rationalizer::RunSubagent(const std::string&, const std::string&) {
  return util::fail("subagents are not available in this build");
}

}  // namespace solvaren::rationalizer
