/*
 * Chooses a handler by path and passes each operation on to it. NewRegistry fixes the order in
 * which handlers are asked, and the first to accept wins.
 */
#include "files/registry.h"

#include "files/office_text.h"
#include "files/pdf.h"
#include "files/text_handlers.h"
#include "files/xlsx.h"

namespace solvaren::files {

// The reference points into the registry and is valid only as long as the registry lives.
const FileHandler& Registry::Resolve(const std::string& path) const {
  for (const auto& h : handlers_) {
    if (h->CanHandle(path)) return *h;
  }
  // The fallback is never asked CanHandle, and it must not be null.
  return *fallback_;
}

util::Result<PreviewResult> Registry::Preview(const std::string& path) const { return Resolve(path).Preview(path); }

util::Result<ExtractResult> Registry::ExtractText(const std::string& path) const {
  return Resolve(path).ExtractText(path);
}

util::Result<ExtractResult> Registry::ExtractTextBounded(const std::string& path) const {
  return Resolve(path).ExtractTextBounded(path);
}

std::unique_ptr<Registry> NewRegistry() {
  std::vector<std::unique_ptr<FileHandler>> handlers;
  // Markdown stands before text, so a path that both would accept goes to Markdown.
  handlers.push_back(std::make_unique<MarkdownHandler>());
  handlers.push_back(std::make_unique<DocxHandler>());
  handlers.push_back(std::make_unique<XlsxHandler>());
  handlers.push_back(std::make_unique<PptxHandler>());
  handlers.push_back(std::make_unique<PDFHandler>());
  handlers.push_back(std::make_unique<TextHandler>());
  return std::make_unique<Registry>(std::move(handlers), std::make_unique<FallbackHandler>());
}

}  // namespace solvaren::files
