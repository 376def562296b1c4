// The simple handlers: plain text and source code, Markdown, and the fallback that takes every
// path nothing else takes. Their files' bytes are handed on unchanged (no character-set work).
#pragma once

#include "files/handler.h"

namespace solvaren::files {

// Extensions of the language table, and a few well-known base names (Makefile, Dockerfile, …).
// A preview shows at most the first kPreviewLimit bytes; an extraction at most kExtractLimit,
// with "File truncated (exceeds 5MB limit)" beside a cut text.
class TextHandler : public FileHandler {
 public:
  bool CanHandle(const std::string& path) const override;
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  // ExtractText: already bounded.
  util::Result<ExtractResult> ExtractTextBounded(const std::string& path) const override;
  std::string Kind() const override { return "text"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
};

// ".md", ".markdown", ".mdown". The preview is cut as a text file's; the extraction is whole up
// to kMaxTextBytes, the bounded one reads at most kExtractLimit bytes.
class MarkdownHandler : public FileHandler {
 public:
  bool CanHandle(const std::string& path) const override;
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  util::Result<ExtractResult> ExtractTextBounded(const std::string& path) const override;
  std::string Kind() const override { return "markdown"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
};

// Every path. The preview is a notice naming the kind, name and size of the file; the
// extraction never fails and only says that the kind has no text.
class FallbackHandler : public FileHandler {
 public:
  bool CanHandle(const std::string&) const override { return true; }
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  std::string Kind() const override { return "unknown"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
};

// A text file's preview with the given format and language: whole up to kPreviewLimit bytes,
// else its first kPreviewLimit bytes and `truncated`.
util::Result<PreviewResult> previewTextFile(const std::string& path, const std::string& format,
                                            const std::string& language);

}  // namespace solvaren::files
