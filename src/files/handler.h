// The document handler interface and the two records the file viewer receives from it.
// A handler turns a file into a preview for the viewer or into plain text for a prompt. Failures
// that still leave something to show travel in the records' `error` field; a file that cannot be
// examined or read is an error value. Handlers hold no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::files {

struct ExtractResult {
  std::string Text;
  // Extra facts; absent (JSON null) unless a handler sets them.
  std::optional<std::map<std::string, std::string>> Metadata;
  // A soft failure beside (or instead of) the text; empty when all went well.
  std::string Error;
};

struct PreviewResult {
  std::string Content;   // text, tab-separated table text, or Base64 of a PDF
  std::string Format;    // "text", "markdown", "table" or "pdf"
  std::string Language;  // syntax name for highlighting; may be empty
  // Sheet names of a workbook in workbook order; absent (JSON null) for anything else.
  std::optional<std::vector<std::string>> Sheets;
  std::string ActiveSheet;
  int Slides = 0;
  bool Truncated = false;
  int64_t FileSize = 0;
  std::string Error;
};

// Every key written, in declaration order.
util::OrderedJson toJson(const ExtractResult& r);
util::OrderedJson toJson(const PreviewResult& r);

class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // Decided from the path alone; the file is not opened.
  virtual bool CanHandle(const std::string& path) const = 0;
  virtual util::Result<ExtractResult> ExtractText(const std::string& path) const = 0;
  // The text as ExtractText gives it, at most kExtractLimit bytes of it (cut where no character
  // is split), with "File truncated (exceeds 5MB limit)" beside a cut text when the handler gave
  // no soft error of its own. A handler whose reading can stop at the bound (plain text,
  // Markdown) reads no more of the file than that; the others are held by their readers' own
  // bounds while they extract.
  virtual util::Result<ExtractResult> ExtractTextBounded(const std::string& path) const;
  virtual std::string Kind() const = 0;
  virtual util::Result<PreviewResult> Preview(const std::string& path) const = 0;
};

}  // namespace solvaren::files
