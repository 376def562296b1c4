// What the processor offers beyond the baseline the program is built for. Each answer is asked
// with CPUID once, when it is first wanted: the compiler's own check (__builtin_cpu_supports)
// links a routine that asks a dozen questions at every start, each a trip to the hypervisor on a
// virtual machine. False on processors other than x86-64.
#pragma once

namespace solvaren::util {

bool cpuHasAvx2();  // AVX2, with the system saving the wide registers on a switch

}  // namespace solvaren::util
