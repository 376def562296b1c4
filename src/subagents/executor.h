// The text-protocol loop: runs one subagent's task over a plain streamed chat, without the
// model's native tool calls. The system prompt teaches the model to write each tool request as
// "<tool_call>{"name":…,"params":{…}}</tool_call>" in its answer; the loop finds those blocks,
// checks each name against the definition's allow and deny lists, clears every allowed call
// with the parent's clearing step (classification, firewall, shell analysis, approval) exactly
// as the native loop does, runs the cleared calls of one answer in parallel through the tool
// registry, and sends all results back as one message. It ends at an answer without a valid
// block, or after 20 iterations.
//
// It writes Output, progress, TokensUsed, FilesChanged and its actions into the instance and
// never sets its status. The calls of one iteration run on tasks owned by the iteration and are
// joined before the next model request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "subagents/fast_executor.h"
#include "subagents/subagent.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::llm {
class Client;
}
namespace solvaren::tools {
class Registry;
}

namespace solvaren::subagents {

// One request found in an answer: the name as written and its parameters (an object).
struct ExecutorToolCall {
  std::string name;
  util::Json params = util::Json::object();
};

struct ParsedCalls {
  std::vector<ExecutorToolCall> calls;  // in the order of their blocks
  std::string remaining;                // the answer without the blocks taken out
};

// Finds "<tool_call>" … "</tool_call>" blocks one at a time: the first closing tag after the
// first opening tag ends a block, which is taken out of the text before the next is looked for;
// an opening tag without a closing one ends the search and stays in the text. A block must hold
// one JSON object whose "name" (a non-empty text) and "params" (an object; absent or null for none) keys
// are matched in any letter case; any other block is dropped silently.
ParsedCalls parseToolCalls(std::string_view answer);
// The tool a written name stands for ("read_file" → "Read", "EXEC" → "Execute"); a name not in
// the alias table is returned as written.
std::string mapToolName(const std::string& name);
// Against the definition's tools section: no section allows all; a deny entry equal to the
// written or mapped name (any letter case) refuses; an empty allow list allows; otherwise only
// an allow entry equal to the written name (any letter case) allows.
bool isToolAllowed(const Subagent& instance, const std::string& name);

class Executor {
 public:
  // `clear` is the parent's verdict on each allowed call; without one every call is refused.
  Executor(std::string projectDir, std::shared_ptr<llm::Client> client, std::shared_ptr<tools::Registry> toolRegistry,
           std::shared_ptr<EventReporter> events, ClearCall clear, FitHistory fit = {});

  // Runs the loop on the instance. Fails with "LLM client not available" (nothing changed), the
  // context's error or "subagent cancelled" at the start of an iteration, and "LLM call failed:
  // %w" when a model request fails; success otherwise, also when the iterations run out.
  util::Status Execute(const util::Context& ctx, Subagent& instance);

  // The prompt the loop opens with.
  std::string systemPrompt(const Subagent& instance) const;
  // The allow list, else the registry's tool names, else "Read, Grep, Glob, LS", joined by ", ".
  std::string allowedToolsList(const Subagent& instance) const;

  static constexpr int kMaxIterations = 20;
  // How many of one answer's allowed calls run at once.
  static constexpr size_t kMaxParallelCalls = 8;

 private:
  struct Answer {
    std::string text;
    int64_t tokensIn = 0;
    int64_t tokensOut = 0;
  };
  util::Result<Answer> chatViaStream(const util::Context& ctx, const std::vector<types::Message>& messages) const;
  // Runs an allowed call as its clearance mapped it (name and params only stand in where the
  // clearing mapped nothing).
  util::Result<std::string> executeToolCall(const util::Context& ctx, const std::string& name,
                                            const util::Json& params, const agent::Clearance& clearance) const;
  // One allowed request's output, refusals included.
  std::string runAllowed(const util::Context& ctx, Subagent& instance, const ExecutorToolCall& call) const;

  std::string projectDir;
  std::shared_ptr<llm::Client> client;
  std::shared_ptr<tools::Registry> toolRegistry;
  std::shared_ptr<EventReporter> events;
  ClearCall clear;
  FitHistory fit;
};

}  // namespace solvaren::subagents
