// The project and transcript bindings of App: the project list, creating and selecting a
// project (engine switch and transcript hand-over), and the in-memory transcript.
#include <chrono>

#include "desktop/app.h"
#include "desktop/events.h"
#include "desktop/project_manager.h"
#include "desktop/transcripts.h"
#include "util/files.h"

namespace solvaren::desktop {

namespace {

// Whole Unix seconds, the fraction dropped.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Writes the chat in memory to whichever project the manager calls active at this moment, so a
// switch must call it before SetActive. With no active project nothing is written.
void App::saveTranscriptToActive() {
  if (!pm) return;
  auto active = pm->GetActive();
  if (!active) return;
  std::vector<TranscriptEntry> copy;
  {
    // Copied under the lock and written after it is released, so a slow disk does not block
    // GetTranscript or AppendTranscript.
    std::lock_guard lk(mu);
    copy = transcript;
  }
  (void)SaveTranscript(active->Path, copy);
}

std::vector<TranscriptEntry> App::GetTranscript() {
  std::lock_guard lk(mu);
  return transcript;
}

void App::AppendTranscript(const std::string& role, const std::string& content) {
  std::lock_guard lk(mu);
  transcript.push_back({role, content, nowSeconds(), std::nullopt});
}

std::vector<Project> App::ListProjects() {
  if (!pm) return {};
  return pm->List();
}

util::Result<Project> App::CreateProject(const std::string& name) {
  if (!pm) return util::fail("no project manager");
  auto p = pm->Create(name);
  if (!p) return p;

  // Held until the method returns, so two switches cannot interleave. The transcript has its own
  // lock, mu, taken only for short moments, so it can still be read while a switch runs.
  std::lock_guard sw(switchMu);
  auto running = beginSwitch();
  if (!running) return util::fail(running.error());
  // The answer in progress belongs to the project being left: it ends and is recorded there
  // before anything moves.
  if (auto st = stopStreamAndWait(); !st) return util::fail(st.error());
  // Has to come before SetActive below: after it, the old project's chat would be written into the
  // new project's folder.
  saveTranscriptToActive();
  if (engine) {
    if (auto st = engine->SwitchWorkspace(p->Path); !st) return util::fail(util::wrap("switching workspace", st.error()));
    (void)engine->HandleInit({"default"});
    p->HasWorkspace = true;
  } else {
    // Without an engine nobody writes the project's default files.
    p->HasWorkspace = hasSolvarenDir(p->Path);
  }
  pm->SetActive(p->ID);
  {
    // The old chat was handed to the save above, and the new project starts with an empty one.
    std::lock_guard lk(mu);
    transcript.clear();
  }
  return p;
}

util::Result<Project> App::AddExistingProject(const std::string& name, const std::string& path) {
  if (!pm) return util::fail("no project manager");
  return pm->AddExisting(name, path);
}

util::Status App::SelectProject(const std::string& id) {
  if (!pm) return util::failf("project not found: {}", id);
  // A copy of the record, which serves for the path and the event below. An unknown id ends here,
  // before the running answer is stopped.
  auto p = pm->Get(id);
  if (!p) return util::fail(p.error());

  std::lock_guard sw(switchMu);
  auto running = beginSwitch();
  if (!running) return util::fail(running.error());
  if (auto st = stopStreamAndWait(); !st) return st;
  // As in CreateProject, this relies on the project being left still being the active one.
  saveTranscriptToActive();
  if (engine) {
    // Comes before the active id and the transcript change, so when the engine refuses, both still
    // belong to the project being left.
    if (auto st = engine->SwitchWorkspace(p->Path); !st) return util::fail(util::wrap("switching workspace", st.error()));
  }
  pm->SetActive(id);
  // Read from disk without holding mu; the lock is taken only to put the result in place.
  auto loaded = LoadTranscript(p->Path);
  {
    std::lock_guard lk(mu);
    // When nothing could be loaded the transcript is emptied, since the chat in memory still
    // belongs to the project just left.
    if (loaded) transcript = std::move(*loaded);
    else transcript.clear();
  }
  // Sent last and with mu released, so a page that answers by asking for the transcript gets the
  // new project's.
  emit(kEventProjectSwitched, util::Json{{"id", p->ID}, {"name", p->Name}, {"path", p->Path}});
  return util::ok();
}

util::Status App::DeleteProject(const std::string& id) {
  if (!pm) return util::failf("project not found: {}", id);
  return pm->Delete(id);
}

std::string App::GetActiveProjectID() {
  if (!pm) return "";
  // The id alone does not prove that the project is still listed, as removing a project does not
  // reset it.
  return pm->GetActiveID();
}

// ---- canvases of the active project ----

util::Result<std::string> App::activeCanvasDir() {
  // Looked up anew on each call, so the canvas methods below follow a project switch without being
  // told. A missing manager and an active id without a listed project give the same error.
  std::optional<Project> active;
  if (pm) active = pm->GetActive();
  if (!active) return util::fail("no active project");
  return util::joinPath(active->Path, kCanvasDir);
}

util::Result<std::optional<std::vector<CanvasSummary>>> App::ListCanvases() {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  return listCanvases(*dir);
}

util::Result<Canvas> App::LoadCanvas(const std::string& id) {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  return loadCanvas(*dir, id);
}

util::Status App::SaveCanvas(const Canvas& canvas) {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  // A successful save returns a value that is not passed on; the caller learns only whether it
  // worked.
  auto saved = saveCanvas(*dir, canvas);
  if (!saved) return util::fail(saved.error());
  return util::ok();
}

util::Status App::DeleteCanvas(const std::string& id) {
  auto dir = activeCanvasDir();
  if (!dir) return util::fail(dir.error());
  return deleteCanvas(*dir, id);
}

}  // namespace solvaren::desktop
