/*
 * Drives one child agent through repeated model requests, answering the tool calls of each answer
 * before the next request goes out. Execute owns the conversation: it resolves the agent type,
 * builds the prompt and tool definitions once, then loops, while runCall turns every requested
 * call into one result block. A refused or failing call is therefore something the model reads,
 * not an end to the run. The conversation is local to the run; what outlasts it goes into the
 * instance and the reporter. Both successful endings pass through the same finish step, which a
 * failure skips.
 */
#include "subagents/fast_executor.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tools/registry.h"
#include "tools/schema.h"
#include "util/channel.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::subagents {

namespace {

// systemPrompt fills the four placeholders in order: base prompt, directory, platform, path hint.
// The format is parsed at run time, so a placeholder without an argument throws only when a prompt
// is built.
constexpr const char* kPromptFormat =
    "{}\n\nENVIRONMENT:\n- Working directory: {}\n- Platform: {}\n- All file paths MUST be absolute paths ({})\n\n"
    "IMPORTANT: Be FAST. Complete in as few iterations as possible.";
constexpr const char* kPlatform = "linux";
constexpr const char* kAbsolutePathHint = "starting with /";
constexpr const char* kTruncatedMarker = "\n... [truncated for subagent context]";
constexpr const char* kNoFinalAnswer = "Max iterations reached without final response";
constexpr const char* kResponseTruncated = "[Response truncated]";
// Trimmed text that accompanies tool calls must be longer than this to replace the stored output:
// 50 bytes leave the earlier output standing, 51 replace it.
constexpr size_t kNarrationBytes = 50;
constexpr size_t kReportBytes = 100;

const char* const kNeverOffered[] = {"Task",         "Subagent",      "Agent",       "EnterPlanMode", "ExitPlanMode",
                                     "EnterWorktree", "ExitWorktree", "SendMessage", "DeliverPlan"};
const char* const kWriteLikeNames[] = {"edit",      "write",      "append",      "create",
                                       "edit_file", "write_file", "append_file", "create_file"};

// The name is lowercased first, so "Write" and "WRITE_FILE" both match; an entry added to the
// table with a capital letter could never match.
bool writeLike(const std::string& name) {
  const std::string lower = util::toLower(name);
  for (const char* n : kWriteLikeNames)
    if (lower == n) return true;
  return false;
}

// The output as reported: whole up to 100 bytes, else its first 97 and "...".
std::string reportText(const std::string& output) {
  if (output.size() <= kReportBytes) return output;
  return std::string(util::cutBytes(output, kReportBytes - 3)) + "...";
}

// The limit covers the content alone: 9000 bytes become at most 8000 plus the marker, so the
// returned text can be longer than kMaxResultBytes.
std::string capResult(std::string content) {
  if (content.size() <= FastExecutor::kMaxResultBytes) return content;
  return std::string(util::cutBytes(content, FastExecutor::kMaxResultBytes)) + kTruncatedMarker;
}

types::Message message(std::string role, std::string content, types::MessageKind kind) {
  types::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Timestamp = now();
  m.Kind = kind;
  return m;
}

}  // namespace

// A context that ended at its deadline does not carry the Canceled code, so it yields false and
// Execute still reports that failure.
bool stoppedByUser(const util::Context& ctx) {
  auto e = ctx.err();
  return ctx.done() && e && e->is(util::ErrorCode::Canceled);
}

std::string askerText(const Subagent& asker) {
  // Nothing a definition holds can break the line or pass for another origin: a folder that needs
  // escapes is shown quoted, and the type always is.
  std::string dir = util::quote(asker.SourceDir);
  // If quoting added nothing but the outer quotes, no character needed an escape and the plain
  // folder is shown; otherwise the two differ and the quoted form stays.
  if (dir == "\"" + asker.SourceDir + "\"") dir = asker.SourceDir;
  std::string origin = asker.IsBuiltIn    ? std::string("built-in")
                       : asker.IsPersonal ? "personal definition: " + dir
                                          : "defined by this project: " + dir;
  return fmt::format("Child agent {} ({}) asks:", util::quote(asker.Type), origin);
}

bool isNeverOffered(const std::string& name) {
  for (const char* n : kNeverOffered)
    if (name == n) return true;
  return false;
}

// The result refers into the table and is not a copy. The table must hold "general-purpose": at()
// throws without it, and unknown types end there.
const AgentTypeDef& agentTypeFor(const std::string& type) {
  const auto& table = AgentTypes();
  auto it = table.find(type == "explorer" ? std::string("Explore") : type);
  if (it != table.end()) return it->second;
  return table.at("general-purpose");
}

