// The tool definitions a run offers the model: the tool framework's schema list without
// DeliverPlan outside plan mode and, with deferred tools switched on, without the deferred tools
// the model has not discovered through the tool search yet.
#pragma once

#include <string>
#include <vector>

namespace solvaren::llm {
class ToolSet;
}

namespace solvaren::rationalizer {

class Session;

// The same list while the phase, the deferral switch and the tools discovered stay as they were is
// the same set (the session keeps it), so the texts written for it are reused.
llm::ToolSet buildToolDefs(Session& session, bool planMode, bool askMode);
// Records as discovered the deferred tools a tool-search result names ("name": "X").
void promoteToolSearchResults(Session& session, const std::string& resultText);

}  // namespace solvaren::rationalizer
