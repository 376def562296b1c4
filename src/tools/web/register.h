// The web family: WebSearch and WebFetch. This build has neither tool yet: their specs are
// registered with registry stand-ins that answer every call as unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::web {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::web
