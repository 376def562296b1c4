// The message tools: SendMessage (tools/messages/send_message_tool.h).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::messages {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::messages
