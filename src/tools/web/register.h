// The web family: WebSearch (the gateway's search with the public results page as fallback) and
// WebFetch.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::web {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::web
