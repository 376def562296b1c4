// The one rule for a name a user gives a new folder of ours (a skill, a subagent definition).
#pragma once

#include <string_view>

namespace solvaren::util {

// A name that is one entry of a folder and nothing more: not empty, not "." or "..", and no
// blank, slash, backslash or control character (below 0x20, and 0x7f).
inline bool isPlainEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace solvaren::util
