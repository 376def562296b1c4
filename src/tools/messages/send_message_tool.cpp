/*
 * Checks a message's parameters, puts the full text into the mailbox and answers with a shortened
 * copy.
 */
#include "tools/messages/send_message_tool.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace solvaren::tools::messages {

namespace {

constexpr size_t kPreviewBytes = 80;

std::string textParam(const Params& params, std::string_view key) { return paramString(params, key).value_or(""); }

// The text itself up to 80 bytes, else its first 77 bytes (never half a character) and "...".
std::string preview(const std::string& text) {
  if (text.size() <= kPreviewBytes) return text;
  // Three bytes are held back for the dots, so 200 ASCII bytes become 77 + 3 = 80.
  return std::string(util::cutBytes(text, kPreviewBytes - 3)) + "...";
}

}  // namespace

util::Result<Result> SendMessageTool::Execute(const util::Context&, const Params& params) {
  const std::string to = textParam(params, "to");
  if (to.empty()) return Result::failure("to (recipient) is required");
  std::string text = textParam(params, "text");
  // "message" is a second name for the text, read only when "text" is absent or empty.
  if (text.empty()) text = textParam(params, "message");
  if (text.empty()) return Result::failure("text/message is required");
  std::string from = textParam(params, "from");
  if (from.empty()) from = "main";
  box.Send(from, to, text, textParam(params, "summary"));
  // The mailbox treats "*" like any other recipient; only the answer's wording differs.
  if (to == "*") return Result::ok(fmt::format("Broadcast sent from {}: {}", from, preview(text)));
  return Result::ok(fmt::format("Message sent to {} from {}: {}", to, from, preview(text)));
}

}  // namespace solvaren::tools::messages
