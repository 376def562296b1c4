#include "firewall/classify.h"

#include <array>

#include "tools/tool_spec.h"
#include "util/strings.h"

namespace solvaren::firewall {

namespace {

constexpr std::array<std::string_view, 4> kDeleteMarkers = {"rm ", "rmdir", "remove-item", "del "};


}  // namespace

Classification ClassifyTool(std::string_view name, const util::Json& params) {
  // What a name is classified as is part of its tool's ToolSpec.
  const tools::Classification* c = tools::toolSpecs().classification(name);
  if (c == nullptr) return {Action(kActionExecute), ""};
  if (!c->fixedTarget.empty()) return {Action(c->action), std::string(c->fixedTarget)};
  std::string target = util::firstNonEmptyString(params, c->targetKeys);
  if (target.empty()) target = util::firstNonEmptyString(params, c->thenKeys);
  if (c->command) {
    std::string lower = util::toLower(target);
    for (auto marker : kDeleteMarkers) {
      if (lower.find(marker) != std::string::npos) return {Action(kActionDelete), target};
    }
  }
  return {Action(c->action), target};
}

std::vector<Classification> NamedPaths(std::string_view name, const util::Json& params) {
  const tools::SpecTable& specs = tools::toolSpecs();
  const tools::SpecTable::Form form = specs.form(name);
  if (form.spec == nullptr) return {};
  // The arguments the registry tool will get: a mapped alias's, or the call's own when the name
  // passes through unchanged.
  util::Json args;
  const tools::ToolSpec* spec = form.spec;
  if (auto mapped = specs.mapCall(name, params)) {
    if (!*mapped) return {};  // the call stops before it runs
    spec = specs.byName((*mapped)->tool);
    if (spec == nullptr) return {};
    args = std::move((*mapped)->args);
  } else if (name == form.spec->name) {
    args = params;
  } else {
    return {};
  }
  std::vector<Classification> out;
  auto add = [&](std::string_view action, const util::Json& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back({Action(action), v.get<std::string>()});
  };
  if (!args.is_object()) return out;
  for (const auto& np : spec->namedPaths) {
    auto it = args.find(np.key);
    if (it == args.end()) continue;
    if (np.itemKey.empty()) {
      add(np.action, *it);
    } else if (it->is_array()) {
      for (const auto& item : *it)
        if (item.is_object())
          if (auto p = item.find(np.itemKey); p != item.end()) add(np.action, *p);
    }
  }
  return out;
}

std::string normalizePath(std::string_view s) {
  if (s.empty()) return {};
  std::string out = util::replaceAll(s, "\\", "/");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return util::toLower(out);
}

}  // namespace solvaren::firewall
