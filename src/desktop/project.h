// The project record: one folder the window works on, as kept in projects.json and returned to
// the page. The project list itself is managed elsewhere; this is only the record and its JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

struct Project {
  std::string ID;            // id: UUID v4
  std::string Name;          // name
  std::string Path;          // path: absolute project folder
  int64_t CreatedAt = 0;     // created_at: Unix seconds
  int64_t LastOpenedAt = 0;  // last_opened_at: Unix seconds, left out when zero
  bool HasWorkspace = false; // has_workspace: the folder holds ".solvaren"
};

util::OrderedJson toJson(const Project& p);
util::OrderedJson toJson(const std::vector<Project>& ps);
// Unknown keys are ignored and null reads as the zero value; a key of the wrong kind is an
// error, as is anything but an object (or, for the list, an array or null).
util::Result<Project> projectFromJson(const util::Json& j);
// With `skipped`, an entry that cannot be read is left out and noted there as
// "entry at index <i>: <why>"; without it, such an entry fails the whole list.
util::Result<std::vector<Project>> projectsFromJson(const util::Json& j,
                                                    std::vector<std::string>* skipped = nullptr);

}  // namespace solvaren::desktop
