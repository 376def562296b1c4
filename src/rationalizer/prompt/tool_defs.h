// The tool definitions a run offers the model: the tool framework's schema list without
// DeliverPlan outside plan mode and, with deferred tools switched on, without the deferred tools
// the model has not discovered through the tool search yet.
#pragma once

#include <string>
#include <vector>

namespace solvaren::llm {
struct ToolDef;
}

namespace solvaren::rationalizer {

class Session;

std::vector<llm::ToolDef> buildToolDefs(const Session& session, bool planMode, bool askMode);
// Records as discovered the deferred tools a tool-search result names ("name": "X").
void promoteToolSearchResults(Session& session, const std::string& resultText);

}  // namespace solvaren::rationalizer
