// The settings file: the bounded YAML reader and its JSON view, and config.yaml as the program
// loads it (decoding, the salvage of a malformed file's key, the fallbacks). Input: the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/log.h"
#include "util/yaml.h"

using namespace solvaren;

namespace {
std::string gHome;
std::string gPath;

void removeHome() {
  std::error_code ec;
  std::filesystem::remove_all(gHome, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private home and file, so nothing of the user's is read or written; log lines are dropped.
  // The home goes under $TMPDIR when set, and is removed when the run ends normally.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/solvaren-fuzz-config-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  gHome = dir;
  std::atexit(removeHome);
  setenv("HOME", dir.c_str(), 1);
  gPath = dir + "/config.yaml";
  util::setLogSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = util::loadYaml(text)) (void)util::dumpJson(util::yamlToJson(*doc));

  FILE* f = std::fopen(gPath.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (auto cfg = config::Load(gPath)) (void)util::dumpJson(config::toJson(*cfg));
  return 0;
}
