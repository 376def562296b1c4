// The zip reader and the office packages read through it (Word, PowerPoint, Excel), as a file
// from a project folder reaches them. Checks: no crash, and bounded time and memory whatever the
// archive claims (the reader's per-entry and per-package bounds). Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/office_text.h"
#include "files/xlsx.h"
#include "files/zip.h"
#include "scratch.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratchFile("in.zip", std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto zip = files::ZipReader::open(path)) {
    (void)zip->read([](const std::string&) { return true; }, [](const std::string&, util::Result<std::string>) {});
    (void)zip->readFirst("[Content_Types].xml");
  }
  (void)files::extractDocxText(path);
  (void)files::extractPptxSlides(path);
  if (auto book = files::parseXlsx(path))
    for (const auto& name : book->sheetOrder()) (void)book->SheetToCSV(name, 1 << 16);
  return 0;
}
