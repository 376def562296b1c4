/*
 * Creates the process's one shared real clock on first use.
 */
#include "util/clock.h"

namespace solvaren::util {

const std::shared_ptr<Clock>& Clock::real() {
  static const std::shared_ptr<Clock> c = std::make_shared<Clock>();
  return c;
}

}  // namespace solvaren::util