FastExecutor::FastExecutor(std::string projectDir_, std::shared_ptr<llm::Client> parentClient_,
                           std::shared_ptr<const config::Config> cfg_, std::shared_ptr<tools::Registry> toolRegistry_,
                           std::shared_ptr<EventReporter> events_, ClearCall clear_, FitHistory fit_)
    : projectDir(std::move(projectDir_)),
      parentClient(std::move(parentClient_)),
      cfg(std::move(cfg_)),
      toolRegistry(std::move(toolRegistry_)),
      events(orNullReporter(std::move(events_))),
      clear(std::move(clear_)),
      fit(std::move(fit_)) {}

std::string FastExecutor::systemPrompt(const Subagent& instance, const AgentTypeDef& agent) const {
  const std::string& base =
      instance.Context && !instance.Context->SystemPrompt.empty() ? instance.Context->SystemPrompt : agent.SystemPrompt;
  const std::string dir = projectDir.empty() ? util::currentDir() : projectDir;
  return fmt::format(fmt::runtime(kPromptFormat), base, dir, kPlatform, kAbsolutePathHint);
}

// Withholds barred tools from the model up front; runCall checks them again, since a model can
// name a tool it was not offered. Without a registry the tools::toolSchemas() list is offered, but
// each cleared call is then answered with an error.
std::vector<llm::ToolDef> FastExecutor::toolDefs(const AgentTypeDef& agent) const {
  std::vector<llm::ToolDef> defs;
  const auto schemas = toolRegistry ? toolRegistry->Schemas() : tools::toolSchemas();
  for (const auto& s : schemas) {
    const auto& barred = agent.DisallowedTools;
    if (std::find(barred.begin(), barred.end(), s.Name) != barred.end() || isNeverOffered(s.Name)) continue;
    defs.push_back(llm::ToolDef{s.Name, s.Description, s.Parameters});
  }
  return defs;
}

types::ToolResultBlock FastExecutor::runCall(const util::Context& ctx, Subagent& instance, const std::string& type,
                                             const AgentTypeDef& agent, const types::ToolCall& call) {
  types::ToolResultBlock block;
  block.ToolUseID = call.ID;
  // Starts as an error so that every early return below counts as a failure; only a tool that ran
  // successfully clears it.
  block.IsError = true;
  // Letter case is ignored here, unlike in toolDefs, so a barred "Execute" also stops "execute".
  // The check precedes clearing, so the parent is never asked about a barred call.
  for (const auto& barred : agent.DisallowedTools) {
    if (util::equalFold(call.Name, barred)) {
      block.Content = fmt::format("BLOCKED: tool '{}' not available for {} agent", call.Name, type);
      return block;
    }
  }

  // Nothing a model asks for runs unchecked: without a clearing step every call is refused.
  agent::Clearance clearance;
  if (clear) {
    clearance = clear(call, ctx, instance);
  } else {
    clearance.verdict = agent::Clearance::Verdict::Blocked;
    clearance.reason = "no clearing step for subagent tool calls";
  }
  switch (clearance.verdict) {
    case agent::Clearance::Verdict::Denied:
      block.Content = "negado pelo usuário";
      return block;
    case agent::Clearance::Verdict::Blocked:
      block.Content = clearance.byFirewall ? clearance.reason : "ERROR: " + clearance.reason;
      return block;
    case agent::Clearance::Verdict::Allowed:
      break;
  }

  // An allowed verdict can still carry a reason: then nothing is executed and the reason comes
  // back as the error. An empty mapped name, or mapped arguments that are not an object, fall back
  // to what the model wrote.
  if (!toolRegistry) {
    block.Content = "ERROR: tool registry not available";
  } else {
    // What runs is the call the clearing mapped and judged, not the text the model wrote.
    auto outcome = !clearance.reason.empty()
                       ? util::Result<tools::Result>(util::fail(clearance.reason))
                       : toolRegistry->ExecuteMapped(ctx, clearance.tool.empty() ? call.Name : clearance.tool,
                                                     clearance.args.is_object() ? clearance.args : call.Params,
                                                     clearance.confinedTo);
    if (!outcome) {
      block.Content = "ERROR: " + outcome.error().message;
    } else {
      block.IsError = !outcome->Success;
      block.Content = outcome->Success ? std::move(outcome->Output)
                                       : fmt::format("ERROR: {}\n{}", outcome->Error, outcome->Output);
    }
  }
  // Only calls that got past clearing arrive here; the refusals above return uncapped and leave no
  // action on the instance.
  block.Content = capResult(std::move(block.Content));
  instance.AddAction("Tool: " + call.Name, "done");
  return block;
}

