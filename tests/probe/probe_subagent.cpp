// probe subagent: one child agent run to its end through the engine, as RunSubagent runs it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/observer.h"
#include "config/config.h"
#include "engine/engine.h"
#include "probe/event_lines.h"
#include "probe/probe.h"
#include "util/json.h"

namespace solvaren::probe {
namespace {

constexpr const char* kSubagentUsage =
    "subagent [--gateway URL] [--autonomy N] [--approve yes|no] TYPE TASK  run one subagent; print its events, "
    "then RESULT <output as a JSON string>";

}  // namespace

// Bad arguments end in usage(). A config, engine or run failure returns 1 with its message on
// standard error, and 0 is returned only after the RESULT line is printed.
PROBE_COMMAND(subagent, kSubagentUsage) {
  std::string gateway, approve = "no";
  int autonomy = -1;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each of these options takes the next word as its value, whatever it looks like: in
    // "--gateway --approve" the URL becomes "--approve".
    if (a == "--gateway" || a == "--autonomy" || a == "--approve") {
      if (i + 1 >= args.size()) return usage(kSubagentUsage);
      const std::string& v = args[++i];
      if (a == "--gateway") gateway = v;
      else if (a == "--approve") approve = v;
      else if (v == "0" || v == "1" || v == "2") autonomy = v[0] - '0';
      else return usage(kSubagentUsage);
    } else if (a.starts_with("--")) {
      return usage(kSubagentUsage);
    } else {
      words.push_back(a);
    }
  }
  // The --approve value is stored unchecked in the loop and tested here, so a wrong one is refused
  // before the configuration is loaded.
  if (words.size() != 2 || (approve != "yes" && approve != "no")) return usage(kSubagentUsage);

  auto loaded = config::Load("");
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  // The engine receives this config when it opens, so the changes have to come first. Keys already
  // configured are kept; with both empty, Cloud gets "K" and LLM then copies it, which is why
  // Cloud is filled first.
  if (!gateway.empty()) {
    if (cfg->Cloud.APIKey.empty()) cfg->Cloud.APIKey = "K";
    if (cfg->LLM.CloudAPIKey.empty()) cfg->LLM.CloudAPIKey = cfg->Cloud.APIKey;
    cfg->Cloud.Endpoint = gateway;
    cfg->LLM.CloudEndpoint = gateway;
  }
  auto obs = std::make_shared<EventLines>(approve == "yes");
  auto engine = engine::Open(cfg, obs);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message.c_str());
    return 1;
  }
  // -1 means the option was not given and leaves the engine's own level in place; "2" on the
  // command line arrives here as 2.
  if (autonomy >= 0) (*engine)->SetAutonomy(autonomy);
  auto out = (*engine)->RunSubagent(words[0], words[1]);
  // Printed before the result is checked, so a failed run still shows the events that led up to
  // it.
  obs->print();
  if (!out) {
    // Standard output may be buffered while standard error is not; without the flush the error
    // could appear ahead of the events.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    return 1;
  }
  std::printf("RESULT %s\n", util::jsonQuote(*out).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace solvaren::probe
