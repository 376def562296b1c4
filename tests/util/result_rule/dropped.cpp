// Each line of use() drops a result; the build of this file must fail on every one of them.
#include "util/error.h"
#include "util/place.h"

namespace solvaren::util {
Status save();
Result<int> count();
}  // namespace solvaren::util

void use() {
  solvaren::util::save();
  solvaren::util::count();
  solvaren::util::removeEntryAt(3, "x");
}
