// The message tools: SendMessage. This build has no message tool yet: its spec is registered
// with a registry stand-in that answers every call as unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::messages {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::messages
