/*
 * Runs a batch of tool calls and returns one result text per call, in the order of the calls. Each
 * call passes a cancellation check, classification and, if the autonomy level asks for it, the
 * user's approval; then it is executed, audited, reported as events and cut to its size limit. A
 * batch with two or more task calls takes another route: the other calls run first, then the tasks
 * run concurrently, each re-entering the normal path as a batch of one. Since that path can run on
 * several threads, the sets it updates on the engine are guarded by mu.
 */
#include "rationalizer/tool_execution.h"

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "firewall/classify.h"
#include "rationalizer/approval_text.h"
#include "rationalizer/dispatch.h"
#include "rationalizer/rationalizer.h"
#include "rationalizer/read_dedup.h"
#include "tools/deferred.h"
#include "util/http.h"
#include "util/lookup.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/task.h"
#include "util/truncate.h"

namespace solvaren::rationalizer {

namespace {

using util::oneOf;

bool isSearchName(std::string_view n) { return oneOf(n, {"LS", "ls", "Find", "find", "Glob", "glob", "Grep", "grep"}); }

// Text without a scheme is parsed as https, so HOST:8080/a gives host:8080. An empty string means
// no host could be found, and callers then leave the domain out.
std::string hostOf(std::string text) {
  if (text.empty()) return "";
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = util::parseUrl(text);
  if (!u || u->host.empty()) return "";
  std::string host = u->host;
  if (!u->port.empty()) host += ":" + u->port;
  return util::toLower(host);
}

}  // namespace

bool approvalNeeded(int autonomy, std::string_view action) {
  // Anything but the two named levels asks: an unknown level never turns approvals off.
  if (autonomy == static_cast<int>(types::AutonomyLevel::High)) return false;
  // At Medium only these three actions ask; a new kind of action runs unasked at this level until
  // it is added here.
  if (autonomy == static_cast<int>(types::AutonomyLevel::Medium))
    return action == firewall::kActionWrite || action == firewall::kActionDelete || action == firewall::kActionExecute;
  return true;
}

// The limit is in bytes, and 0 means no limit: executeToolCalls cuts only when the value is above
// zero.
int resultCap(std::string_view name) {
  if (oneOf(name, {"Read", "read", "smart_read", "read_file", "Explore", "explore"})) return 0;
  if (isSearchName(name)) return 16000;
  return 32000;
}

bool isTaskCallName(std::string_view name) { return oneOf(name, {"Task", "Agent", "agent", "Subagent", "subagent"}); }

std::string extractDomainFromToolCall(const std::string& id, const std::string& name, const util::Json& params) {
  ToolCall call{id, name, params};
  if (oneOf(name, {"cmd", "run", "Bash", "bash", "shell", "Execute", "Terminal", "terminal", "run_command",
                   "execute_command"})) {
    // Order matters: the quoted form of -Uri is tried before the bare one, whose \S+ would take
    // the opening quote into the match. Being static, the patterns are compiled once.
    static const util::Regex patterns[] = {
        util::Regex::must(R"re((?i)-Uri\s+["']([^"']+)["'])re"),
        util::Regex::must(R"re((?i)-Uri\s+(\S+))re"),
        util::Regex::must(R"re((?i)curl\s+.*["']?(https?://\S+)["']?)re"),
        util::Regex::must(R"re((?i)wget\s+.*["']?(https?://\S+)["']?)re"),
    };
    std::string command = call.getParam({"command", "cmd", "script"});
    // The first pattern that matches decides, even if hostOf then finds no host in the captured
    // text.
    for (const auto& re : patterns)
      if (auto m = re.findSubmatch(command)) return hostOf((*m)[1]);
    return "";
  }
  if (oneOf(name, {"WebFetch", "fetch_url", "web_fetch"})) return hostOf(call.getParam({"url", "link", "href"}));
  return "";
}

// ---- The engine's per-call path ----

