/*
 * Adds SendMessageTool to the sink as SendMessage, open to concurrent calls though not read-only,
 * which the mailbox's own lock allows; the quiet entries give a short description for each of the
 * text, message and summary parameters.
 */
#include "tools/messages/register.h"

#include "tools/messages/send_message_tool.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::messages {

void registerTools(ToolSink& tools) {
  tools.add<SendMessageTool>({
      .name = "SendMessage",
      .description = "Send a message to another agent or teammate. Use '*' to broadcast to all.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"SendMessage", use::kParallel}},
      .quiet = {{"text", "the message kept in the mailbox for the recipient shown"},
                {"message", "the message kept in the mailbox for the recipient shown"},
                {"summary", "a summary of that message"}},
  });
}

}  // namespace solvaren::tools::messages
