/*
 * Decides whether AVX2 can be used from CPUID and XCR0 values read once and cached in a
 * function-local static.
 */
#include "util/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace solvaren::util {

#if defined(__x86_64__)
namespace {

struct Leaves {
  unsigned ecx1 = 0;  // leaf 1
  unsigned ebx7 = 0;  // leaf 7, subleaf 0
  unsigned xcr0 = 0;  // the register states the system saves (0 without OSXSAVE)
};

const Leaves& leaves() {
  static const Leaves l = [] {
    Leaves r;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return r;
    r.ecx1 = c;
    if (c & bit_OSXSAVE) {
      unsigned hi = 0;
      // XGETBV is an invalid instruction unless OSXSAVE is set, hence the test around it.
      __asm__("xgetbv" : "=a"(r.xcr0), "=d"(hi) : "c"(0));
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) r.ebx7 = b;
    return r;
  }();
  return l;
}

}  // namespace

bool cpuHasAvx2() {
  const Leaves& l = leaves();
  // Mask 6 covers the SSE and AVX states: an xcr0 of 2 fails, 7 passes.
  return (l.ecx1 & bit_AVX) && (l.xcr0 & 6) == 6 && (l.ebx7 & bit_AVX2);
}

#else
bool cpuHasAvx2() { return false; }
#endif

}  // namespace solvaren::util
