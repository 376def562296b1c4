// A recognition session that plays a script instead of capturing speech: on Run it publishes
// Listening, SpeechStarted and one PartialTranscript per scripted partial, then waits. Finish
// publishes SpeechEnded and FinalCommitted with the scripted final text; a cancelled context
// publishes Cancelled. A script with `fail` makes the factory fail with that text instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "voice/service.h"

namespace solvaren::fakes {

struct VoiceScript {
  std::vector<std::string> partials;
  std::string final;
  std::string fail;  // non-empty: the factory fails with this text

  // {"partials": [...], "final": "...", "fail": "..."}; missing keys stay empty.
  static VoiceScript FromJson(const util::Json& j);
};

// A factory whose sessions publish on svc's bus (held weakly: the service owns the factory).
voice::SessionFactory ScriptedSessionFactory(const std::shared_ptr<voice::Service>& svc, VoiceScript script);

}  // namespace solvaren::fakes
