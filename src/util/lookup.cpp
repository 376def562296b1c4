/*
 * Tries the keys in the caller's order with find, which inserts nothing, and returns a copy of the
 * text.
 */
#include "util/lookup.h"

namespace solvaren::util {

std::string firstText(const Json& j, std::initializer_list<std::string_view> keys) {
  if (!j.is_object()) return {};
  for (auto key : keys) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) continue;
    const auto& s = it->get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return {};
}

}  // namespace solvaren::util
