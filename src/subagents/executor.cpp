/*
 * Runs a subagent as a text conversation with the LLM. Execute sends a system prompt and the task,
 * collects the streamed answer and has parseToolCalls extract the tool calls. Calls that pass
 * isToolAllowed go to worker threads, where runAllowed asks the clearing step before
 * executeToolCall reaches the registry. The outcomes return to the model as one user message, and
 * the loop repeats until an answer holds no call or the iterations run out. Tool failures become
 * text for the model to read; a missing client, a cancellation or a failed LLM request ends the
 * run with an error.
 */
#include "subagents/executor.h"

#include <algorithm>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "llm/client.h"
#include "tools/registry.h"
#include "tools/text_protocol.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/task.h"
#include "util/utf8.h"

namespace solvaren::subagents {

namespace {

constexpr const char* kDefaultBase =
    "You are a specialized AI subagent. Complete the assigned task efficiently using the tools available to you.";
constexpr const char* kPlatform = "linux";
constexpr const char* kPathHint = "starting with /, use forward slashes";
constexpr const char* kNoFinalAnswer = "Max iterations reached without final response";
constexpr size_t kNarrationBytes = 50;
constexpr size_t kReportBytes = 100;

// Compared with the name as the model wrote it, not the mapped one, so every spelling that should
// record a changed file needs its own entry.
const char* const kWriteLikeNames[] = {"edit",      "write",      "append",      "create",
                                       "edit_file", "write_file", "append_file", "create_file"};

// Keys are lower-case because mapToolName lowers the name before the lookup. Worker threads share
// the table; a function-local static is initialised once even then.
const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> table = {
      {"ls", "LS"},         {"list", "LS"},           {"list_files", "LS"},    {"read", "Read"},
      {"read_file", "Read"}, {"write", "Write"},       {"write_file", "Write"}, {"edit", "Edit"},
      {"edit_file", "Edit"}, {"append", "Append"},     {"append_file", "Append"}, {"create", "Create"},
      {"create_file", "Create"}, {"mkdir", "Mkdir"},   {"glob", "Glob"},        {"find", "Glob"},
      {"find_files", "Glob"}, {"grep", "Grep"},        {"search", "Grep"},      {"search_files", "Grep"},
      {"run", "Execute"},   {"exec", "Execute"},      {"execute", "Execute"}};
  return table;
}

bool writeLike(const std::string& name) {
  const std::string lower = util::toLower(name);
  return std::any_of(std::begin(kWriteLikeNames), std::end(kWriteLikeNames),
                     [&](const char* n) { return lower == n; });
}

// Up to 100 bytes pass unchanged; 101 are cut at 97, so that the three dots fit within the limit.
std::string reportText(const std::string& output) {
  if (output.size() <= kReportBytes) return output;
  return std::string(util::cutBytes(output, kReportBytes - 3)) + "...";
}

types::Message message(std::string role, std::string content) {
  types::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Timestamp = now();
  return m;
}

}  // namespace

// Takes the calls in the order they were scanned. Parameters that are not an object are dropped
// but the call is kept, so it still gets an answer in the results.
ParsedCalls parseToolCalls(std::string_view answer) {
  tools::ScannedCalls scanned = tools::scanToolCalls(answer, tools::kSubagentCallRules);
  ParsedCalls out;
  for (auto& c : scanned.calls) {
    ExecutorToolCall call;
    call.name = std::move(c.Name);
    if (c.Params.is_object()) call.params = std::move(c.Params);
    out.calls.push_back(std::move(call));
  }
  out.remaining = std::move(scanned.remaining);
  return out;
}

std::string mapToolName(const std::string& name) {
  auto it = aliases().find(util::toLower(name));
  return it == aliases().end() ? name : it->second;
}

