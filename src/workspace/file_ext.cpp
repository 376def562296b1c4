/*
 * Lower-cases a file name's extension, dot included, either into a new string that also handles
 * non-ASCII letters or into the caller's buffer, folding only A to Z.
 */
#include "workspace/file_ext.h"

#include "util/strings.h"

namespace solvaren::workspace {

std::string lowerExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) {
    if (static_cast<unsigned char>(c) >= 0x80) return util::toLower(name.substr(dot));
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The result points into buf and changes with its next use; the 16 bytes include the dot.
std::string_view lowerExtInto(std::string_view name, char (&buf)[16]) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot > sizeof buf) return {};
  size_t n = 0;
  for (size_t i = dot; i < name.size(); ++i) {
    char c = name[i];
    buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buf, n);
}

}  // namespace solvaren::workspace
