// The image family: GenerateImage. This build has no image tool yet: its spec is registered with
// a registry stand-in that answers every call as unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::image {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::image
