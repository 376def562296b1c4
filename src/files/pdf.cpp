#include "files/pdf.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "files/common.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

struct PdfText {
  std::string text;
  bool cut = false;
};

void quiet(const std::string&, void*) {}

// The library's own reading of a file by name would open whatever the name points to when it
// reads; it is handed the descriptor of the regular file already opened instead.
util::Result<PdfText> popplerText(const std::string& path) {
  static std::once_flag silenced;
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  PdfText out;
  try {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_file("/proc/self/fd/" + std::to_string(f->fd())));
    if (!doc) return util::fail("pdf: cannot open document");
    if (doc->is_locked()) return util::fail("pdf: document is encrypted");
    int pages = doc->pages();
    for (int i = 0; i < pages && !out.cut; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      auto bytes = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      std::string_view t(bytes.data(), bytes.size());
      if (!out.text.empty() && !out.text.ends_with('\n')) out.text += '\n';
      if (out.text.size() + t.size() > kMaxTextBytes) {
        t = t.substr(0, kMaxTextBytes - out.text.size());
        out.cut = true;
      }
      out.text.append(t);
    }
  } catch (const std::exception& e) {
    return util::fail(fmt::format("pdf: {}", e.what()));
  }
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
