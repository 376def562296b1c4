#include "tools/registry.h"

#include <set>

#include "tools/deferred.h"
#include "tools/resolve_call.h"
#include "tools/result_store.h"
#include "tools/schema.h"
#include "util/place.h"
#include "util/secret_text.h"

namespace solvaren::tools {

namespace {

// Answers for a ToolSpec whose tool is not in this build: the record's traits, and a failed result for
// every call so nothing pretends to have run.
class UnavailableTool final : public Tool, public ConcurrencyChecker, public Deferrable {
 public:
  explicit UnavailableTool(const ToolSpec& spec) : spec_(spec) {}
  std::string Name() const override { return std::string(spec_.name); }
  std::string Description() const override { return std::string(spec_.description); }
  util::Result<Result> Execute(const util::Context&, const Params&) override {
    return Result::failure(std::string(spec_.name) + " is not available in this build");
  }
  bool IsConcurrencySafe(const Params&) const override { return spec_.traits.concurrent == Answer::Yes; }
  bool ShouldDefer() const override { return spec_.traits.deferrable; }

 private:
  const ToolSpec& spec_;
};

constexpr size_t kSavingsBytesPerToken = 4;

}  // namespace

std::unique_ptr<Tool> makeUnavailableTool(const ToolSpec& spec) { return std::make_unique<UnavailableTool>(spec); }

std::unique_ptr<Tool> makeUnavailableTool(std::string_view name) {
  const ToolSpec* spec = toolSpecs().byName(name);
  if (spec == nullptr || spec->engineHandled) return nullptr;
  return makeUnavailableTool(*spec);
}

Registry::Registry() = default;

void Registry::Register(std::unique_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Name();
  const ToolSpec* spec = toolSpecs().byName(name);
  Slot slot{tool.get(), spec == nullptr || spec->limited};
  auto it = byName_.find(name);
  if (it != byName_.end()) {
    for (auto& owned : tools_) {
      if (owned.get() == it->second.tool) {
        owned = std::move(tool);
        it->second = slot;
        return;
      }
    }
  }
  tools_.push_back(std::move(tool));
  byName_[name] = slot;
}

Tool* Registry::Get(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : it->second.tool;
}

bool Registry::Runs(std::string_view name) const { return Get(toolSpecs().callTool(name)) != nullptr; }

std::vector<ToolInfo> Registry::List() const {
  std::vector<ToolInfo> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) out.push_back({t->Name(), t->Description()});
  return out;
}

std::map<std::string, std::string> Registry::CollectLongPrompts() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, slot] : byName_) {
    std::string guide = longPrompt(*slot.tool);
    if (!guide.empty()) out[name] = std::move(guide);
  }
  return out;
}

std::vector<ToolSchema> Registry::Schemas() const { return toolSchemas(); }

util::Result<Result> Registry::ExecuteMapped(const util::Context& ctx, const std::string& tool, Params args,
                                             const std::string& confinedTo) {
  util::ConfinementScope confined(confinedTo);
  return run(ctx, tool, args);
}

util::Result<Result> Registry::Execute(const util::Context& ctx, std::string_view name, const Params& params) {
  if (!Runs(name)) return util::fail("tool not found: " + std::string(name));
  const std::string root = WorkspaceRoot();
  auto call = ResolveCall(name, params, root, ctx);
  if (!call) return util::fail(call.error());
  if (Get(call->tool) == nullptr) return util::fail("tool not found: " + std::string(name));
  if (!root.empty() && StrictWorkspace()) {
    // The workspace's real place: a place is inside when it lies beneath it.
    auto real = util::resolvePlace(root, "", util::FinalLink::Follow);
    if (!real) return util::fail("workspace root: " + real.error().message);
    if (auto refused = outsideProject(*call, *real)) return Result::failure(*refused);
    return ExecuteMapped(ctx, call->tool, std::move(call->args), *real);
  }
  return run(ctx, call->tool, call->args);
}

