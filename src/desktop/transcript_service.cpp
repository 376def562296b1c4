/*
 * Keeps the chat list in memory behind one mutex and moves it to and from the project folder. Two
 * counters decide whether a save is due: a change of the list raises `changes`, while
 * `savedChanges` holds the count the disk matches. Saving works on a copy, so appends can go on
 * during the write.
 */
#include "desktop/transcript_service.h"

#include <algorithm>

#include "desktop/project_manager.h"
#include "platform/window/binding.h"

namespace solvaren::desktop {

TranscriptService::TranscriptService(AppCore& c, std::shared_ptr<ProjectManager> p) : core(c), pm(std::move(p)) {}

void TranscriptService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("AppendTranscript", this, &TranscriptService::AppendTranscript));
  methods.push_back(bindMethod("GetTranscript", this, &TranscriptService::GetTranscript));
}

std::vector<TranscriptEntry> TranscriptService::GetTranscript() {
  std::lock_guard lk(mu);
  return entries;
}

void TranscriptService::AppendTranscript(const std::string& role, const std::string& content) {
  // Built before the lock is taken, so the clock is not called under `mu`.
  TranscriptEntry e{role, content, core.nowSeconds(), std::nullopt};
  std::lock_guard lk(mu);
  entries.push_back(std::move(e));
  ++changes;
}

void TranscriptService::set(std::vector<TranscriptEntry> list, bool saved) {
  std::lock_guard lk(mu);
  entries = std::move(list);
  ++changes;
  if (saved) savedChanges = changes;
}

void TranscriptService::replace(std::vector<TranscriptEntry> list) { set(std::move(list), false); }

void TranscriptService::startEmpty() { set({}, true); }

util::Status TranscriptService::saveToActive() {
  if (!pm) return util::ok();
  auto active = pm->GetActive();
  if (!active) return util::ok();
  std::vector<TranscriptEntry> list;
  uint64_t at = 0;
  {
    std::lock_guard lk(mu);
    if (changes == savedChanges) return util::ok();
    list = entries;
    at = changes;
  }
  if (auto st = SaveTranscript(active->Path, list, *core.clock); !st)
    return util::failf("the chat of \"{}\" could not be saved: {}", active->Name, st.error().message);
  std::lock_guard lk(mu);
  // Entries appended during the write stay unsaved: with a copy taken at 5 and an append making it
  // 6, this stores 5 and the next save sees 6 != 5. The max keeps an older save that ends late
  // from lowering a newer mark, such as one set by a load meanwhile.
  savedChanges = std::max(savedChanges, at);
  return util::ok();
}

bool TranscriptService::restore(const std::string& projectDir) {
  auto loaded = LoadTranscript(projectDir);
  if (!loaded) return false;
  set(std::move(*loaded), true);
  return true;
}

void TranscriptService::switchTo(const std::string& projectDir) {
  // An unreadable file stays as it is: the empty list in its place has nothing to save.
  if (!restore(projectDir)) startEmpty();
}

}  // namespace solvaren::desktop
