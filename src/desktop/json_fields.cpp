/*
 * Each reader assigns out only after its checks have passed, so a failed or skipped read leaves
 * the caller's value untouched.
 */
#include "desktop/json_fields.h"

namespace solvaren::desktop {

util::Status readString(const util::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // The end test comes first because the end iterator must not be dereferenced.
  if (it == j.end() || it->is_null()) return util::ok();
  if (!it->is_string()) return util::failf("cannot decode {}: want string, got {}", key, it->type_name());
  out = it->get<std::string>();
  return util::ok();
}

util::Status readInt(const util::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return util::ok();
  // A value written as 1.0 parses as floating point, so it is refused, not rounded.
  if (!it->is_number_integer()) return util::failf("cannot decode {}: want integer, got {}", key, it->type_name());
  auto v = util::jsonToInt64(*it);  // 2^64 - 1 does not wrap to -1
  if (!v) return util::failf("cannot decode {}: integer out of range", key);
  out = *v;
  return util::ok();
}

util::Status readBool(const util::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return util::ok();
  // No conversion: 0, 1 and the text "true" are refused.
  if (!it->is_boolean()) return util::failf("cannot decode {}: want boolean, got {}", key, it->type_name());
  out = it->get<bool>();
  return util::ok();
}

}  // namespace solvaren::desktop
