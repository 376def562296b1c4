/*
 * Sends one skill call to the gateway and turns the reply into a result text or an error. The
 * arguments become a JSON body, the address is checked before anything is sent, and one deadline
 * covers both opening the exchange and reading the body. The body is gathered piece by piece up to
 * a bound, then judged: status first, then length, then a broken read. Only an answer that passes
 * all three is shortened for the model and reported as done.
 */
#include "rationalizer/runner/core_skill.h"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/json.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

namespace {

constexpr std::string_view kSkillPath = "/v1/chat";

// A missing key reads as empty text, which coreSkillBody takes as not given for prompt and
// framework.
std::string argText(const util::Json& args, const char* key) { return util::jsonStringOr(args, key, ""); }

}  // namespace

std::string coreSkillBody(const std::string& model, const std::string& skill, const std::string& prompt,
                          const std::string& framework) {
  util::Json skillObj = {{"name", skill}};
  if (!prompt.empty()) skillObj["prompt"] = prompt;
  if (!framework.empty()) skillObj["framework"] = framework;
  // util::Json keeps its keys sorted, which is the order the gateway is sent.
  util::Json body = {
      {"messages", util::Json::array({{{"content", "skill"}, {"role", "user"}}})},
      {"model", model},
      {"skill", std::move(skillObj)},
  };
  return util::dumpJsonHtmlSafe(body);
}

// The marker comes on top of the limit: a 9000-byte answer becomes at most 8000 bytes plus the 16
// of the marker.
std::string capCoreSkillAnswer(std::string_view body) {
  if (body.size() <= kCoreSkillAnswerLimit) return std::string(body);
  return std::string(util::cutBytes(body, kCoreSkillAnswerLimit)) + "\n... [truncated]";
}

util::Result<std::string> runCoreSkill(const util::Context& ctx, agent::EventBus& events,
                                       const tools::MappedCall& call, const CoreSkillTarget& target) {
  const std::string skill = argText(call.args, "skill");
  const std::string prompt = argText(call.args, "prompt");
  const std::string framework = argText(call.args, "framework");
  events.Emit(call.eventType, "running", call.eventMessage, call.eventDetail);

  if (target.apiKey.empty() || target.endpoint.empty())
    return util::fail("CoreSkill requires cloud configuration (API key + endpoint)");

  util::HttpRequest req;
  req.method = "POST";
  req.url = util::secureEndpoint(target.endpoint) + std::string(kSkillPath);
  // Accept with no value: the HTTP client adds none of its own.
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", target.apiKey}, {"Accept", ""}};
  req.body = coreSkillBody(target.model, skill, prompt, framework);
  if (auto u = util::parseUrl(req.url); !u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return util::fail(util::wrap("CoreSkill request", util::Error("invalid address " + util::quote(req.url))));

  auto [callCtx, release] = util::Context::withTimeout(ctx, target.timeout);
  // Runs the release on every way out below, the early error returns included; without it each
  // return would have to do so itself.
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } releaseOnReturn{release};

  auto opened = util::httpOpen(callCtx, req);
  if (!opened) return util::fail(util::wrap("CoreSkill call failed", opened.error()));
  auto& resp = **opened;

  // The whole body up to the bound; a failure while reading keeps what was read. Nothing past
  // the bound is read.
  std::string body;
  std::optional<util::Error> readError;
  bool cut = false;
  for (;;) {
    auto piece = resp.read(callCtx);
    if (!piece) {
      readError = piece.error();
      break;
    }
    if (!*piece) break;
    // A body of exactly the bound passes. With 1048570 bytes held and a piece of 10, the first 6
    // are added and the body is marked as cut.
    if (body.size() + (*piece)->size() > kCoreSkillBodyLimit) {
      body.append(**piece, 0, kCoreSkillBodyLimit - body.size());
      cut = true;
      break;
    }
    body += **piece;
  }
  resp.close();

  // Comes before the two checks below so that an error status is quoted with whatever was read,
  // even if reading broke off.
  if (resp.status() != 200) {
    if (cut) body = std::string(util::cutBytes(body, kCoreSkillBodyLimit)) + "\n... [truncated]";
    return util::failf("CoreSkill {} returned {}: {}", skill, resp.status(), body);
  }
  if (cut)
    return util::failf("CoreSkill {} answer is longer than the {} bytes an answer may have", skill, kCoreSkillBodyLimit);
  // Half an answer is not the skill's output.
  if (readError) return util::fail(util::wrap("CoreSkill call failed", *readError));
  events.Emit("done", "success", "core-skill", skill);
  return fmt::format("[CoreSkill {} result]\n{}", skill, capCoreSkillAnswer(body));
}

}  // namespace solvaren::rationalizer
