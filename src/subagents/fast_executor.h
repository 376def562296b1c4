// The native-tool loop: runs one subagent instance to its end on the parent's model client with
// the model's own tool calls. It sends a short conversation (system prompt and task), lets the
// model call the registry's tools, feeds the results back, and stops at an answer without tool
// calls or at the agent type's iteration limit. Every call the agent type does not bar is first
// cleared by the parent's clearing step (classification, firewall, shell analysis, approval by
// autonomy); a cleared call runs through the tool registry under the name the model gave.
//
// It writes the run's output, tokens, changed files, progress and actions into the instance and
// reports through an EventReporter; it never sets the instance's status. Runs on the caller's
// task; the parent client and registry are shared with the engine and used concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/tool_runner.h"
#include "llm/client.h"
#include "subagents/builtin.h"
#include "subagents/subagent.h"
#include "types/tool_call.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::config {
struct Config;
}
namespace solvaren::tools {
class Registry;
}

namespace solvaren::subagents {

// The parent's verdict on one of a child's tool calls, asked under the child's context on behalf
// of the child `asker`: allowed, denied by the user, or blocked with the reason.
using ClearCall =
    std::function<agent::Clearance(const types::ToolCall& call, const util::Context& ctx, const Subagent& asker)>;
// How a child is named to the user when it asks: its type and where its definition comes from,
// 'Child agent "<type>" (built-in) asks:', '... (personal definition: <folder>) asks:' or
// '... (defined by this project: <folder>) asks:'.
std::string askerText(const Subagent& asker);
// Brings a child's conversation within what its next request may hold (the model's context
// limit, the request's tool definitions counted as `toolDefsTokens`), before each request. The
// parent supplies it; without one the conversation is sent as it stands.
using FitHistory = std::function<void(std::vector<types::Message>& conversation, int64_t toolDefsTokens)>;

// The child's context was cancelled (its parent's run stopped, or the child was cancelled), as
// opposed to running out of its time: a failure that follows is no failure to report.
bool stoppedByUser(const util::Context& ctx);
// The nine names a child is never offered: delegation, plan mode, worktrees, messages.
bool isNeverOffered(const std::string& name);
// The agent type a subagent type runs as: explorer as Explore, a type in the table as itself,
// every other as general-purpose.
const AgentTypeDef& agentTypeFor(const std::string& type);

class FastExecutor {
 public:
  FastExecutor(std::string projectDir, std::shared_ptr<llm::Client> parentClient,
               std::shared_ptr<const config::Config> cfg, std::shared_ptr<tools::Registry> toolRegistry,
               std::shared_ptr<EventReporter> events, ClearCall clear, FitHistory fit = {});

  // Runs the instance; success also when the iteration limit ends the run. Fails with the
  // context's error when it has ended at the start of an iteration, and with "LLM call failed
  // (iteration %d): %w" when a model call fails.
  util::Status Execute(const util::Context& ctx, Subagent& instance);

  static constexpr size_t kTextChannelCapacity = 100;
  static constexpr size_t kMaxResultBytes = 8000;
  static constexpr int kDefaultMaxIterations = 10;

 private:
  std::string systemPrompt(const Subagent& instance, const AgentTypeDef& agent) const;
  std::vector<llm::ToolDef> toolDefs(const AgentTypeDef& agent) const;
  // One call's result text and error flag.
  types::ToolResultBlock runCall(const util::Context& ctx, Subagent& instance, const std::string& type,
                                 const AgentTypeDef& agent, const types::ToolCall& call);

  std::string projectDir;
  std::shared_ptr<llm::Client> parentClient;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<tools::Registry> toolRegistry;
  std::shared_ptr<EventReporter> events;
  ClearCall clear;
  FitHistory fit;
};

}  // namespace solvaren::subagents
