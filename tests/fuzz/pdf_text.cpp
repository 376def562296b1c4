// The PDF reader's parsing of a file from a project folder, in this process through the reader's
// own entry (the program solvaren-pdf-text runs the same within its budgets). Checks: no crash
// (a crash in poppler's parsing is this target's crash), each input read within the run's
// per-input time limit (-timeout, see CMakeLists.txt), however much text the document repeats,
// and never more text than asked for. Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/pdf_reader/pdf_reader.h"
#include "files/pdf_reader/read_text.h"
#include "scratch.h"

using namespace solvaren;

namespace {

constexpr unsigned long long kMaxBytes = 1 << 20;

class Counted final : public files::pdf_reader::Output {
 public:
  bool write(std::string_view t) override {
    bytes += t.size();
    return true;
  }
  void failed(std::string_view) override {}
  unsigned long long bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratchFile("in.pdf", std::string_view(reinterpret_cast<const char*>(data), size));
  Counted out;
  const int status = files::pdf_reader::readText(path.c_str(), kMaxBytes, out);
  if (status != files::pdf_reader::kExitDone && status != files::pdf_reader::kExitCut && status != 1) __builtin_trap();
  if (out.bytes > kMaxBytes) __builtin_trap();
  return 0;
}
