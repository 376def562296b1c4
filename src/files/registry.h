// The handler registry: picks the handler for a path by asking the handlers in a fixed order
// (Markdown, Word, Excel, PowerPoint, PDF, text), and the fallback when none takes it. Built once
// and only read afterwards; any thread may use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files/handler.h"

namespace solvaren::files {

class Registry {
 public:
  Registry(std::vector<std::unique_ptr<FileHandler>> handlers, std::unique_ptr<FileHandler> fallback)
      : handlers_(std::move(handlers)), fallback_(std::move(fallback)) {}

  // The first handler whose CanHandle answers true, else the fallback; never fails.
  const FileHandler& Resolve(const std::string& path) const;
  // The resolved handler's operation, result and error unchanged.
  util::Result<PreviewResult> Preview(const std::string& path) const;
  util::Result<ExtractResult> ExtractText(const std::string& path) const;
  // The resolved handler's ExtractTextBounded: at most kExtractLimit bytes of text, the cut said.
  util::Result<ExtractResult> ExtractTextBounded(const std::string& path) const;

 private:
  std::vector<std::unique_ptr<FileHandler>> handlers_;
  std::unique_ptr<FileHandler> fallback_;
};

// The registry every caller uses.
std::unique_ptr<Registry> NewRegistry();

}  // namespace solvaren::files
