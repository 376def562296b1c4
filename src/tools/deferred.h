// Deferred tools: which schemas the engine may hold back (the tools' ToolSpec records say), the index of
// deferrable tools searched by ToolSearch, and the ToolSearch tool itself. The index is filled
// once while the registry is built and then only read; a schema is loaded on the first search
// that needs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool.h"

namespace solvaren::tools {

class ToolSink;

// Never deferred (a built-in ToolSpec offered as core).
bool isCoreTool(std::string_view name);
// True exactly for the names whose schemas the engine may hold back until the tool is found.
bool IsDeferredTool(std::string_view name);

class DeferredTool {
 public:
  DeferredTool(std::string name, std::string description, std::function<ToolSchema()> loader);
  const std::string& Name() const { return name; }
  const std::string& Description() const { return description; }
  ToolSchema Load();  // runs the loader once; a copy of the schema every time
  bool IsLoaded() const;

 private:
  std::string name;
  std::string description;
  std::function<ToolSchema()> loader;
  std::optional<ToolSchema> loaded;
  std::once_flag once;
  mutable std::mutex loadedMu;
};

class DeferredToolRegistry {
 public:
  void Register(std::shared_ptr<DeferredTool> tool);
  std::vector<ToolSchema> Search(std::string_view query, int maxResults);
  // (name, description) pairs sorted by name.
  std::vector<std::pair<std::string, std::string>> ListDeferred() const;
  size_t size() const;

 private:
  std::map<std::string, std::shared_ptr<DeferredTool>> deferred;
  mutable std::shared_mutex mu;
};

class ToolSearchTool final : public Tool, public ConcurrencyChecker, public ReadOnlyChecker {
 public:
  ToolSearchTool() : registry(std::make_shared<DeferredToolRegistry>()) {}
  // ToolSearch's ToolSpec, with the tool.
  static void registerSpec(ToolSink& tools);
  std::string Name() const override { return "ToolSearch"; }
  std::string Description() const override;
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  bool IsConcurrencySafe(const Params&) const override { return true; }
  bool IsReadOnly(const Params&) const override { return true; }
  DeferredToolRegistry& index() { return *registry; }

 private:
  std::shared_ptr<DeferredToolRegistry> registry;
};

}  // namespace solvaren::tools
