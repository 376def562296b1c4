// SendMessage: drops a message for another agent into a mailbox (the process-wide one unless a
// caller gives its own) and answers with a preview of at most 80 bytes.
#pragma once

#include "tools/basic_tool.h"
#include "tools/messages/mailbox.h"

namespace solvaren::tools::messages {

class SendMessageTool final : public BasicTool {
 public:
  explicit SendMessageTool(MessageMailbox& box = defaultMailbox()) : BasicTool("SendMessage"), box(box) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  MessageMailbox& box;
};

}  // namespace solvaren::tools::messages
