// The engine's own request for a skill the gateway runs (a strategy framework, a presentation
// catalogue): one POST of the skill object to the gateway's /v1/chat, outside the model client,
// whose answer goes back to the model as the call's result. Which skill names exist is the
// gateway's matter; any name is passed on.
//
// The request carries only Content-Type and X-API-Key (no client version, no Accept). The key
// never travels in clear: an http:// endpoint of another host than this machine is sent as
// https://; otherwise the endpoint is used as written, followed directly by "/v1/chat".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tools/tool_spec.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::agent {
class EventBus;
}

namespace solvaren::rationalizer {

// The whole exchange's limit, the longest answer handed to the model (bytes), and the longest
// body read at all: a longer 200 answer fails ("CoreSkill <skill> answer is longer than the
// 1048576 bytes an answer may have"), another status quotes the body cut there.
inline constexpr util::Duration kCoreSkillTimeout = std::chrono::seconds(60);
inline constexpr size_t kCoreSkillAnswerLimit = 8000;
inline constexpr size_t kCoreSkillBodyLimit = 1u << 20;

struct CoreSkillTarget {
  std::string endpoint;  // cloud.endpoint
  std::string apiKey;    // cloud.api_key
  std::string model;     // llm.model
  util::Duration timeout = kCoreSkillTimeout;
};

// The request body, keys sorted: {"messages":[{"content":"skill","role":"user"}],"model":…,
// "skill":{"framework"?,"name","prompt"?}}; prompt and framework only when given.
std::string coreSkillBody(const std::string& model, const std::string& skill, const std::string& prompt,
                          const std::string& framework);

// The answer text as the model sees it: at most kCoreSkillAnswerLimit bytes, never cut inside a
// character, followed by "\n... [truncated]" when cut.
std::string capCoreSkillAnswer(std::string_view body);

// Runs one mapped CoreSkill call (skill, prompt and framework already read from its
// parameters) under ctx narrowed to target.timeout. Emits ("thinking", "running", "core-skill",
// skill) before anything is checked and ("done", "success", "core-skill", skill) on status 200;
// answers "[CoreSkill <skill> result]\n<answer>". Errors: no endpoint or key, a request that
// cannot be made, a failed exchange (a 200 answer whose body breaks off included), a 200 answer
// longer than kCoreSkillBodyLimit, another status with the body (cut at kCoreSkillBodyLimit).
util::Result<std::string> runCoreSkill(const util::Context& ctx, agent::EventBus& events,
                                       const tools::MappedCall& call, const CoreSkillTarget& target);

}  // namespace solvaren::rationalizer
