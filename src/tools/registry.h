// The registry: the named tools and the one door every tool call goes through.
// Execute looks the tool up, adds the workspace root to the call's parameters, runs the tool,
// replaces the program's own secrets in whatever it gave back (output, error, error value) by
// util::kSecretMark (util/secret_text.h), and shapes a successful output (large-result store,
// output limiter, savings note). Every front end and child agent runs its calls through here, so
// no conversation, audit trail, event, saved chat or stored result sees a secret a tool printed.
// After NewRegistry returns the tool table is only read, so calls may run in parallel without a
// lock.
//
// How a tool family registers itself:
//   * A family lives in its own subfolder src/tools/<family>/ and provides the header
//     "tools/<family>/register.h" declaring, in namespace solvaren::tools::<family>,
//         void registerTools(ToolSink& tools);
//     which adds each of its tools with its ToolSpec (tools/spec.h): tools.add<SomeTool>(toolSpec),
//     or tools.add(toolSpec) for a name whose tool this build does not have yet (the registry then
//     holds a stand-in that answers every call with a failed Result saying the tool is
//     unavailable; it never pretends to work).
//   * builtin.cpp calls every family in the order the registry lists them.
//   * Its schemas (tools/schema.h) and usage guides (tools/guides.h) are entries of those tables,
//     found by the tool's name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/output_limiter.h"
#include "tools/tool_spec.h"
#include "tools/tool.h"

namespace solvaren::tools {

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the tool under its Name(), replacing a tool of that name. Only while building.
  void Register(std::unique_ptr<Tool> tool);
  // Exact, case-sensitive lookup; nullptr when absent.
  Tool* Get(std::string_view name) const;
  // Whether a call of name reaches a tool of this registry: the tool its name form's call row
  // maps it onto, or for a name without a row the tool of that name. A call of any other name
  // (a name form without a row, a tool the engine answers itself, no tool at all) is answered
  // "tool not found: <name>" by Execute.
  bool Runs(std::string_view name) const;
  // One entry per registered tool (registration order; callers must not rely on an order).
  std::vector<ToolInfo> List() const;
  // Tool name → usage guide, for every tool with a non-empty guide.
  std::map<std::string, std::string> CollectLongPrompts() const;
  // The fixed list of 42 schemas, whatever is registered.
  std::vector<ToolSchema> Schemas() const;

  // The registry's own entry point, the same road the engine takes: the call is mapped and
  // resolved (ResolveCall: every name form and parameter alias, each declared path resolved from
  // the workspace root and replaced by its place, a link inside the project followed where it
  // stands) and run as ExecuteMapped runs it. Under strict confinement a place outside the
  // workspace root is refused with a failed Result naming where it leads, and every open the tool
  // makes stays beneath the root. A mapping error (a required argument missing, a path that cannot
  // be resolved) and an unknown name ("tool not found: <name>") are error values; a tool's error
  // value passes through unchanged. params is left as the caller gave it.
  util::Result<Result> Execute(const util::Context& ctx, std::string_view name, const Params& params);
  // Runs a call as the engine's clearing mapped and judged it: the registry tool, its arguments
  // under the tool's own keys with each path already resolved to its place (nothing is resolved
  // again, so a link swapped in since then fails the open), and every open the tool makes beneath
  // confinedTo when that is set (util::ConfinementScope; "" lifts it). The workspace root goes
  // into args["_workspace_root"] and, while strict confinement is set, true into
  // args["_strict_workspace"] (any value the caller put under either key is dropped first). Front ends and
  // child agents run their cleared calls through this, never the call as the model wrote it.
  util::Result<Result> ExecuteMapped(const util::Context& ctx, const std::string& tool, Params args,
                                     const std::string& confinedTo);

  void SetWorkspaceRoot(std::string path);
  std::string WorkspaceRoot() const;
  // Strict workspace confinement, as the firewall holds it: tools that pick a place themselves
  // (EnterWorktree) keep to the workspace root while it is on.
  void SetStrictWorkspace(bool on);
  bool StrictWorkspace() const;
  void SetOutputLimiterEnabled(bool on);
  // Handed to the WebSearch tool when it can take a search service; otherwise nothing.
  void SetSearchService(const std::string& endpoint, const std::string& apiKey);
  // Handed to the GenerateImage tool when it takes cloud settings; otherwise nothing.
  void SetCloudConfig(const std::string& endpoint, const std::string& apiKey);

  size_t size() const { return tools_.size(); }

 private:
  // A mapped call run under the thread's confinement as it stands.
  util::Result<Result> run(const util::Context& ctx, std::string_view name, Params& params);

  struct Slot {
    Tool* tool;
    bool limited;  // the output limiter applies to its results
  };
  std::vector<std::unique_ptr<Tool>> tools_;  // registration order
  std::unordered_map<std::string, Slot> byName_;
  OutputLimiter limiter;
  mutable std::mutex mu;  // guards workspaceRoot_ and strictWorkspace_ only
  std::string workspaceRoot_;
  bool strictWorkspace_ = false;
};

// Builds the full registry: every registry ToolSpec of the built-in table in its order (the real
// tool, or a stand-in where this build has none), then IndexDeferredTools.
std::unique_ptr<Registry> NewRegistry();
// Fills the ToolSearch tool's index with every registered tool whose ToolSpec is deferrable and
// that has a schema, under the record's description. Does nothing without a ToolSearch tool.
void IndexDeferredTools(Registry& registry);

// A stand-in for a ToolSpec whose tool is not part of this build; it refers to the record, which must
// outlive it (the built-in table's records live as long as the process).
std::unique_ptr<Tool> makeUnavailableTool(const ToolSpec& spec);
// The same for a built-in name; nullptr for a name without a registry ToolSpec.
std::unique_ptr<Tool> makeUnavailableTool(std::string_view name);

}  // namespace solvaren::tools
