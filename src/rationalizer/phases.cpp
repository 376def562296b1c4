// Switching the engine's phase: execute carries out work, plan and ask investigate read-only.
// Going back to execute drops the engine's own notes ("[SYSTEM] ..."), which only made sense
// in the phase that wrote them; the first switch to plan makes sure the project snapshot
// exists; every switch rewrites the system message for the new phase.
#include "rationalizer/rationalizer.h"
#include "util/log.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

void Rationalizer::SetPhase(types::Phase p) {
  if (session_.setPhase(p)) {
    if (auto ws = services_.workspace(); ws && ws->Exists()) {
      if (auto snap = ws->EnsureSnapshot(); !snap) util::logf("[snapshot] generation failed: {}", snap.error().message);
      session_.markSnapshotEnsured();
    }
  }
  rebuildSystemPrompt();
}

void Rationalizer::SetPlanMode(bool on) { SetPhase(on ? types::Phase::Plan : types::Phase::Execute); }

}  // namespace solvaren::rationalizer
