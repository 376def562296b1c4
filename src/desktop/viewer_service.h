// ViewerService: the page methods of the file viewer over the window's one handler registry
// (files/registry.h, built once and only read): a file's preview, its raw bytes in Base64, one
// sheet of a workbook, its plain text, the kind of handler that takes it, and its text made
// ready for a prompt. Paths are the page's, resolved inside the active project
// (project_paths.h); the handlers open regular files only and never block on anything else.
// Lock: none; it keeps no state besides the shared read-only registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/project_paths.h"
#include "desktop/service.h"
#include "files/handler.h"
#include "files/registry.h"
#include "preview/preview.h"
#include "util/error.h"

namespace solvaren::desktop {

class ProjectManager;

// PreviewFileRaw refuses a file larger than this.
inline constexpr int64_t kRawPreviewLimit = 52'428'800;
// AddFileToContext cuts its text to this many bytes and marks the cut.
inline constexpr size_t kContextTextLimit = 102'400;

// A file's bytes for the page's own viewers (PreviewFileRaw, ReadImageBase64): a file larger
// than kRawPreviewLimit is refused by its size before anything is read, "file too large for
// preview (<n> bytes)"; one that grows past the limit while it is read is refused the same way.
util::Result<std::string> readForViewer(const std::string& fullPath);

// The window's handler registry, built on first use.
const files::Registry& windowRegistry();

class ViewerService : public Service {
 public:
  // previewM: the preview chain; without one the registry previews every file.
  ViewerService(AppCore& core, std::shared_ptr<ProjectManager> pm,
                std::shared_ptr<preview::PreviewManager> previewM = nullptr);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // The preview chain's preview of the file (the registry's without a chain).
  util::Result<files::PreviewResult> PreviewFile(const std::string& path);
  // The file's bytes in Base64 (standard alphabet, padded); "file too large for preview (<n>
  // bytes)" past kRawPreviewLimit.
  util::Result<std::string> PreviewFileRaw(const std::string& path);
  // A workbook's sheet (an unknown name shows the first); any other file as PreviewFile shows it.
  util::Result<files::PreviewResult> PreviewFileSheet(const std::string& path, const std::string& sheet);
  // The registry's bounded extraction: at most 5 MiB of text, "File truncated (exceeds 5MB
  // limit)" beside a cut one, so a huge file answers at once with what the page can hold.
  util::Result<files::ExtractResult> ExtractFileText(const std::string& path);
  // "markdown", "docx", "xlsx", "pptx", "pdf", "text", or "unknown" (also for a path that
  // cannot be resolved).
  std::string GetFileHandlerKind(const std::string& path);
  // "[File: <path>]\n<text>" of the bounded extraction, cut to kContextTextLimit bytes followed by
  // "\n... (truncated)".
  // A soft error with no text at all is the error value; beside a text it is dropped.
  util::Result<std::string> AddFileToContext(const std::string& path);

 private:
  AppCore& core;
  ProjectPaths paths;
  const files::Registry& registry;
  std::shared_ptr<preview::PreviewManager> previewM;
};

}  // namespace solvaren::desktop
