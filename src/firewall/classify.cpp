#include "firewall/classify.h"

#include <array>
#include <initializer_list>

#include "util/lookup.h"
#include "util/strings.h"

namespace solvaren::firewall {

namespace {

using util::firstText;
using util::oneOf;

constexpr std::array<std::string_view, 2> kReadFileTools = {"Read", "NotebookRead"};
constexpr std::array<std::string_view, 6> kReadSearchTools = {"LS", "Glob", "Find", "Stat", "Tail", "Explore"};
constexpr std::array<std::string_view, 5> kWriteTools = {"Write", "Create", "Edit", "MultiEdit", "NotebookEdit"};
constexpr std::array<std::string_view, 2> kNetworkTools = {"WebFetch", "WebSearch"};
constexpr std::array<std::string_view, 5> kCommandTools = {"Execute", "Bash", "bash", "Terminal", "execute_command"};
constexpr std::array<std::string_view, 4> kDeleteMarkers = {"rm ", "rmdir", "remove-item", "del "};

}  // namespace

Classification ClassifyTool(std::string_view name, const util::Json& params) {
  if (oneOf(name, kReadFileTools)) return {Action(kActionRead), firstText(params, {"path", "file_path", "file"})};
  if (name == "Grep") return {Action(kActionRead), firstText(params, {"path", "directory"})};
  if (oneOf(name, kReadSearchTools)) {
    return {Action(kActionRead), firstText(params, {"path", "pattern", "directory"})};
  }
  if (oneOf(name, kWriteTools)) return {Action(kActionWrite), firstText(params, {"path", "file_path", "file"})};
  if (name == "TodoWrite") return {Action(kActionWrite), "todo"};
  if (oneOf(name, kNetworkTools)) return {Action(kActionNetwork), firstText(params, {"url", "query"})};
  if (oneOf(name, kCommandTools)) {
    std::string command = firstText(params, {"command", "cmd"});
    if (command.empty()) command = firstText(params, {"program"});
    std::string lower = util::toLower(command);
    for (auto marker : kDeleteMarkers) {
      if (lower.find(marker) != std::string::npos) return {Action(kActionDelete), command};
    }
    return {Action(kActionExecute), command};
  }
  return {Action(kActionExecute), ""};
}

std::string normalizePath(std::string_view s) {
  if (s.empty()) return {};
  std::string out = util::replaceAll(s, "\\", "/");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return util::toLower(out);
}

}  // namespace solvaren::firewall
