#include "desktop/projects_service.h"

#include "desktop/chat_service.h"
#include "desktop/events.h"
#include "desktop/project_manager.h"
#include "desktop/transcript_service.h"
#include "platform/window/binding.h"
#include "util/log.h"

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

  // The answer in progress belongs to the project being left: it ends and is recorded there,
  // and the chat is saved there, before anything is made. A chat that cannot be saved keeps the
  // user where it is.
  auto hold = chat.beginSwitch();
  if (!hold) return util::fail(hold.error());
  if (auto st = transcript.saveToActive(); !st) return util::fail(st.error());
  auto p = pm->Create(name);
  if (!p) return p;

  // From here on a failure takes the new project back: not listed, its folder gone.
  auto undo = [&](const util::Error& why) -> util::Result<Project> {
    if (auto st = pm->Withdraw(*p); !st)
      util::logf("[desktop] the project {} that could not be made stays behind: {}", p->Path, st.error().message);
    return util::fail(why);
  };
  const std::string left = pm->GetActiveID();
  if (auto st = pm->SetActive(p->ID); !st) return undo(st.error());
  if (auto st = switchEngine(p->Path); !st) {
    pm->ReturnTo(left);
    return undo(st.error());
  }
  // The default files are the engine's to write (without an engine nobody writes them). The
  // project works without them, and has_workspace, read from the disk, tells the page they are
  // missing.
  std::string initAnswer = core.engine ? core.engine->HandleInit({"default"}) : "";
  p->HasWorkspace = hasSolvarenDir(p->Path);
  if (core.engine && !p->HasWorkspace) util::logf("[desktop] {} has no default files: {}", p->Path, initAnswer);
  transcript.startEmpty();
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

  // Nothing moves until the project left has its chat saved and the choice is saved: a failure
  // leaves the user where they were, with the chat in view and the engine's conversation kept.
  auto hold = chat.beginSwitch();
  if (!hold) return util::fail(hold.error());
  if (auto st = transcript.saveToActive(); !st) return st;
  const std::string left = pm->GetActiveID();
  if (auto st = pm->SetActive(id); !st) return st;
  if (auto st = switchEngine(p->Path); !st) {
    pm->ReturnTo(left);
    return st;
  }
  transcript.switchTo(p->Path);
  core.events.emit(kEventProjectSwitched, util::Json{{"id", p->ID}, {"name", p->Name}, {"path", p->Path}});
  return util::ok();
}

util::Status ProjectsService::DeleteProject(const std::string& id) {
  if (!pm) return util::failf("project not found: {}", id);
  if (auto p = pm->Get(id); !p) return util::fail(p.error());

  // Removing the active project leaves it the way a switch does: its running answer is stopped
  // and recorded, and its transcript saved to its folder, before it leaves the list (a chat that
  // cannot be saved keeps it listed). Another project's removal touches neither the answer nor
  // the transcript.
  auto hold = chat.holdSwitches();
  if (!hold) return util::fail(hold.error());
  if (pm->GetActiveID() == id) {
    if (auto st = chat.stopAnswer(*hold); !st) return st;
    if (auto st = transcript.saveToActive(); !st) return st;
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
  if (auto st = switchEngine(active->Path); !st)
    util::logf("[desktop] the engine stays outside the active project {}: {}", active->Path, st.error().message);
  transcript.restore(active->Path);
}

}  // namespace solvaren::desktop
