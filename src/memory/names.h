// Names that become one path component (a project folder under the memory base folder).
#pragma once

#include <string_view>

namespace solvaren::memory {

// False for a name holding a path separator, "..", or a NUL byte, which would reach outside
// its parent folder or be cut short.
inline bool isPlainName(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace solvaren::memory
