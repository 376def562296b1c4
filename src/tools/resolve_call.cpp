#include "tools/resolve_call.h"

#include <array>

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "tools/tool_spec.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::tools {

namespace {

constexpr std::array<std::string_view, 4> kDeleteMarkers = {"rm ", "rmdir", "remove-item", "del "};

// The first key of keys holding a non-empty text, with that text; {"", ""} when none does.
std::pair<std::string, std::string> firstTextKey(const util::Json& params, const std::vector<std::string_view>& keys) {
  if (!params.is_object()) return {};
  for (auto k : keys) {
    auto it = params.find(k);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return {std::string(k), it->get<std::string>()};
  }
  return {};
}

CallClass classifyAs(std::string_view name, const util::Json& params) {
  // What a name is classified as is part of its tool's ToolSpec.
  const Classification* c = toolSpecs().classification(name);
  if (c == nullptr) return {"execute", ""};
  if (!c->fixedTarget.empty()) return {std::string(c->action), std::string(c->fixedTarget)};
  auto [key, target] = firstTextKey(params, c->targetKeys);
  if (target.empty()) std::tie(key, target) = firstTextKey(params, c->thenKeys);
  if (c->command) {
    std::string lower = util::toLower(target);
    for (auto marker : kDeleteMarkers) {
      if (lower.find(marker) != std::string::npos) return {"delete", target, key};
    }
  }
  return {std::string(c->action), target, key};
}

// The registry tool and its arguments; the call as sent when no row maps its name (a required
// argument missing leaves it as sent too: it stops before it runs).
std::pair<std::string, util::Json> mapped(std::string_view name, const util::Json& params, util::Error* missing) {
  if (auto m = toolSpecs().mapCall(name, params)) {
    if (*m) return {(*m)->tool, std::move((*m)->args)};
    if (missing != nullptr) *missing = m->error();
  }
  return {std::string(name), params.is_object() ? params : util::Json::object()};
}

// A call its tool's record does not classify keeps the classification of the name it was sent
// under, when that name has one of its own.
CallClass classified(const std::string& tool, const util::Json& args, std::string_view name,
                     const util::Json& params) {
  CallClass c = classifyAs(tool, args);
  if (c.action == "execute" && c.target.empty() && tool != name) c = classifyAs(name, params);
  return c;
}

}  // namespace

CallClass ClassifyCall(std::string_view name, const util::Json& params) {
  auto [tool, args] = mapped(name, params, nullptr);
  return classified(tool, args, name, params);
}

util::Result<ResolvedCall> ResolveCall(std::string_view name, const util::Json& params, std::string_view base,
                                       const util::Context& ctx) {
  util::Error missing("");
  auto [tool, args] = mapped(name, params, &missing);
  if (!missing.message.empty()) return util::fail(missing);
  const ToolSpec* spec = toolSpecs().byName(tool);
  if (spec != nullptr && spec->complete != nullptr && args.is_object()) {
    if (auto st = spec->complete(args, base); !st) return util::fail(st.error());
  }
  ResolvedCall out;
  out.classification = classified(tool, args, name, params);
  if (spec != nullptr && args.is_object()) {
    // Each declared path is resolved once and replaced by its place where it stands.
    auto place = [&](const PathParam& p, util::Json& slot) -> util::Status {
      if (!slot.is_string() || slot.get_ref<const std::string&>().empty()) return {};
      const std::string written = slot.get<std::string>();
      // "~\rest" is the home folder as "~/rest" is (which resolvePlace expands), its backslashes
      // read as separators.
      auto r = util::resolvePlace(files::expandHomeEither(written), base,
                                  p.entry ? util::FinalLink::Entry : util::FinalLink::Follow, ctx);
      if (!r) {
        if (auto end = ctx.err()) return util::fail(*end);
        return util::failf("{}: {}", p.key, r.error().message);
      }
      out.places.push_back({std::string(p.key), std::string(p.action), written, *r, p.entry});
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
    if (np.written == out.classification.target && np.key == out.classification.targetKey) {
      out.classification.target = np.place;
      break;
    }
  out.tool = std::move(tool);
  out.args = std::move(args);
  return out;
}

bool placeInside(std::string_view place, std::string_view root) {
  if (place.empty() || root.empty()) return false;
  if (place == root) return true;
  if (root == "/") return place.starts_with("/");
  return place.size() > root.size() && place.starts_with(root) && place[root.size()] == '/';
}

std::optional<std::string> outsideProject(const ResolvedCall& call, const std::string& root) {
  for (const auto& np : call.places) {
    if (placeInside(np.place, root)) continue;
    if (np.place != np.written)
      return fmt::format("{}: {} leads to {}, outside the project {}: not allowed under strict workspace confinement",
                         np.key, np.written, np.place, root);
    return fmt::format("{}: {} is outside the project {}: not allowed under strict workspace confinement", np.key,
                       np.written, root);
  }
  return std::nullopt;
}

}  // namespace solvaren::tools
