// Two small lookups many packages share: whether a name is one of a list, and the first
// non-empty text among a JSON object's keys. Neither throws; anything missing reads as "no".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json.h"

namespace solvaren::util {

// Whether s equals one of names exactly (a braced list or any range of texts).
template <class Names = std::initializer_list<std::string_view>>
bool oneOf(std::string_view s, const Names& names) {
  for (std::string_view n : names)
    if (n == s) return true;
  return false;
}

// The value of the first of keys that holds a non-empty text; "" when none does or j is not an
// object. A key holding anything but a text is passed over.
std::string firstText(const Json& j, std::initializer_list<std::string_view> keys);

}  // namespace solvaren::util