namespace {

// The action and diff events of a successful call, and the files it touched.
void reportSuccess(Rationalizer& r, const ToolCall& call, const std::string& output, util::Duration duration) {
  const std::string& n = call.Name;
  auto action = [&](std::string type, std::string path, std::string summary) {
    agent::ActionEvent e;
    e.Type = std::move(type);
    e.Path = std::move(path);
    e.Success = true;
    e.Summary = std::move(summary);
    e.Duration = duration;
    r.events->EmitAction(e);
  };
  // Takes mu itself, so reportSuccess must be called without it; parallel tasks can get here at
  // the same time.
  auto touched = [&](const std::string& path) {
    std::lock_guard lk(r.mu);
    r.distinctFilesTouched.insert(path);
  };
  auto diff = [&](const std::string& path, std::string kind, std::string before, std::string after) {
    agent::DiffEvent d;
    d.Path = path;
    d.Action = std::move(kind);
    d.Before = std::move(before);
    d.After = std::move(after);
    r.events->EmitDiff(d);
  };

  // Searches and shell commands are handled before the path is looked up, because they are
  // reported even when the call names no file.
  if (isSearchName(n)) {
    action("search", call.getParam({"pattern", "query", "path"}), truncateStr(output, 80));
    return;
  }
  if (oneOf(n, {"Bash", "bash", "Execute", "execute"})) {
    action("exec", call.getParam({"command", "cmd"}), truncateStr(output, 80));
    return;
  }
  // From here on the events are about a file, so a call without a path reports nothing more.
  const std::string path = call.getParam({"path", "file_path", "file"});
  if (path.empty()) return;
  if (oneOf(n, {"Read", "read", "read_file"})) {
    touched(path);
    action("file_read", path, truncateStr(output, 80));
  } else if (oneOf(n, {"Edit", "edit", "patch", "MultiEdit", "multi_edit"})) {
    touched(path);
    // The diff holds just the replaced and the replacing text from the parameters, not the whole
    // file.
    diff(path, "edit", call.getParam({"old_string", "old_str", "find"}), call.getParam({"new_string", "new_str", "replace"}));
    action("file_write", path, "edited " + path);
  } else if (oneOf(n, {"Write", "write", "write_file", "Create", "create", "create_file"})) {
    touched(path);
    diff(path, "create", "", truncateStr(output, 5000));
    action("file_write", path, "created " + path);
  } else if (oneOf(n, {"Delete", "delete", "delete_file"})) {
    diff(path, "delete", "", "");
    action("file_write", path, "deleted " + path);
  }
}

}  // namespace

