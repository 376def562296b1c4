// ProjectsService: the page methods of the project list. Creating and selecting a project switch
// the engine to its folder and hand the transcript over: the running answer is stopped and
// recorded first (ChatService::beginSwitch), the transcript is saved to the project left, and
// only then does anything move. A transcript or a choice that cannot be saved fails the call
// with the reason and leaves everything as it was: the user stays in the project, its chat in
// memory and in view. Selecting tells the page with "project_switched". Removing the active
// project stops and records its answer and saves its transcript the same way.
// Lock: none of its own. The list and the active id are the ProjectManager's, under its lock;
// a switch or a removal holds the chat bridge's switch lock (see chat_service.h) for its whole
// course.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/project.h"
#include "desktop/service.h"
#include "util/error.h"

namespace solvaren::desktop {

class ChatService;
class ProjectManager;
class TranscriptService;

class ProjectsService : public Service {
 public:
  ProjectsService(AppCore& core, std::shared_ptr<ProjectManager> pm, ChatService& chat, TranscriptService& transcript);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  std::vector<Project> ListProjects();
  // A new project folder, the engine switched to it with its default files, made active with an
  // empty transcript. No "project_switched": the page reloads the list itself. A failure after
  // the folder was made takes the project back (not listed, its folder removed); the project
  // left stays the active one.
  util::Result<Project> CreateProject(const std::string& name);
  // Only adds the folder to the list; the engine and the transcript are not touched.
  util::Result<Project> AddExistingProject(const std::string& name, const std::string& path);
  // "project not found: <id>"; "switching workspace: ...", 'the chat of "<name>" could not be
  // saved: ...' or the store's error when the choice cannot be saved leave the active project
  // as it was.
  util::Status SelectProject(const std::string& id);
  // Removes the project from the list; its folder stays on disk ("project not found: <id>").
  // The active project is left as a switch leaves it: the running answer stopped and recorded,
  // the transcript saved there (or the removal fails with the reason); it stays the active id,
  // which names no listed project then.
  util::Status DeleteProject(const std::string& id);
  std::string GetActiveProjectID();

  // ---- start-up ----
  // The active project restored at start: the engine switched to its folder (a failure is
  // logged; the project is still shown) and its saved transcript loaded.
  void restoreActive();

 private:
  // Switches the engine to the folder; "switching workspace: ..." when it refuses. Nothing to do
  // without an engine.
  util::Status switchEngine(const std::string& path);

  AppCore& core;
  std::shared_ptr<ProjectManager> pm;
  ChatService& chat;
  TranscriptService& transcript;
};

}  // namespace solvaren::desktop
