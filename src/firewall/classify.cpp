#include "firewall/classify.h"

#include <array>

#include "tools/tool_spec.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::firewall {

namespace {

constexpr std::array<std::string_view, 4> kDeleteMarkers = {"rm ", "rmdir", "remove-item", "del "};

}  // namespace

namespace {

Classification classifyAs(std::string_view name, const util::Json& params) {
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

// The registry tool and its arguments; the call as sent when no row maps its name (a required
// argument missing leaves it as sent too: it stops before it runs).
std::pair<std::string, util::Json> mapped(std::string_view name, const util::Json& params, util::Error* missing) {
  if (auto m = tools::toolSpecs().mapCall(name, params)) {
    if (*m) return {(*m)->tool, std::move((*m)->args)};
    if (missing != nullptr) *missing = m->error();
  }
  return {std::string(name), params.is_object() ? params : util::Json::object()};
}

}  // namespace

Classification ClassifyTool(std::string_view name, const util::Json& params) {
  auto [tool, args] = mapped(name, params, nullptr);
  Classification c = classifyAs(tool, args);
  if (c.action == kActionExecute && c.target.empty() && tool != name) c = classifyAs(name, params);
  return c;
}

util::Result<MappedCall> MapCall(std::string_view name, const util::Json& params, std::string_view base) {
  util::Error missing("");
  auto [tool, args] = mapped(name, params, &missing);
  if (!missing.message.empty()) return util::fail(missing);
  MappedCall out;
  out.classification = classifyAs(tool, args);
  if (out.classification.action == kActionExecute && out.classification.target.empty() && tool != name)
    out.classification = classifyAs(name, params);
  const tools::ToolSpec* spec = tools::toolSpecs().byName(tool);
  if (spec != nullptr && args.is_object()) {
    // Each declared path is resolved once and replaced by its place where it stands.
    auto place = [&](const tools::PathParam& p, util::Json& slot) -> util::Status {
      if (!slot.is_string() || slot.get_ref<const std::string&>().empty()) return {};
      const std::string written = slot.get<std::string>();
      auto r = util::resolvePlace(written, base, p.entry ? util::FinalLink::Entry : util::FinalLink::Follow);
      if (!r) return util::failf("{}: {}", p.key, r.error().message);
      out.places.push_back({Action(p.action), written, *r, p.entry});
      slot = *r;
      return {};
    };
    for (const auto& p : spec->paths) {
      auto it = args.find(p.key);
      if (it == args.end()) continue;
      if (p.itemKey.empty()) {
        if (auto st = place(p, *it); !st) return util::fail(st.error());
      } else if (it->is_array()) {
        for (auto& item : *it) {
          if (!item.is_object()) continue;
          if (auto q = item.find(p.itemKey); q != item.end())
            if (auto st = place(p, *q); !st) return util::fail(st.error());
        }
      }
    }
  }
  // A classified path target is shown as the place it names.
  for (const auto& np : out.places)
    if (np.written == out.classification.target) {
      out.classification.target = np.place;
      break;
    }
  out.tool = std::move(tool);
  out.args = std::move(args);
  return out;
}

std::string normalizePath(std::string_view s) {
  if (s.empty()) return {};
  std::string out = util::replaceAll(s, "\\", "/");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return util::toLower(out);
}

}  // namespace solvaren::firewall
