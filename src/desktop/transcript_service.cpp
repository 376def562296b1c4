#include "desktop/transcript_service.h"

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
  TranscriptEntry e{role, content, core.nowSeconds(), std::nullopt};
  std::lock_guard lk(mu);
  entries.push_back(std::move(e));
}

void TranscriptService::replace(std::vector<TranscriptEntry> list) {
  std::lock_guard lk(mu);
  entries = std::move(list);
}

void TranscriptService::clear() { replace({}); }

void TranscriptService::saveToActive() {
  if (!pm) return;
  auto active = pm->GetActive();
  if (!active) return;
  (void)SaveTranscript(active->Path, GetTranscript(), *core.clock);
}

bool TranscriptService::restore(const std::string& projectDir) {
  auto loaded = LoadTranscript(projectDir);
  if (!loaded) return false;
  replace(std::move(*loaded));
  return true;
}

void TranscriptService::switchTo(const std::string& projectDir) {
  if (!restore(projectDir)) clear();
}

}  // namespace solvaren::desktop