util::Result<Result> Registry::run(const util::Context& ctx, std::string_view name, Params& params) {
  auto found = byName_.find(std::string(name));
  if (found == byName_.end()) return util::fail("tool not found: " + std::string(name));
  const Slot slot = found->second;

  std::string root = WorkspaceRoot();
  // Only the registry says where the workspace is and whether confinement is strict; values the
  // model sent under those keys are dropped.
  if (params.is_object()) {
    params.erase("_workspace_root");
    params.erase("_strict_workspace");
  }
  if (!root.empty()) {
    if (!params.is_object()) params = Params::object();
    params["_workspace_root"] = root;
  }
  if (!root.empty() && StrictWorkspace()) params["_strict_workspace"] = true;

  auto res = slot.tool->Execute(ctx, params);
  // Whatever a tool ran, the program's own secrets leave here as the mark only: before the result
  // is stored, limited or handed to anyone (conversation, audit trail, events, saved chats).
  if (!res) {
    util::Error e = res.error();
    util::redactSecrets(e.message);
    return util::fail(std::move(e));
  }
  Result& r = *res;
  util::redactSecrets(r.Output);
  util::redactSecrets(r.Error);
  if (!r.Success || r.Output.empty()) return res;

  PersistOutcome stored = PersistIfLarge(r.Output, name, root);
  if (!stored.error && stored.text != r.Output) r.Output = std::move(stored.text);

  if (slot.limited) {
    // The limiter's text is the output whatever its length (its notice may make a text just over
    // the limit a little longer); the note tells only of a real saving.
    size_t before = r.Output.size();
    r.Output = limiter.LimitOutput(r.Output, name);
    if (r.Output.size() < before) {
      size_t saved = (before - r.Output.size()) / kSavingsBytesPerToken;
      r.Output += "\n[Token savings: ~" + std::to_string(saved) + " tokens]";
    }
  }
  return res;
}

void Registry::SetWorkspaceRoot(std::string path) {
  std::lock_guard lock(mu);
  workspaceRoot_ = std::move(path);
}

std::string Registry::WorkspaceRoot() const {
  std::lock_guard lock(mu);
  return workspaceRoot_;
}

void Registry::SetStrictWorkspace(bool on) {
  std::lock_guard lock(mu);
  strictWorkspace_ = on;
}

bool Registry::StrictWorkspace() const {
  std::lock_guard lock(mu);
  return strictWorkspace_;
}

void Registry::SetOutputLimiterEnabled(bool on) { limiter.SetEnabled(on); }

void Registry::SetSearchService(const std::string& endpoint, const std::string& apiKey) {
  if (auto* r = dynamic_cast<SearchServiceReceiver*>(Get("WebSearch"))) r->SetSearchService(endpoint, apiKey);
}

void Registry::SetCloudConfig(const std::string& endpoint, const std::string& apiKey) {
  if (auto* r = dynamic_cast<CloudConfigReceiver*>(Get("GenerateImage"))) r->SetCloudConfig(endpoint, apiKey);
}

void IndexDeferredTools(Registry& registry) {
  auto* search = dynamic_cast<ToolSearchTool*>(registry.Get("ToolSearch"));
  if (search == nullptr) return;
  std::set<std::string> schemaNames;
  for (const auto& s : toolSchemas()) schemaNames.insert(s.Name);
  // Each deferrable tool is indexed under its own description; its schema loads on first need.
  for (const auto& entry : toolSpecs().entries()) {
    const ToolSpec& spec = entry.spec;
    if (!spec.traits.deferrable || registry.Get(spec.name) == nullptr) continue;
    std::string name(spec.name);
    if (!schemaNames.contains(name)) continue;
    search->index().Register(std::make_shared<DeferredTool>(name, std::string(spec.description), [name] {
      for (auto& s : toolSchemas()) {
        if (s.Name == name) return s;
      }
      return ToolSchema{};
    }));
  }
}

}  // namespace solvaren::tools
