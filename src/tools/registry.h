// The registry: the 41 named tools and the one door every tool call goes through.
// Execute looks the tool up, adds the workspace root to the call's parameters, runs the tool and
// shapes a successful output (large-result store, output limiter, savings note). After NewRegistry
// returns the tool table is only read, so calls may run in parallel without a lock.
//
// How a tool family registers itself (no helper edits a shared file):
//   * A family lives in its own subfolder src/tools/<family>/ and provides the header
//     "tools/<family>/register.h" declaring, in namespace solvaren::tools::<family>,
//         void registerTools(Registry& registry);
//     which calls registry.Register(std::make_unique<…>()) for each tool of the family.
//   * builtin.cpp includes every such header that exists (by __has_include) and calls it from
//     NewRegistry. The families it looks for: files, shell, search, web, notebook, todo, image,
//     tasks, agent. A family with another folder name is added to that list in builtin.cpp.
//   * A table name whose tool has not been built yet gets a stand-in that carries the name's
//     fixed traits and answers every call with a failed Result saying the tool is unavailable;
//     it never pretends to work.
//   * Usage guides: a tool with a guide implements PromptProvider returning toolGuide(Name())
//     (tools/guides.h).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/output_limiter.h"
#include "tools/tool.h"

namespace solvaren::tools {

// The fixed traits of one registered name (what a stand-in answers before the real tool lands,
// and what tests check the real tools against).
struct ToolTraits {
  std::string_view name;
  bool concurrencySafe;  // Execute: decided per command by the tool itself
  bool deferrable;       // ShouldDefer answers true
  std::string_view description;  // the tool's own description
};

// The 41 registered names in registration order.
inline constexpr size_t kRegisteredToolCount = 41;
extern const std::array<ToolTraits, kRegisteredToolCount> kRegisteredTools;
// The traits row of a registered name, or nullptr.
const ToolTraits* registeredTraits(std::string_view name);

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the tool under its Name(), replacing a tool of that name. Only while building.
  void Register(std::unique_ptr<Tool> tool);
  // Exact, case-sensitive lookup; nullptr when absent.
  Tool* Get(std::string_view name) const;
  // One entry per registered tool (registration order; callers must not rely on an order).
  std::vector<ToolInfo> List() const;
  // Tool name → usage guide, for every tool with a non-empty guide.
  std::map<std::string, std::string> CollectLongPrompts() const;
  // The fixed list of 42 schemas, whatever is registered.
  std::vector<ToolSchema> Schemas() const;

  // Runs one call. An unknown name gives the error value "tool not found: <name>". When a
  // workspace root is set it is written into params["_workspace_root"] (the caller's own map;
  // a null params becomes an object). A tool's error value passes through unchanged.
  util::Result<Result> Execute(const util::Context& ctx, std::string_view name, Params& params);

  void SetWorkspaceRoot(std::string path);
  std::string WorkspaceRoot() const;
  void SetOutputLimiterEnabled(bool on);
  // Handed to the WebSearch tool when it can take a search service; otherwise nothing.
  void SetSearchService(const std::string& endpoint, const std::string& apiKey);
  // Handed to the GenerateImage tool when it takes cloud settings; otherwise nothing.
  void SetCloudConfig(const std::string& endpoint, const std::string& apiKey);

  size_t size() const { return tools_.size(); }

 private:
  friend std::unique_ptr<Registry> NewRegistry();
  // Puts the tools in the order of kRegisteredTools (others after them, as registered).
  void sortByTable();

  std::vector<std::unique_ptr<Tool>> tools_;           // registration order
  std::unordered_map<std::string, Tool*> byName_;
  OutputLimiter limiter;
  mutable std::mutex mu;  // guards workspaceRoot_ only
  std::string workspaceRoot_;
};

// Builds the full registry: every family's tools, stand-ins for names not built yet, then
// RegisterExtendedTools.
std::unique_ptr<Registry> NewRegistry();
// Registers ToolSearch and fills its deferred index from the deferrable tools that have a schema.
void RegisterExtendedTools(Registry& registry);

// A stand-in for a registered name whose tool is not part of this build.
std::unique_ptr<Tool> makeUnavailableTool(std::string_view name);

}  // namespace solvaren::tools
