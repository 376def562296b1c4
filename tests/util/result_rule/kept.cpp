// The same calls, each acted on or dropped with its reason: this file builds.
#include "util/error.h"
#include "util/place.h"

namespace solvaren::util {
Status save();
Result<int> count();
}  // namespace solvaren::util

int use() {
  if (!solvaren::util::save()) return 1;
  solvaren::util::ignoreResult(solvaren::util::removeEntryAt(3, "x"), "a leftover is swept later");
  return solvaren::util::count().value_or(0);
}
