// The built-in table of ToolSpec records and the registry made from it. The families are called in
// the order the registry lists its tools; a new family folder adds its line here.
#include <cstdio>
#include <cstdlib>

#include "tools/agent/register.h"
#include "tools/deferred.h"
#include "tools/files/register.h"
#include "tools/image/register.h"
#include "tools/messages/register.h"
#include "tools/notebook/register.h"
#include "tools/plan_mode/register.h"
#include "tools/registry.h"
#include "tools/search/register.h"
#include "tools/shell/register.h"
#include "tools/sleep/register.h"
#include "tools/tasks/register.h"
#include "tools/todo/register.h"
#include "tools/web/register.h"
#include "tools/worktree/register.h"

namespace solvaren::tools {

namespace {

// A conflicting ToolSpec is a fault of the build itself, found by the first use of any tool.
[[noreturn]] void buildFault(const std::string& what) {
  std::fprintf(stderr, "tool table: %s\n", what.c_str());
  std::abort();
}

SpecTable makeBuiltinTable() {
  SpecTable table;
  files::registerTools(table);
  shell::registerTools(table);
  search::registerTools(table);
  web::registerTools(table);
  notebook::registerTools(table);
  todo::registerTools(table);
  image::registerTools(table);
  ToolSearchTool::registerSpec(table);
  sleep_tool::registerTools(table);
  tasks::registerTools(table);
  plan_mode::registerTools(table);
  worktree::registerTools(table);
  messages::registerTools(table);
  agent::registerTools(table);
  if (table.error()) buildFault(table.error()->message);
  return table;
}

}  // namespace

const SpecTable& toolSpecs() {
  static const SpecTable table = makeBuiltinTable();
  return table;
}

const ToolSpec& builtinSpec(std::string_view name) {
  const ToolSpec* spec = toolSpecs().byName(name);
  if (spec == nullptr) buildFault("tool table: no record for the tool " + std::string(name));
  return *spec;
}

std::unique_ptr<Registry> NewRegistry() {
  auto registry = std::make_unique<Registry>();
  for (const auto& entry : toolSpecs().entries()) {
    if (entry.spec.engineHandled) continue;
    registry->Register(entry.make != nullptr ? entry.make() : makeUnavailableTool(entry.spec));
  }
  IndexDeferredTools(*registry);
  return registry;
}

}  // namespace solvaren::tools
