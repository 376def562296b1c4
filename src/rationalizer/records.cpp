/*
 * Shortens text to a byte limit and brings paths to one spelling, so "Src\A.go" and "src/a.go"
 * compare equal.
 */
#include "rationalizer/records.h"

#include "util/files.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

std::string truncateStr(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Below 3 the unsigned n - 3 would wrap around.
  if (n < 3) return std::string(util::cutBytes(s, n));
  return std::string(util::cutBytes(s, n - 3)) + "...";
}

std::string canonPath(std::string_view path) {
  if (path.empty()) return {};
  std::string p = util::replaceAll(path, "\\", "/");
  return util::toLower(util::cleanPath(p));
}

}  // namespace solvaren::rationalizer
