// Builds the registry from every tool family present in this build. Each family's header is
// picked up when it exists, so a family lands without editing this file (see registry.h).
#include "tools/registry.h"

#if __has_include("tools/files/register.h")
#include "tools/files/register.h"
#define SOLVAREN_TOOLS_FILES 1
#endif
#if __has_include("tools/shell/register.h")
#include "tools/shell/register.h"
#define SOLVAREN_TOOLS_SHELL 1
#endif
#if __has_include("tools/search/register.h")
#include "tools/search/register.h"
#define SOLVAREN_TOOLS_SEARCH 1
#endif
#if __has_include("tools/web/register.h")
#include "tools/web/register.h"
#define SOLVAREN_TOOLS_WEB 1
#endif
#if __has_include("tools/notebook/register.h")
#include "tools/notebook/register.h"
#define SOLVAREN_TOOLS_NOTEBOOK 1
#endif
#if __has_include("tools/todo/register.h")
#include "tools/todo/register.h"
#define SOLVAREN_TOOLS_TODO 1
#endif
#if __has_include("tools/image/register.h")
#include "tools/image/register.h"
#define SOLVAREN_TOOLS_IMAGE 1
#endif
#if __has_include("tools/tasks/register.h")
#include "tools/tasks/register.h"
#define SOLVAREN_TOOLS_TASKS 1
#endif
#if __has_include("tools/agent/register.h")
#include "tools/agent/register.h"
#define SOLVAREN_TOOLS_AGENT 1
#endif

namespace solvaren::tools {

std::unique_ptr<Registry> NewRegistry() {
  auto registry = std::make_unique<Registry>();
  // Stand-ins first; each family's real tools then replace them by name.
  for (const auto& traits : kRegisteredTools) registry->Register(makeUnavailableTool(traits.name));
#ifdef SOLVAREN_TOOLS_FILES
  files::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_SHELL
  shell::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_SEARCH
  search::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_WEB
  web::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_NOTEBOOK
  notebook::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_TODO
  todo::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_IMAGE
  image::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_TASKS
  tasks::registerTools(*registry);
#endif
#ifdef SOLVAREN_TOOLS_AGENT
  agent::registerTools(*registry);
#endif
  RegisterExtendedTools(*registry);
  registry->sortByTable();
  return registry;
}

}  // namespace solvaren::tools
