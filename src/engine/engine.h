// The engine for the program's entry: one function that opens a wired engine for a
// configuration and an observer. Nothing of the engine's insides shows here.
#pragma once

#include <memory>

#include "agent/engine.h"
#include "agent/observer.h"
#include "config/config.h"
#include "util/error.h"

namespace solvaren::engine {

// Builds the engine over cfg (shared with the caller; the engine writes its llm.model), wires
// its collaborators (model client, memory, smart context, tools, the working folder's
// workspace) and attaches the observer, which from then on hears every event and answers every
// approval. No firewall of the front end's is attached: every tool call is judged by the
// firewall's built-in deny and credential rules all the same, as the console's calls are (a
// credential read or a fetch from the web asks below high autonomy). A wiring failure is returned as the wiring reports it ("creating LLM client: ...",
// "creating memory system: ..."), and no engine is left behind.
util::Result<std::shared_ptr<agent::Engine>> Open(std::shared_ptr<config::Config> cfg,
                                                  std::shared_ptr<agent::Observer> observer);

}  // namespace solvaren::engine
