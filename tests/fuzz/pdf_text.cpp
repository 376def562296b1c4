// PDF text as a file from a project folder reaches it. Checks: no crash, and each input is read
// within the run's per-input time limit (-timeout, see CMakeLists.txt) and memory bound, however
// much text the document repeats. Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/common.h"
#include "files/pdf.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratchFile("in.pdf", std::string_view(reinterpret_cast<const char*>(data), size));
  if (files::extractPdfText(path).size() > files::kMaxTextBytes) __builtin_trap();
  return 0;
}
