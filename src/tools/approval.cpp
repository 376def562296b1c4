#include "tools/approval.h"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "tools/tool_spec.h"
#include "util/strings.h"

namespace solvaren::tools {

std::string argumentText(const util::Json& value) {
  if (value.is_string()) return shellQuote(value.get_ref<const std::string&>());
  std::string text = util::dumpJson(value);
  if (value.is_number() || value.is_boolean() || value.is_null()) return text;
  return shellQuote(text);
}

std::string approvalText(const ResolvedCall& call) {
  const ToolSpec* spec = toolSpecs().byName(call.tool);
  const CallClass& c = call.classification;
  std::set<std::string> shownKeys;
  std::vector<std::string> parts;

  // A call without a target is named by its tool: nothing else says what it is.
  if (c.target.empty()) parts.push_back(visibleText(call.tool));
  std::optional<ApprovalFacts> facts;
  if (spec != nullptr && spec->facts != nullptr && call.args.is_object()) facts = spec->facts(call.args);
  if (facts) {
    if (!facts->text.empty()) parts.push_back(facts->text);
    shownKeys.insert(facts->keys.begin(), facts->keys.end());
  }

  // Every path the call names, with the place it resolves to when that differs from what was
  // written: a relative path, a "..", or a link leading anywhere.
  std::vector<const NamedPlace*> places;
  for (const auto& np : call.places)
    if (!shownKeys.contains(np.key)) places.push_back(&np);
  auto named = [](const NamedPlace& np, auto quote) {
    std::string text = quote(np.written);
    if (np.place != np.written) text += " -> " + quote(np.place);
    return text;
  };
  bool targetShown = facts.has_value();
  if (places.size() == 1 && !targetShown && c.target == places[0]->place) {
    parts.push_back(named(*places[0], [](std::string_view w) { return visibleText(w); }));
    targetShown = true;
  } else {
    for (const NamedPlace* np : places) {
      parts.push_back(named(*np, [](std::string_view w) { return shellQuote(w); }));
      targetShown = targetShown || c.target == np->place;
    }
  }
  for (const NamedPlace* np : places) shownKeys.insert(np->key);
  if (!targetShown && !c.target.empty()) parts.push_back(visibleText(c.target));
  if (!facts && !c.targetKey.empty()) shownKeys.insert(c.targetKey);

  // Every other argument that reaches the tool, unless its record says it changes nothing that
  // runs.
  if (call.args.is_object()) {
    for (auto it = call.args.begin(); it != call.args.end(); ++it) {
      const std::string& key = it.key();
      // The registry's own keys, which it sets itself whatever the call holds.
      if (key == "_workspace_root" || key == "_strict_workspace" || shownKeys.contains(key)) continue;
      // An empty argument says nothing: a mapped call carries its text arguments even unset.
      const util::Json& v = it.value();
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
      bool quiet = false;
      if (spec != nullptr)
        for (const auto& q : spec->quiet) quiet = quiet || q.key == key;
      if (!quiet) parts.push_back(visibleText(key) + "=" + argumentText(it.value()));
    }
  }
  return fmt::format("{} {}", c.action, util::join(parts, " "));
}

}  // namespace solvaren::tools