util::Status FastExecutor::Execute(const util::Context& ctx, Subagent& instance) {
  const std::string type = instance.Type.empty() ? std::string("general-purpose") : instance.Type;
  const AgentTypeDef& agent = agentTypeFor(type);
  // One set for every request of this run: its tools text is written once.
  const llm::ToolSet defs(toolDefs(agent));
  // The definitions stay the same for the whole run, so they are counted once, and only when there
  // is a fit step to use the number.
  const int64_t defsTokens = fit ? llm::EstimateToolDefsTokens(defs) : 0;
  const int limit = agent.MaxIterations < 1 ? kDefaultMaxIterations : agent.MaxIterations;

  std::vector<types::Message> conversation;
  conversation.push_back(message("system", systemPrompt(instance, agent), types::KindPlain));
  conversation.push_back(message("user", instance.Task, types::KindPlain));

  instance.AddAction("Iniciando execução", "in_progress");
  events->ReportProgress(instance.ID, 5, fmt::format("Agent {} started", type));

  // The instance holds the whole output before completion is reported; the event carries only the
  // shortened text.
  auto finish = [&](std::string output) {
    instance.SetOutput(output);
    instance.SetProgress(100);
    events->ReportComplete(instance.ID, reportText(output));
  };

  for (int i = 0; i < limit; ++i) {
    if (ctx.done()) return util::fail(ctx.err().value_or(util::Error("context canceled", util::ErrorCode::Canceled)));

    // Every request within the model's context, as the parent's are.
    if (fit) fit(conversation, defsTokens);
    // Nobody shows a child's text: it is read and dropped so the client never waits for room.
    auto text = util::Channel<std::string>::make(kTextChannelCapacity);
    std::jthread drain([text] {
      while (text->recv()) {
      }
    });
    util::Result<llm::ToolResponse> answer =
        parentClient ? parentClient->ChatWithTools(ctx, conversation, defs, text)
                     : util::Result<llm::ToolResponse>(util::fail("LLM client not available"));
    // The channel must be closed before the join: the drain thread ends only when recv() yields
    // nothing, so joining with the channel open would wait forever.
    text->close();
    drain.join();

    if (!answer) {
      // A cancelled child returns its error without an event. The iteration in the error text
      // counts from 0, while progress and the log count from 1.
      if (!stoppedByUser(ctx)) events->ReportError(instance.ID, answer.error());
      return util::fail(util::wrap(fmt::format("LLM call failed (iteration {})", i), answer.error()));
    }
    instance.AddTokens(static_cast<int64_t>(answer->TokensIn) + answer->TokensOut);

    if (answer->ToolCalls.empty()) {
      std::string output(util::trimSpace(answer->Text));
      // Only an empty answer cut off by the token limit gets this placeholder; one that stopped
      // for another reason stays an empty output.
      if (output.empty() && answer->StopReason == llm::kStopMaxTokens) output = kResponseTruncated;
      finish(std::move(output));
      util::logf("[fast-executor] agent={} completed in {} iterations, tokens={}", type, i + 1,
                 instance.TokensUsed());
      return util::ok();
    }

    // The assistant message with its call IDs must enter the conversation before the results,
    // because each result refers back to its call by ID.
    types::Message assistant = message(
        "assistant", answer->Text.empty() ? std::string(types::kToolsExecuted) : answer->Text,
        types::KindAssistantToolCalls);
    for (const auto& call : answer->ToolCalls) assistant.ToolUses.push_back({call.ID, call.Name, call.Params});
    conversation.push_back(std::move(assistant));

    types::Message results = message("user", "Tool results:\n\n", types::KindToolResults);
    // Calls run one after another in the order the model gave. Each block's text is appended
    // before the block is moved from, since the move may leave it empty.
    for (const auto& call : answer->ToolCalls) {
      types::ToolResultBlock block = runCall(ctx, instance, type, agent, call);
      results.Content += block.Content + "\n\n";
      results.ToolResults.push_back(std::move(block));
    }
    conversation.push_back(std::move(results));

    // The latest narration stands as the output should the run end without a final answer.
    if (std::string_view narration = util::trimSpace(answer->Text); narration.size() > kNarrationBytes)
      instance.SetOutput(std::string(narration));
    for (const auto& call : answer->ToolCalls) {
      if (!writeLike(call.Name)) continue;
      if (auto path = util::jsonString(call.Params, "path")) instance.AddFileChanged(*path);
    }
    // Finished iterations map to at most 95, leaving 100 to finish. With a limit of 10 the first
    // gives 1*90/10+5 = 14 and the tenth 10*90/10+5 = 95.
    const int percent = std::min((i + 1) * 90 / limit + 5, 95);
    events->ReportProgress(instance.ID, percent, fmt::format("Iteration {}/{}", i + 1, limit));
  }

  // Reached only when the model was still asking for tools in the last permitted iteration; the
  // run nevertheless counts as a success.
  std::string output = instance.Output();
  finish(output.empty() ? std::string(kNoFinalAnswer) : output);
  util::logf("[fast-executor] agent={} hit max iterations ({}), tokens={}", type, limit, instance.TokensUsed());
  return util::ok();
}

}  // namespace solvaren::subagents