// Deny is checked first and wins over Allow. It is compared with the mapped name too, so denying
// "Read" also stops "read_file". Without Tools, or with an empty Allow list, whatever was not
// denied is permitted.
bool isToolAllowed(const Subagent& instance, const std::string& name) {
  if (!instance.Tools) return true;
  const std::string mapped = mapToolName(name);
  for (const auto& d : instance.Tools->Deny)
    if (util::equalFold(d, name) || util::equalFold(d, mapped)) return false;
  if (instance.Tools->Allow.empty()) return true;
  for (const auto& a : instance.Tools->Allow)
    if (util::equalFold(a, name)) return true;
  return false;
}

// client, toolRegistry, clear and fit may be empty and are tested where they are used; events goes
// through orNullReporter because it is called without a test.
Executor::Executor(std::string projectDir_, std::shared_ptr<llm::Client> client_,
                   std::shared_ptr<tools::Registry> toolRegistry_, std::shared_ptr<EventReporter> events_,
                   ClearCall clear_, FitHistory fit_)
    : projectDir(std::move(projectDir_)),
      client(std::move(client_)),
      toolRegistry(std::move(toolRegistry_)),
      events(orNullReporter(std::move(events_))),
      clear(std::move(clear_)),
      fit(std::move(fit_)) {}

std::string Executor::allowedToolsList(const Subagent& instance) const {
  if (instance.Tools && !instance.Tools->Allow.empty()) return util::join(instance.Tools->Allow, ", ");
  if (toolRegistry) {
    std::vector<std::string> names;
    for (const auto& info : toolRegistry->List()) names.push_back(info.Name);
    return util::join(names, ", ");
  }
  return "Read, Grep, Glob, LS";
}

std::string Executor::systemPrompt(const Subagent& instance) const {
  const std::string base =
      instance.Context && !instance.Context->SystemPrompt.empty() ? instance.Context->SystemPrompt : kDefaultBase;
  const std::string dir = projectDir.empty() ? util::currentDir() : projectDir;
  std::string p;
  p += base + "\n";
  p += "\n";
  p += "ENVIRONMENT:\n";
  p += "- Working directory: " + dir + "\n";
  p += fmt::format("- Platform: {}\n", kPlatform);
  p += fmt::format("- All file paths MUST be absolute paths ({})\n", kPathHint);
  p += "\n";
  p += "TOOLS — use <tool_call> XML tags:\n";
  p += "Available: " + allowedToolsList(instance) + "\n";
  p += "\n";
  p += "Tool call format:\n";
  // The tools reach the model as text, so this form has to stay one that parseToolCalls can read:
  // a JSON object with name and params between the tags.
  p += "<tool_call>{\"name\":\"ToolName\",\"params\":{\"param\":\"value\"}}</tool_call>\n";
  p += "\n";
  p += "Examples:\n";
  p += "<tool_call>{\"name\":\"Glob\",\"params\":{\"pattern\":\"**/*.go\",\"path\":\"" + dir + "\"}}</tool_call>\n";
  p += "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"" + dir + "/README.md\"}}</tool_call>\n";
  p += "<tool_call>{\"name\":\"Grep\",\"params\":{\"pattern\":\"func main\",\"path\":\"" + dir + "\"}}</tool_call>\n";
  p += "<tool_call>{\"name\":\"LS\",\"params\":{\"path\":\"" + dir + "\"}}</tool_call>\n";
  p += "\n";
  p += "IMPORTANT:\n";
  p += "- Be FAST. Minimize tool calls — if the task already includes file content, analyze it directly without "
       "re-reading.\n";
  p += "- If you have enough information to answer, respond immediately WITHOUT tool calls.\n";
  p += "- Use max 2-3 tool calls per iteration, then deliver your final answer.\n";
  p += fmt::format("- Your goal is to complete in 1-2 iterations, not {}.", kMaxIterations);
  return p;
}