std::vector<std::string> Rationalizer::executeToolCalls(const util::Context& ctx, const std::vector<ToolCall>& calls,
                                                        const TextChannel& ch, bool quiet) {
  // quiet silences only this batch event. The parallel route passes true for its batches of one,
  // so that they are not announced as batches of their own.
  if (!quiet) events->Emit("tool_call", "pending", "batch", std::to_string(calls.size()));

  std::vector<size_t> taskPositions;
  for (size_t i = 0; i < calls.size(); ++i)
    if (isTaskCallName(calls[i].Name)) taskPositions.push_back(i);
  // A single task gains nothing from the parallel route and stays in the loop below. The threshold
  // also ends the recursion, since a batch of one cannot reach two.
  if (taskPositions.size() >= 2) return executeToolCallsWithParallelTasks(ctx, calls, taskPositions, ch);

  std::vector<std::string> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    // Checked before each call, not during it. The remaining places are filled so the list stays
    // as long as calls: five calls cancelled after two give two results and three cancelled
    // markers.
    if (ctx.done()) {
      while (results.size() < calls.size()) results.emplace_back(kCancelledResult);
      return results;
    }
    const std::string& name = call.Name;
    auto cls = firewall::ClassifyTool(name, call.Params);

    // The console's firewall (attached only by the terminal console, absent from this build)
    // would decide here, before the approval.

    if (approvalNeeded(savedAutonomy.load(), cls.action)) {
      // What the user is asked about is what will run, written so nothing in it hides.
      std::string description = approvalDescription(call, cls.action, cls.target);
      events->Emit("approval", "pending", name, description);
      // A refusal ends this call only: it gets a DENIED result, is not executed or written to the
      // audit trail, and the loop moves on. Parallel tasks may have several requests open at once.
      if (!events->RequestApproval(name, description, "")) {
        events->Emit("tool_call", "denied", name, kDeniedByUser);
        results.push_back(fmt::format("[{}] DENIED: {}", name, kDeniedByUser));
        continue;
      }
    }

    // The clock starts after the approval, so the time the user takes to answer is not counted in
    // the duration.
    const auto start = clock->steadyNow();
    auto out = executeTool(ctx, call.ID, name, call.Params);
    const util::Duration duration = clock->steadyNow() - start;

    if (out) {
      // Only a successful call marks a deferred tool as discovered.
      if (tools::IsDeferredTool(name)) {
        std::lock_guard lk(mu);
        discoveredTools.insert(name);
      }
      if (name == "ToolSearch" && !out->empty()) promoteToolSearchResults(*out);
    }
    // Successes and failures are both logged, and the output goes in whole, before the size limit
    // is applied.
    if (auto trail = Audit())
      trail->LogToolCall(name, call.Params, out ? *out : std::string(), duration, out.has_value(),
                         out ? std::string() : out.error().message);

    if (!out) {
      const std::string& err = out.error().message;
      events->Emit("tool_call", "failed", name, err);
      events->EmitTool(name, false, "", err, duration);
      std::string text = fmt::format("[{}] ERROR: {}", name, err);
      // The domain is added only when one can be read from the call, as in "[WebFetch] ERROR:
      // timeout (domain: host:8080)".
      if (auto domain = extractDomainFromToolCall(call.ID, name, call.Params); !domain.empty())
        text += fmt::format(" (domain: {})", domain);
      text += readNotFoundNote(*this, ctx, call, err);
      results.push_back(std::move(text));
      continue;
    }

    reportSuccess(*this, call, *out, duration);
    std::string capped = *out;
    // 20000 bytes from Grep are over its 16000 and lose their middle, while the same amount from
    // Read passes whole because its cap is 0. Testing for above zero first also keeps the cast to
    // size_t valid.
    if (int cap = resultCap(name); cap > 0 && capped.size() > static_cast<size_t>(cap))
      capped = util::TruncateMiddle(capped, cap);
    events->Emit("tool_call", "success", name, truncateStr(capped, 50));
    events->EmitTool(name, true, capped, "", duration);
    results.push_back(fmt::format("[{}] {}", name, capped));
  }
  return results;
}

// For Task, Read, Task the Read runs first and fills position 1; then both tasks run together and
// fill positions 0 and 2.
std::vector<std::string> Rationalizer::executeToolCallsWithParallelTasks(const util::Context& ctx,
                                                                         const std::vector<ToolCall>& calls,
                                                                         const std::vector<size_t>& taskPositions,
                                                                         const TextChannel& ch) {
  // Sized in advance so that each result can be written straight to its call's position, whatever
  // order the calls finish in.
  std::vector<std::string> results(calls.size());
  std::vector<bool> isTask(calls.size(), false);
  for (size_t p : taskPositions) isTask[p] = true;

  // Every call keeps its own position: a cancelled run marks what it did not reach instead of
  // handing back a shorter list that would pair results with the wrong calls.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (isTask[i]) continue;
    if (ctx.done()) {
      for (size_t k = i; k < calls.size(); ++k)
        if (!isTask[k]) results[k] = kCancelledResult;
      // Leaves only this loop. The tasks are still spawned below, and each finds the context done
      // and returns the cancelled marker for its own position.
      break;
    }
    auto texts = executeToolCalls(ctx, {calls[i]}, ch, true);
    results[i] = texts.empty() ? fmt::format("[{}] ERROR: no result", calls[i].Name) : std::move(texts[0]);
  }
  {
    util::TaskGroup tasks;
    std::mutex resultsMu;
    for (size_t p : taskPositions) {
      // p is copied because the loop variable changes while the tasks run; the rest is captured by
      // reference and must outlive them.
      tasks.spawn([&, p] {
        auto texts = executeToolCalls(ctx, {calls[p]}, ch, true);
        // Locked only after the call has finished, so the tasks overlap and just the writes to
        // results take turns.
        std::lock_guard lk(resultsMu);
        results[p] = texts.empty() ? fmt::format("[{}] ERROR: no result", calls[p].Name) : std::move(texts[0]);
      });
    }
    // Waits for every task before results is returned and before resultsMu, which the tasks use by
    // reference, goes out of scope.
    tasks.joinAll();
  }
  return results;
}

}  // namespace solvaren::rationalizer
