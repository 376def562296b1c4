// A canvas file of a project's generated-canvas folder (a cloned project can carry any), read
// as a stored file (lenient, its list entry too) and as the page's argument (strict). Checks: no
// crash, bounded time and memory, and what the lenient reading keeps reads back strictly.
// Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/canvases.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string dir = fuzz::freshScratchFolder("canvases");
  fuzz::writeScratchFile("canvases/c1.json", text);
  (void)desktop::loadCanvas(dir, "c1");
  (void)desktop::listCanvases(dir);
  auto json = util::parseJson(text);
  if (!json) return 0;
  desktop::Canvas arg;
  (void)desktop::decodeArg(*json, arg);
  std::vector<std::string> skipped;
  auto canvas = desktop::canvasFromJson(*json, &skipped);
  if (!canvas) return 0;
  auto back = util::parseJson(util::dumpJson(desktop::toJson(*canvas)));
  if (!back || !desktop::canvasFromJson(*back)) __builtin_trap();
  return 0;
}
