/*
 * Adds ImageTool to the sink as GenerateImage, naming "output" as a path it writes and answering
 * No to both concurrent and read-only use.
 */
#include "tools/image/register.h"

#include "tools/image/image_tool.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::image {

void registerTools(ToolSink& tools) {
  tools.add<ImageTool>({
      .name = "GenerateImage",
      .description = "Gera imagens a partir de descrição usando Nano Banana Pro",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .paths = {{"output", "write"}},
      .offer = SchemaOffer::Deferred,
  });
}

}  // namespace solvaren::tools::image
