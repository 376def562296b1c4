/*
 * Runs one subagent call to completion inside the calling run and returns its output as text. The
 * task is joined with context, either supplied by the call or gathered from recent read results in
 * the session, and handed to the subagent manager under a time limit. Progress goes out as events,
 * while the outcome returns to the caller as labelled text or an error.
 */
#include "rationalizer/runner/subagent_row.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "rationalizer/records.h"
#include "rationalizer/services.h"
#include "rationalizer/session.h"
#include "subagents/manager.h"
#include "util/gofmt.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

namespace {

constexpr size_t kRecentFilesBudget = 4000;
constexpr size_t kRecentWindow = 10;
constexpr size_t kMinCutBytes = 100;
constexpr size_t kLabelBytes = 50;
// Applies to the child's output alone; the truncation marker and the result label are added on
// top.
constexpr size_t kMaxOutputBytes = 30000;
constexpr std::chrono::seconds kDefaultTimeout{120};

// An exact, case-sensitive list: any other type is turned away before context is gathered or an
// event is emitted.
bool inlineType(const std::string& type) { return type == "explorer" || type == "analyzer" || type == "reviewer"; }

// A definition's timeout is already bounded where the definition is read.
util::Duration timeLimit(int64_t seconds) {
  // Zero or a negative value means no usable limit was given, so 120 seconds apply.
  if (seconds < 1) return kDefaultTimeout;
  return std::chrono::seconds(seconds);
}

}  // namespace

// Looks at the last ten messages, oldest first, and keeps user messages containing "[Read]". With
// 25 messages, the scan starts at index 15.
std::string extractRecentFileContext(const std::vector<types::Message>& messages, size_t budget) {
  std::string out;
  const size_t first = messages.size() > kRecentWindow ? messages.size() - kRecentWindow : 0;
  for (size_t i = first; i < messages.size(); ++i) {
    const types::Message& m = messages[i];
    if (m.Role != "user" || m.Content.find("[Read]") == std::string::npos) continue;
    // The added newline is not counted, so an exact fit leaves `out` one byte over budget. The
    // comparison below then gives 0 instead of letting the unsigned subtraction wrap.
    if (out.size() + m.Content.size() <= budget) {
      out += m.Content;
      out += '\n';
      continue;
    }
    const size_t left = budget > out.size() ? budget - out.size() : 0;
    // A remainder of 100 bytes or less is not worth a fragment: with 3950 of 4000 bytes used, the
    // next message is left out entirely.
    if (left > kMinCutBytes) {
      out += util::cutBytes(m.Content, left);
      out += "\n... [truncated]";
    }
    // The first message that does not fit ends the scan, even if a later one is small enough.
    break;
  }
  return out;
}

util::Result<std::string> runInlineSubagent(Services& services, Session& session, const types::ToolCall& call,
                                            const agent::ToolRun& run) {
  const std::string type = call.getParam({"type", "agent_type", "agent"});
  if (type.empty()) return util::fail("Task requires 'type' param (explorer, analyzer, reviewer)");
  const std::string task = call.getParam({"task", "description", "prompt", "query"});
  if (task.empty()) return util::fail("Task requires 'task' param with the sub-task description");
  if (!inlineType(type))
    return util::failf("tipo '{}' não permitido inline — use /agent spawn {} para tipos com escrita", type, type);

  std::string text = task;
  if (const std::string context = call.getParam({"context", "file_content"}); !context.empty()) {
    text += "\n\n<context>\n" + context + "\n</context>";
  } else {
    // The callback only reads the messages and returns its own string, so the child runs without
    // holding on to the session's list.
    const std::string recent = session.edit(
        [](std::vector<types::Message>& msgs) { return extractRecentFileContext(msgs, kRecentFilesBudget); });
    if (!recent.empty()) text += "\n\n<recently_read_files>\n" + recent + "\n</recently_read_files>";
  }

  agent::EventBus& events = services.events();
  events.Emit("thinking", "running", "subagent", fmt::format("[{}] {}", type, truncateStr(task, kLabelBytes)));

  auto mgr = services.subagents();
  if (!mgr) return util::fail("subagent manager not available");
  // Children work in the engine's current project, also after a switch.
  mgr->SetProjectDir(services.workspacePath());

  // Deriving from run.ctx lets the child end with the parent's run as well as at its own time
  // limit.
  auto [ctx, release] = util::Context::withTimeout(run.ctx, timeLimit(mgr->GetTypeTimeout(type)));
  subagents::InlineOutcome outcome = mgr->ExecuteInline(ctx, type, text);
  release();

  if (outcome.error) {
    // A child stopped with its parent's run is no failure to show.
    if (!run.ctx.done()) events.Emit("error", "failed", "subagent", outcome.error->message);
    return util::failf("[Subagent {} error: {}]", type, outcome.error->message);
  }
  // Dereferenced only after the error branch has returned.
  const subagents::SubagentResult& result = *outcome.result;
  std::string output = result.Output;
  if (output.size() > kMaxOutputBytes)
    output = std::string(util::cutBytes(output, kMaxOutputBytes)) + "\n... [truncated to 30K chars]";
  // The duration is rounded to whole seconds, so 2.6 s is reported as 3 s.
  events.Emit("done", "success", "subagent",
              fmt::format("[{}] done ({} tokens, {})", type, result.TokensUsed,
                          util::formatDuration(std::chrono::round<std::chrono::seconds>(result.Duration))));
  return fmt::format("[Subagent {} result]\n{}", type, output);
}

}  // namespace solvaren::rationalizer
