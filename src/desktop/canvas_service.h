// CanvasService: the page methods of the canvases (canvases.h) of the active project. Each finds
// the canvas folder of the active project first, or fails with "no active project".
// Lock: none; it keeps no state, and each call touches one file (or reads the folder).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/canvases.h"
#include "desktop/service.h"
#include "util/error.h"

namespace solvaren::desktop {

class ProjectManager;

class CanvasService : public Service {
 public:
  CanvasService(AppCore& core, std::shared_ptr<ProjectManager> pm);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // No canvas folder yet: no list (null for the page) and no error.
  util::Result<std::optional<std::vector<CanvasSummary>>> ListCanvases();
  util::Result<Canvas> LoadCanvas(const std::string& id);
  util::Status SaveCanvas(const Canvas& canvas);
  util::Status DeleteCanvas(const std::string& id);

 private:
  // The canvas folder of the active project, or "no active project".
  // The active project's folder; the canvases live in its "generated-canvas", reached beneath it.
  util::Result<std::string> activeRoot();

  AppCore& core;
  std::shared_ptr<ProjectManager> pm;
};

}  // namespace solvaren::desktop
