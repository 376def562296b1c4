#include "desktop/projects_service.h"

#include "desktop/chat_service.h"
#include "desktop/events.h"
#include "desktop/project_manager.h"
#include "desktop/transcript_service.h"
#include "platform/window/binding.h"

namespace solvaren::desktop {

ProjectsService::ProjectsService(AppCore& c, std::shared_ptr<ProjectManager> p, ChatService& ch, TranscriptService& t)
    : core(c), pm(std::move(p)), chat(ch), transcript(t) {}

void ProjectsService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("AddExistingProject", this, &ProjectsService::AddExistingProject));
  methods.push_back(bindMethod("CreateProject", this, &ProjectsService::CreateProject));
  methods.push_back(bindMethod("DeleteProject", this, &ProjectsService::DeleteProject));
  methods.push_back(bindMethod("GetActiveProjectID", this, &ProjectsService::GetActiveProjectID));
  methods.push_back(bindMethod("ListProjects", this, &ProjectsService::ListProjects));
  methods.push_back(bindMethod("SelectProject", this, &ProjectsService::SelectProject));
}

util::Status ProjectsService::switchEngine(const std::string& path) {
  if (!core.engine) return util::ok();
  if (auto st = core.engine->SwitchWorkspace(path); !st) return util::fail(util::wrap("switching workspace", st.error()));
  return util::ok();
}

std::vector<Project> ProjectsService::ListProjects() {
  if (!pm) return {};
  return pm->List();
}

util::Result<Project> ProjectsService::CreateProject(const std::string& name) {
  if (!pm) return util::fail("no project manager");
  auto p = pm->Create(name);
  if (!p) return p;

  // The answer in progress belongs to the project being left: it ends and is recorded there
  // before anything moves.
  auto hold = chat.beginSwitch();
  if (!hold) return util::fail(hold.error());
  transcript.saveToActive();
  if (auto st = switchEngine(p->Path); !st) return util::fail(st.error());
  if (core.engine) {
    (void)core.engine->HandleInit({"default"});
    p->HasWorkspace = true;
  } else {
    // Without an engine nobody writes the project's default files.
    p->HasWorkspace = hasSolvarenDir(p->Path);
  }
  pm->SetActive(p->ID);
  transcript.clear();
  return p;
}

util::Result<Project> ProjectsService::AddExistingProject(const std::string& name, const std::string& path) {
  if (!pm) return util::fail("no project manager");
  return pm->AddExisting(name, path);
}

util::Status ProjectsService::SelectProject(const std::string& id) {
  if (!pm) return util::failf("project not found: {}", id);
  auto p = pm->Get(id);
  if (!p) return util::fail(p.error());

  auto hold = chat.beginSwitch();
  if (!hold) return util::fail(hold.error());
  transcript.saveToActive();
  if (auto st = switchEngine(p->Path); !st) return st;
  pm->SetActive(id);
  transcript.switchTo(p->Path);
  core.events.emit(kEventProjectSwitched, util::Json{{"id", p->ID}, {"name", p->Name}, {"path", p->Path}});
  return util::ok();
}

util::Status ProjectsService::DeleteProject(const std::string& id) {
  if (!pm) return util::failf("project not found: {}", id);
  if (auto p = pm->Get(id); !p) return util::fail(p.error());

  // Removing the active project leaves it the way a switch does: its running answer is stopped
  // and recorded, and its transcript saved to its folder, before it leaves the list. Another
  // project's removal touches neither the answer nor the transcript.
  auto hold = chat.holdSwitches();
  if (!hold) return util::fail(hold.error());
  if (pm->GetActiveID() == id) {
    if (auto st = chat.stopAnswer(*hold); !st) return st;
    transcript.saveToActive();
  }
  return pm->Delete(id);
}

std::string ProjectsService::GetActiveProjectID() {
  if (!pm) return "";
  return pm->GetActiveID();
}

void ProjectsService::restoreActive() {
  if (!pm) return;
  auto active = pm->GetActive();
  if (!active) return;
  if (core.engine) (void)core.engine->SwitchWorkspace(active->Path);
  transcript.restore(active->Path);
}

}  // namespace solvaren::desktop
