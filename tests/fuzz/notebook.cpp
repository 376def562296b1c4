// A Jupyter notebook as the notebook tools read it, and the text they show of it. Checks: no
// crash, and what the writer makes of a notebook reads back to the same file form. Input: the
// .ipynb file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scratch.h"
#include "tools/notebook/notebook.h"

using namespace solvaren;
namespace nb = solvaren::tools::notebook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratchFile("in.ipynb", std::string_view(reinterpret_cast<const char*>(data), size));
  auto book = nb::readNotebook(path);
  if (!book) return 0;
  (void)nb::formatNotebook(path, *book);
  (void)nb::kernelDisplayName(*book);
  for (const auto& cell : book->Cells) (void)nb::extractCellOutput(64, cell);
  if (nb::requiresCellIds(*book)) (void)nb::freshCellId(*book);
  const std::string written = nb::encodeNotebook(*book);
  const std::string again = fuzz::writeScratchFile("again.ipynb", written);
  auto reread = nb::readNotebook(again);
  if (!reread || nb::encodeNotebook(*reread) != written) __builtin_trap();
  return 0;
}
