/*
 * Serves the page's canvas calls by looking up the active project's root on each call and passing
 * it, with the fixed folder name kCanvasDir, to the functions of canvases.h. Nothing is remembered
 * between calls, so a project switch takes effect at the next call, while a call already past the
 * lookup finishes in the old project.
 */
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

util::Result<std::string> CanvasService::activeRoot() {
  std::optional<Project> active;
  // Without a manager the optional stays empty, which ends in the same error as having no active
  // project.
  if (pm) active = pm->GetActive();
  if (!active) return util::fail("no active project");
  return active->Path;
}

util::Result<std::optional<std::vector<CanvasSummary>>> CanvasService::ListCanvases() {
  auto root = activeRoot();
  if (!root) return util::fail(root.error());
  return listCanvases(*root, kCanvasDir);
}

util::Result<Canvas> CanvasService::LoadCanvas(const std::string& id) {
  auto root = activeRoot();
  if (!root) return util::fail(root.error());
  return loadCanvas(*root, kCanvasDir, id);
}

util::Status CanvasService::SaveCanvas(const Canvas& canvas) {
  auto root = activeRoot();
  if (!root) return util::fail(root.error());
  auto saved = saveCanvas(*root, kCanvasDir, canvas, *core.clock);
  // The saved canvas, with its id and times filled in, stays here; the page gets only the status.
  if (!saved) return util::fail(saved.error());
  return util::ok();
}

util::Status CanvasService::DeleteCanvas(const std::string& id) {
  auto root = activeRoot();
  if (!root) return util::fail(root.error());
  return deleteCanvas(*root, kCanvasDir, id);
}

}  // namespace solvaren::desktop
