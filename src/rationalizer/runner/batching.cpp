/*
 * Runs a list of tool calls and returns one text per call, in the order of the calls. Run splits
 * the list into batches by asking mustRunAlone about each call, then works through the batches one
 * after another, so a call that runs alone starts after everything before it has ended. Concurrent
 * batches go through executeConcurrent, and both ways end in executeSingle. Cancelling run.ctx
 * stops further batches, and their calls get a fixed text instead of a result.
 */
#include "rationalizer/runner/batching.h"

#include <mutex>

#include "agent/event_bus.h"
#include "rationalizer/run_summary.h"
#include "rationalizer/runner/runner.h"
#include "rationalizer/runner/tool_execution.h"
#include "rationalizer/services.h"
#include "tools/registry.h"
#include "tools/tool_spec.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/lookup.h"
#include "util/strings.h"
#include "util/task.h"

namespace solvaren::rationalizer {

namespace {

using util::oneOf;

constexpr const char* kSiblingCancelled = "[ERROR] Operation cancelled";

}  // namespace

bool isBashTool(std::string_view n) { return tools::toolSpecs().isShellCall(n); }

// Judges the command by its first word without the directory, so "/usr/bin/ls" counts as "ls". An
// empty command or a program outside the list gives false, which makes the fallback run the call
// alone.
bool isReadOnlyCommand(std::string_view command) {
  auto cmd = util::trimSpace(command);
  if (cmd.empty()) return false;
  auto words = util::fields(cmd);
  if (words.empty()) return false;
  std::string program = words[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  if (!oneOf(program, {"cat",  "head",   "tail",     "less", "more",  "ls",    "dir",  "find",   "which",
                       "where", "file",  "stat",     "wc",   "du",    "df",    "grep", "rg",     "ag",
                       "ack",  "git",    "echo",     "printf", "date", "uname", "pwd",  "whoami", "id",
                       "env",  "printenv", "type",   "test", "true",  "false", "go",   "node",   "python3",
                       "python", "jq",   "yq",       "sed",  "awk"}))
    return false;
  // For git and go the second word decides as well: "git status" passes, "git push" does not.
  if (program == "git" && words.size() > 1 &&
      oneOf(words[1], {"push", "commit", "merge", "rebase", "reset", "checkout", "switch", "branch", "tag", "stash",
                       "cherry-pick", "revert", "pull", "fetch", "clone", "init", "add", "rm", "mv", "clean"}))
    return false;
  if (program == "go" && words.size() > 1 &&
      oneOf(words[1], {"build", "install", "run", "test", "get", "mod", "generate", "clean"}))
    return false;
  // A '>' or '|' anywhere refuses the command, even inside quotes, because the text is not parsed.
  return cmd.find('>') == std::string_view::npos && cmd.find('|') == std::string_view::npos;
}

// True means the call must run alone, which is also the answer for any concurrency kind not
// handled above the final return.
bool classifyToolConcurrencyFallback(const std::string&, const std::string& name, const util::Json& params) {
  switch (tools::toolSpecs().fallbackConcurrency(name)) {
    case tools::Concurrency::Parallel:
      return false;
    case tools::Concurrency::ByCommand:
      return !isReadOnlyCommand(execCmdSig(params));
    case tools::Concurrency::Alone:
      break;
  }
  return true;
}

// Groups neighbouring calls without reordering them, so the batches laid end to end give the input
// again; Run relies on this to place results. With R for a call that may share and W for one that
// may not, R R W R becomes a concurrent {R, R}, then {W}, then {R}, which is not concurrent
// because it holds one call.
std::vector<ToolBatch> partitionToolCallsWithClassifier(const std::vector<types::ToolCall>& calls,
                                                        const ConcurrencyClassifier& mustRunAlone) {
  std::vector<ToolBatch> batches;
  ToolBatch pending;
  auto close = [&] {
    if (pending.Calls.empty()) return;
    pending.Concurrent = pending.Calls.size() >= 2;
    batches.push_back(std::move(pending));
    pending = ToolBatch{};
  };
  for (const auto& c : calls) {
    if (!mustRunAlone(c.ID, c.Name, c.Params)) {
      pending.Calls.push_back(c);
      continue;
    }
    close();
    batches.push_back(ToolBatch{{c}, false});
  }
  close();
  return batches;
}

// A registered tool's own verdict on these parameters wins; the fallback serves when there is no
// registry or it does not know the name.
bool Runner::mustRunAlone(const std::string& id, const std::string& name, const util::Json& params) const {
  if (auto reg = services.registry())
    if (tools::Tool* tool = reg->Get(name)) return !tools::isConcurrencySafe(*tool, params);
  return classifyToolConcurrencyFallback(id, name, params);
}

std::string Runner::executeSingle(const types::ToolCall& call, const agent::ToolRun& run) {
  auto texts = executeToolCalls({call}, run, true);
  // Keeps the promise of one text per call even when nothing comes back.
  if (texts.empty()) return "[" + call.Name + "] ERROR: no result";
  return std::move(texts[0]);
}

std::vector<std::string> Runner::executeConcurrent(const std::vector<types::ToolCall>& calls,
                                                   const agent::ToolRun& run) {
  std::vector<std::string> texts(calls.size());
  std::mutex textsMu;
  // Used as a counting semaphore: a send takes a slot and waits while kMaxConcurrent are taken,
  // and a receive gives one back.
  util::Channel<int> slots(kMaxConcurrent);
  // A child context lets a failing shell call cancel its siblings without cancelling the whole
  // run.
  auto [child, cancel] = util::Context::withCancel(run.ctx);
  agent::ToolRun childRun = run;
  childRun.ctx = child;
  {
    util::TaskGroup tasks;
    for (size_t i = 0; i < calls.size(); ++i) {
      tasks.spawn([&, i] {
        const types::ToolCall& call = calls[i];
        // No slot was taken on this path, so it returns without giving one back.
        if (!slots.send(child, 1)) {
          std::lock_guard lk(textsMu);
          texts[i] = kSiblingCancelled;
          return;
        }
        std::string text = executeSingle(call, childRun);
        // Only a shell call's failure, recognised by "ERROR" in its text, cancels the siblings;
        // other failures leave them running.
        const bool failedShell = isBashTool(call.Name) && text.find("ERROR") != std::string::npos;
        {
          std::lock_guard lk(textsMu);
          texts[i] = std::move(text);
        }
        if (failedShell) {
          util::logf("[streaming-executor] concurrent bash error → cancelling siblings");
          cancel();
        }
        // Comes after the possible cancel, so a sibling that gets this slot finds the context
        // already cancelled.
        slots.tryRecv();
      });
    }
    // The tasks hold references to texts, slots and childRun, so all must end before these go out
    // of scope.
    tasks.joinAll();
  }
  cancel();
  return texts;
}

std::vector<std::string> Runner::Run(const std::vector<types::ToolCall>& calls, const agent::ToolRun& run) {
  services.events().Emit("tool_call", "pending", "batch", std::to_string(calls.size()));
  auto batches = partitionToolCallsWithClassifier(
      calls, [this](const std::string& id, const std::string& name, const util::Json& params) {
        return mustRunAlone(id, name, params);
      });
  std::vector<std::string> results(calls.size());
  size_t pos = 0;
  bool stopped = false;
  for (const auto& batch : batches) {
    if (run.ctx.done()) {
      stopped = true;
      break;
    }
    if (batch.Concurrent) {
      auto texts = executeConcurrent(batch.Calls, run);
      // pos is the index of the batch's first call in the full list: batches of 2, 1 and 1 calls
      // start at 0, 2 and 3.
      for (size_t k = 0; k < texts.size(); ++k) results[pos + k] = std::move(texts[k]);
    } else {
      for (size_t k = 0; k < batch.Calls.size(); ++k) {
        const types::ToolCall& call = batch.Calls[k];
        if (run.ctx.done()) {
          results[pos + k] = kCancelledResult;
          continue;
        }
        results[pos + k] = executeSingle(call, run);
        if (isBashTool(call.Name) && results[pos + k].find("ERROR") != std::string::npos)
          util::logf("[streaming-executor] bash error cascading: aborting remaining tools in batch");
      }
    }
    pos += batch.Calls.size();
  }
  // pos still points at the first call of the batch that did not start, so finished results stay
  // untouched.
  if (stopped)
    for (size_t k = pos; k < results.size(); ++k)
      if (results[k].empty()) results[k] = kCancelledResult;
  return results;
}

}  // namespace solvaren::rationalizer
