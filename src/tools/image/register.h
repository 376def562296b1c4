// The image family: GenerateImage, registered without a schema, so the model is never offered it.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::image {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::image
