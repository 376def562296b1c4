// The engine's session_state.json (the user's choices kept across runs), as a project folder can
// carry it. Checks: no crash, bounded time and memory, and a state read back from what it writes
// is the same state. Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rationalizer/session_state.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = rationalizer::sessionStateFromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  const std::string written = util::dumpJson(rationalizer::toJson(*state));
  auto again = rationalizer::sessionStateFromJson(written);
  if (!again || util::dumpJson(rationalizer::toJson(*again)) != written) __builtin_trap();
  return 0;
}
