// TranscriptService: the active project's chat transcript in memory, with the page methods
// GetTranscript and AppendTranscript. The chat bridge appends the exchange; a project switch
// saves the list to the project it leaves and loads the one of the project it enters; Shutdown
// saves it. The list is not cut while the program runs; only its file keeps the last entries
// (transcripts.h).
// Lock: `mu` guards `entries` only; it is taken after the chat bridge's locks and is never held
// while a file is read or written or anything outside this service is called.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"
#include "desktop/transcripts.h"

namespace solvaren::desktop {

class ProjectManager;

class TranscriptService : public Service {
 public:
  TranscriptService(AppCore& core, std::shared_ptr<ProjectManager> pm);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // A copy of the list.
  std::vector<TranscriptEntry> GetTranscript();
  // Appends an entry with the role and content as given, stamped now; nothing is saved.
  void AppendTranscript(const std::string& role, const std::string& content);

  // ---- operations of the other services ----
  // Replaces the whole list (tests, and the project switch through switchTo).
  void replace(std::vector<TranscriptEntry> list);
  void clear();
  // Saves the list to the active project (failures ignored); nothing without an active project.
  void saveToActive();
  // Makes the project's saved transcript the list; when it cannot be read the list is kept as
  // it is and false is returned (start-up).
  bool restore(const std::string& projectDir);
  // Makes the project's saved transcript the list; a missing or unreadable one leaves it empty
  // (a project switch).
  void switchTo(const std::string& projectDir);

 private:
  AppCore& core;
  std::shared_ptr<ProjectManager> pm;

  std::mutex mu;  // guards entries only
  std::vector<TranscriptEntry> entries;
};

}  // namespace solvaren::desktop
