// probe iterate: one plan-phase message and then the plan debate, against a gateway, with the
// real model clients.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/observer.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "probe/event_lines.h"
#include "probe/probe.h"
#include "util/json.h"

namespace solvaren::probe {
namespace {

// Plays one plan-phase turn and then a debate with a second model on the same engine. The gateway
// address and keys are written into the loaded configuration before the engine is opened with it.
// The text of the first turn is read to its end before the debate is asked for, and the events
// gathered by the observer are printed last.
constexpr const char* kIterateUsage = "iterate --gateway URL [--model M] SECOND_MODEL MESSAGE";

void printChunks(const agent::TextStream& ch) {
  // recv waits for the next piece and gives nothing once the channel is closed and empty, so
  // returning from here means the text is complete.
  while (auto chunk = ch->recv()) {
    std::printf("CHUNK %s\n", util::jsonQuote(*chunk).c_str());
    std::fflush(stdout);
  }
}

}  // namespace

PROBE_COMMAND(iterate, kIterateUsage) {
  std::string gateway, model;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--gateway" || a == "--model") {
      if (i + 1 >= args.size()) return usage(kIterateUsage);
      (a == "--gateway" ? gateway : model) = args[++i];
    } else if (a.starts_with("--")) {
      return usage(kIterateUsage);
    } else {
      rest.push_back(a);
    }
  }
  if (gateway.empty() || rest.size() != 2 || rest[0].empty() || rest[1].empty()) return usage(kIterateUsage);
  const std::string& secondModel = rest[0];
  const std::string& message = rest[1];

  auto loaded = config::Load("");
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  if (!model.empty()) cfg->LLM.Model = model;
  // This must come before the next line, which copies the key: with both empty, both become K,
  // while a configured key is kept.
  if (cfg->Cloud.APIKey.empty()) cfg->Cloud.APIKey = "K";
  if (cfg->LLM.CloudAPIKey.empty()) cfg->LLM.CloudAPIKey = cfg->Cloud.APIKey;
  // Both addresses are overwritten, so the option wins over whatever the configuration holds.
  cfg->Cloud.Endpoint = gateway;
  cfg->LLM.CloudEndpoint = gateway;

  auto obs = std::make_shared<EventLines>(false);
  auto opened = engine::Open(cfg, obs);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  auto engine = engine::UnwrapRationalizer(*opened);
  engine->session().setPhase(types::Phase::Plan);  // a snapshot due is the run's own to make

  const util::Context ctx = util::Context::background();
  auto planned = engine->StreamWithTools(ctx, message);
  if (!planned) {
    std::fprintf(stderr, "%s\n", planned.error().message.c_str());
    return 1;
  }
  printChunks(*planned);
  std::printf("STOP %s\n", engine->LastStopReason().c_str());

  auto debate = engine->StreamIterate(ctx, secondModel);
  if (!debate) {
    // When the debate cannot start, the events of the first turn are still printed, and flushed
    // before the message goes to standard error.
    obs->print();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", debate.error().message.c_str());
    return 1;
  }
  printChunks(*debate);
  obs->print();
  std::fflush(stdout);
  return 0;
}

}  // namespace solvaren::probe
