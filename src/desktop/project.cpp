/*
 * Turns a project record into JSON and back, singly and as a list. Each list function calls the
 * single-record one per element, so the field names live in one writer and one reader. A field
 * added to one of those two must be added to the other, or its value is lost on a save and reload.
 */
#include "desktop/project.h"

#include <fmt/format.h>

#include "desktop/json_fields.h"

namespace solvaren::desktop {

util::OrderedJson toJson(const Project& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["path"] = p.Path;
  j["created_at"] = p.CreatedAt;
  if (p.LastOpenedAt != 0) j["last_opened_at"] = p.LastOpenedAt;
  j["has_workspace"] = p.HasWorkspace;
  return j;
}

util::OrderedJson toJson(const std::vector<Project>& ps) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& p : ps) a.push_back(toJson(p));
  return a;
}

util::Result<Project> projectFromJson(const util::Json& j) {
  if (!j.is_object()) return util::failf("cannot decode project: want object, got {}", j.type_name());
  Project p;
  // The braced list runs all six reads, left to right, before the loop starts. When several fields
  // are bad, the error reported is the first in this order.
  for (auto st : {readString(j, "id", p.ID), readString(j, "name", p.Name), readString(j, "path", p.Path),
                  readInt(j, "created_at", p.CreatedAt), readInt(j, "last_opened_at", p.LastOpenedAt),
                  readBool(j, "has_workspace", p.HasWorkspace)})
    if (!st) return util::fail(st.error());
  return p;
}

util::Result<std::vector<Project>> projectsFromJson(const util::Json& j, std::vector<std::string>* skipped) {
  std::vector<Project> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return util::failf("cannot decode projects: want array, got {}", j.type_name());
  for (size_t i = 0; i < j.size(); ++i) {
    auto p = projectFromJson(j[i]);
    if (!p) {
      if (!skipped) return util::fail(p.error());
      // The index is the position in the input, not in out: with entry 1 of three unreadable, out
      // holds two projects and the note says index 1.
      skipped->push_back(fmt::format("entry at index {}: {}", i, p.error().message));
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace solvaren::desktop
