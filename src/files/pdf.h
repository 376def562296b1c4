// PDF text through poppler, in a reader program of its own (pdf_reader/pdf_reader.h) run within a
// time and memory budget per page and per document. A PDF that cannot be opened, is locked, holds
// only images, or whose text runs past a budget has no text: the preview shows a notice and the
// extraction a soft error; only a file that cannot be examined at all (missing, not a regular
// file) is an error value, and only in Preview.
#pragma once

#include <string>

#include "files/handler.h"

namespace solvaren::files {

// All pages' text in page order, or "" when there is none (any failure counts as none). At most
// kMaxTextBytes are gathered.
std::string extractPdfText(const std::string& path);
// The platform's own extractor: there is none here.
util::Result<std::string> extractPdfTextNative(const std::string& path);

class PDFHandler : public FileHandler {
 public:
  bool CanHandle(const std::string& path) const override;
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  std::string Kind() const override { return "pdf"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
};

}  // namespace solvaren::files
