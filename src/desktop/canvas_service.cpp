#include "desktop/canvas_service.h"

#include "desktop/project_manager.h"
#include "platform/window/binding.h"
#include "util/files.h"

namespace solvaren::desktop {

CanvasService::CanvasService(AppCore& c, std::shared_ptr<ProjectManager> p) : core(c), pm(std::move(p)) {}

void CanvasService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("DeleteCanvas", this, &CanvasService::DeleteCanvas));
  methods.push_back(bindMethod("ListCanvases", this, &CanvasService::ListCanvases));
  methods.push_back(bindMethod("LoadCanvas", this, &CanvasService::LoadCanvas));
  methods.push_back(bindMethod("SaveCanvas", this, &CanvasService::SaveCanvas));
}

util::Result<std::string> CanvasService::activeCanvasDir() {
  std::optional<Project> active;
  if (pm) active = pm->GetActive();
  if (!active) return util::fail("no active project");
  return util::joinPath(active->Path, kCanvasDir);
}

util::Result<std::optional<std::vector<CanvasSummary>>> CanvasService::ListCanvases() {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  return listCanvases(*dir);
}

util::Result<Canvas> CanvasService::LoadCanvas(const std::string& id) {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  return loadCanvas(*dir, id);
}

util::Status CanvasService::SaveCanvas(const Canvas& canvas) {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  auto saved = saveCanvas(*dir, canvas, *core.clock);
  if (!saved) return util::fail(saved.error());
  return util::ok();
}

util::Status CanvasService::DeleteCanvas(const std::string& id) {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  return deleteCanvas(*dir, id);
}

}  // namespace solvaren::desktop
