// Switching the engine's phase: execute carries out work, plan and ask investigate read-only.
// Going back to execute drops the engine's own notes ("[SYSTEM] ..."), which only made sense
// in the phase that wrote them; the first switch to plan makes sure the project snapshot
// exists; every switch rewrites the system message for the new phase.
#include <algorithm>

#include "rationalizer/rationalizer.h"
#include "util/log.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

void Rationalizer::stripSystemNudges() {
  std::erase_if(messages, [](const types::Message& m) { return m.Role == "user" && m.Content.starts_with("[SYSTEM]"); });
}

void Rationalizer::SetPhase(types::Phase p) {
  bool wantSnapshot = false;
  {
    std::lock_guard lk(mu);
    phase = p;
    if (p == types::Phase::Execute) stripSystemNudges();
    wantSnapshot = p == types::Phase::Plan && !snapshotEnsured;
  }
  if (wantSnapshot) {
    if (auto ws = getWorkspace(); ws && ws->Exists()) {
      if (auto snap = ws->EnsureSnapshot(); !snap) util::logf("[snapshot] generation failed: {}", snap.error().message);
      std::lock_guard lk(mu);
      snapshotEnsured = true;
    }
  }
  rebuildSystemPrompt();
}

void Rationalizer::SetPlanMode(bool on) { SetPhase(on ? types::Phase::Plan : types::Phase::Execute); }

}  // namespace solvaren::rationalizer
