// The office runtime's manifest as the download site sends it, and the installed runtime's state
// file (runtime.json) as the manager reads it at start. Checks: no crash, bounded time and memory.
// Input: the body, which is also the state file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "runtime/fetch.h"
#include "runtime/manager.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)runtime::parseManifest(body);
  static const std::string base = fuzz::freshScratchFolder("runtime");
  fuzz::writeScratchFile(std::string("runtime/") + runtime::kStateFileName, body);
  runtime::RuntimeOptions options;
  options.baseDir = base;
  runtime::RuntimeManager manager(std::move(options));
  (void)util::dumpJson(runtime::toJson(manager.Status()));
  (void)manager.SofficePath();
  return 0;
}
