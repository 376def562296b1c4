#include "files/pdf.h"

#include <mutex>

#include <fmt/format.h>

#include "files/common.h"
#include "files/pdf_reader/pdf_reader.h"
#include "util/shared_library.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

struct PdfText {
  std::string text;
  bool cut = false;
};

constexpr const char* kReaderModule = "libsolvaren_pdf_reader.so";

// The module beside the program, else where the build put it.
util::Result<pdf_reader::TextFn> loadReader() {
  static std::once_flag once;
  static pdf_reader::TextFn entry = nullptr;
  static std::string why;
  std::call_once(once, [] {
    void* lib = util::openBuiltLibrary(kReaderModule, SOLVAREN_PDF_READER_MODULE, why);
    if (!lib) return;
    util::bindSymbol(lib, kReaderModule, pdf_reader::kEntryName, entry, why);
  });
  if (!entry) return util::fail("cannot load the PDF reader: " + why);
  return entry;
}

util::Result<PdfText> popplerText(const std::string& path) {
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  auto read = loadReader();
  if (!read) return util::fail("pdf: " + read.error().message);
  PdfText out;
  std::string error;
  if (!(*read)(f->fd(), kMaxTextBytes, &out.text, &out.cut, &error)) return util::fail("pdf: " + error);
  return out;
}

PdfText pdfText(const std::string& path) {
  if (auto t = popplerText(path); t && !util::trimSpace(t->text).empty()) return std::move(*t);
  if (auto t = extractPdfTextNative(path); t && !util::trimSpace(*t).empty()) return PdfText{std::move(*t), false};
  return {};
}

constexpr std::string_view kNoText = "Could not extract text from this PDF (it may be image-based or encrypted)";

}  // namespace

util::Result<std::string> extractPdfTextNative(const std::string&) {
  return util::fail("no native PDF extractor on this platform");
}

std::string extractPdfText(const std::string& path) { return pdfText(path).text; }

bool PDFHandler::CanHandle(const std::string& path) const { return extMatch(path, {".pdf"}); }

util::Result<PreviewResult> PDFHandler::Preview(const std::string& path) const {
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  r.Language = "text";
  PdfText t = pdfText(path);
  if (util::trimSpace(t.text).empty()) {
    r.Content = fmt::format("PDF Document\n\nFile: {}\nSize: {}\n\n{}.", fileBase(path), formatSize(r.FileSize), kNoText);
    return r;
  }
  r.Content = std::move(t.text);
  if (r.Content.size() > kPreviewLimit) {
    r.Content.resize(kPreviewLimit);
    r.Truncated = true;
  }
  return r;
}

util::Result<ExtractResult> PDFHandler::ExtractText(const std::string& path) const {
  PdfText t = pdfText(path);
  ExtractResult r;
  if (util::trimSpace(t.text).empty()) {
    r.Error = std::string(kNoText);
    return r;
  }
  r.Text = std::move(t.text);
  if (t.cut) r.Error = std::string(kTextCutError);
  return r;
}

}  // namespace solvaren::files