util::Result<Executor::Answer> Executor::chatViaStream(const util::Context& ctx,
                                                       const std::vector<types::Message>& messages) const {
  auto stream = client->ChatStream(ctx, messages);
  if (!stream) return util::fail(stream.error());
  Answer a;
  llm::StreamCounts counts;
  while (auto ev = (*stream)->recv(ctx)) {
    counts.take(*ev);
    if (ev->Type == "content") {
      a.text += ev->Content;
    } else if (ev->Type == "error" && ev->Error) {
      return util::fail(*ev->Error);
    }
  }
  a.tokensIn = counts.TokensIn;
  a.tokensOut = counts.TokensOut;
  // Checked after the loop so that text cut short by a cancellation is not mistaken for a complete
  // answer.
  if (ctx.done()) return util::fail(ctx.err().value_or(util::Error("context canceled", util::ErrorCode::Canceled)));
  return a;
}

// A non-empty reason refuses the call whatever the verdict. An empty tool or non-object args in
// the clearance fall back to the mapped name and the model's own parameters.
util::Result<std::string> Executor::executeToolCall(const util::Context& ctx, const std::string& name,
                                                    const util::Json& params,
                                                    const agent::Clearance& clearance) const {
  if (!toolRegistry) return util::fail("tool registry not available");
  // What runs is the call the clearing mapped and judged, not the text the model wrote.
  if (!clearance.reason.empty()) return util::fail(clearance.reason);
  auto r = toolRegistry->ExecuteMapped(ctx, clearance.tool.empty() ? mapToolName(name) : clearance.tool,
                                       clearance.args.is_object() ? clearance.args : params, clearance.confinedTo);
  if (!r) return util::fail(r.error());
  // A tool can run and still report an error in its result; both kinds become a failure, which
  // runAllowed turns into "ERROR: " text.
  if (!r->Error.empty()) return util::fail(r->Error);
  return r->Output;
}

// Returns text whether the call ran, failed or was refused, so one bad call does not stop the
// others. Several workers may be in here at once with the same instance.
std::string Executor::runAllowed(const util::Context& ctx, Subagent& instance, const ExecutorToolCall& call) const {
  // Nothing a model writes runs unchecked: without a clearing step every call is refused.
  types::ToolCall asked;
  asked.Name = mapToolName(call.name);
  asked.Params = call.params;
  agent::Clearance clearance;
  if (clear) {
    clearance = clear(asked, ctx, instance);
  } else {
    clearance.verdict = agent::Clearance::Verdict::Blocked;
    clearance.reason = "no clearing step for subagent tool calls";
  }
  std::string output;
  if (clearance.verdict == agent::Clearance::Verdict::Denied) {
    output = "ERROR: negado pelo usuário";
  } else if (clearance.verdict == agent::Clearance::Verdict::Blocked) {
    output = "ERROR: " + clearance.reason;
  } else if (auto r = executeToolCall(ctx, call.name, call.params, clearance); !r) {
    output = "ERROR: " + r.error().message;
  } else {
    output = std::move(*r);
    if (writeLike(call.name)) {
      if (auto it = call.params.find("path"); it != call.params.end() && it->is_string())
        instance.AddFileChanged(it->get<std::string>());
    }
  }
  events->ReportAction(instance.ID, "Executou " + call.name);
  // "done" means handled: denied, blocked and failed calls are logged the same way.
  instance.AddAction("Tool: " + call.name, "done");
  return output;
}

