// TranscriptService: the active project's chat transcript in memory, with the page methods
// GetTranscript and AppendTranscript. The chat bridge appends the exchange; a project switch
// saves the list to the project it leaves and loads the one of the project it enters; Shutdown
// saves it. The list is not cut while the program runs; only its file keeps the last entries
// (transcripts.h). A list that did not change since it was loaded or saved is not written again,
// so a project whose folder cannot be written can still be left when nothing was said in it.
// Lock: `mu` guards `entries`, `changes` and `savedChanges`; it is taken after the chat bridge's
// locks and is never held while a file is read or written or anything outside this service is
// called.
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
  // Replaces the whole list with one that is not saved yet (tests).
  void replace(std::vector<TranscriptEntry> list);
  // An empty list with nothing to save: the transcript of a project just made.
  void startEmpty();
  // Saves the list to the active project when it changed since it was loaded or last saved;
  // nothing without an active project. On failure the list stays as it is, still to be saved,
  // and the error names the project: 'the chat of "<name>" could not be saved: <why>'.
  util::Status saveToActive();
  // Makes the project's saved transcript the list; when it cannot be read the list is kept as
  // it is and false is returned (start-up).
  bool restore(const std::string& projectDir);
  // Makes the project's saved transcript the list; a missing or unreadable one leaves it empty
  // (a project switch).
  void switchTo(const std::string& projectDir);

 private:
  AppCore& core;
  std::shared_ptr<ProjectManager> pm;

  // Sets the list as the disk holds it (nothing to save) or as it does not (saved < changes).
  void set(std::vector<TranscriptEntry> list, bool saved);

  std::mutex mu;  // guards entries, changes and savedChanges
  std::vector<TranscriptEntry> entries;
  uint64_t changes = 0;       // counts every change of the list
  uint64_t savedChanges = 0;  // the count the disk holds the list at
};

}  // namespace solvaren::desktop