util::Status Executor::Execute(const util::Context& ctx, Subagent& instance) {
  if (!client) return util::fail("LLM client not available");

  std::vector<types::Message> conversation;
  conversation.push_back(message("system", systemPrompt(instance)));
  conversation.push_back(message("user", instance.Task));

  instance.AddAction("Iniciando execução via LLM", "in_progress");
  events->ReportProgress(instance.ID, 5, "Conectando ao LLM");

  // Cancellation arrives in two ways, by the context and by this channel; the channel is looked at
  // only between rounds. A null channel counts as not cancelled.
  auto cancelled = [&] {
    auto ch = instance.CancelChan();
    return ch && ch->closed();
  };

  for (int i = 0; i < kMaxIterations; ++i) {
    if (ctx.done()) return util::fail(ctx.err().value_or(util::Error("context canceled", util::ErrorCode::Canceled)));
    if (cancelled()) return util::fail("subagent cancelled");

    // Every request within the model's context; the tools are described in the system text.
    if (fit) fit(conversation, 0);
    auto answer = chatViaStream(ctx, conversation);
    if (!answer) {
      // A stop by the user is not reported as an error event, but the run still fails.
      if (!stoppedByUser(ctx)) events->ReportError(instance.ID, answer.error());
      return util::fail(util::wrap("LLM call failed", answer.error()));
    }
    instance.AddTokens(answer->tokensIn + answer->tokensOut);

    ParsedCalls parsed = parseToolCalls(answer->text);
    if (parsed.calls.empty()) {
      std::string output(util::trimSpace(answer->text));
      instance.SetOutput(output);
      instance.SetProgress(100);
      instance.AddAction("Execução concluída", "done");
      events->ReportComplete(instance.ID, reportText(output));
      return util::ok();
    }

    conversation.push_back(message("assistant", answer->text));

    // One slot per call, sized before the workers start: each worker writes only the indexes it
    // has drawn, which needs no lock, and the results keep the order of the calls.
    std::vector<std::string> slots(parsed.calls.size());
    std::vector<size_t> allowed;
    for (size_t k = 0; k < parsed.calls.size(); ++k) {
      const ExecutorToolCall& call = parsed.calls[k];
      if (isToolAllowed(instance, call.name)) {
        allowed.push_back(k);
      } else {
        slots[k] = fmt::format("BLOCKED: tool '{}' not allowed for this subagent", call.name);
        instance.AddAction(fmt::format("Tool {} bloqueada", call.name), "done");
      }
    }
    {
      // A few workers take the calls in turn: an answer with thousands of blocks never starts
      // a thread per block.
      std::atomic<size_t> next{0};
      util::TaskGroup workers;
      const size_t n = std::min(allowed.size(), kMaxParallelCalls);
      for (size_t w = 0; w < n; ++w) {
        workers.spawn([&] {
          // The atomic counter hands each index to one worker; with 5 calls and 2 workers, whoever
          // finishes first takes index 2, and a worker that draws 5 or more stops. This `i` hides
          // the iteration counter.
          for (size_t i = next++; i < allowed.size(); i = next++) {
            const size_t k = allowed[i];
            slots[k] = runAllowed(ctx, instance, parsed.calls[k]);
          }
        });
      }
      // The join has to come before the slots are read and before `next` goes out of scope, since
      // the workers use both by reference.
      workers.joinAll();
    }

    std::string results;
    for (size_t k = 0; k < parsed.calls.size(); ++k)
      results += fmt::format("[Tool: {}]\n{}\n\n", parsed.calls[k].name, slots[k]);
    conversation.push_back(message("user", std::move(results)));

    // Integer arithmetic, capped so that 100 is left for the end. With a limit of 10, round 1
    // gives 95 / 10 + 5 = 14; the last round gives 100, cut to 95.
    const int percent = std::min(95, (i + 1) * 95 / kMaxIterations + 5);
    instance.SetProgress(percent);
    events->ReportProgress(instance.ID, percent, fmt::format("Iteração {}/{}", i + 1, kMaxIterations));

    // Overwritten by later rounds; the last one stands as the output if the iterations run out.
    if (std::string_view rest = util::trimSpace(parsed.remaining); rest.size() > kNarrationBytes)
      instance.SetOutput(std::string(rest));
  }

  // Running out of iterations still returns ok and reports completion; the fixed sentence appears
  // only if no output was set before.
  if (instance.Output().empty()) instance.SetOutput(kNoFinalAnswer);
  instance.SetProgress(100);
  events->ReportComplete(instance.ID, reportText(instance.Output()));
  return util::ok();
}

}  // namespace solvaren::subagents
