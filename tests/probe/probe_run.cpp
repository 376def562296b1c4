// probe run: one message through the engine, with a scripted client or the real gateway client.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/observer.h"
#include "audit/trail.h"
#include "config/config.h"
#include "fakes/scripted_client/scripted_client.h"
#include "firewall/firewall.h"
#include "governor/governor.h"
#include "llm/client.h"
#include "probe/event_lines.h"
#include "probe/probe.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "rationalizer/hook_adapter.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strings.h"
#include "workspace/workspace.h"

namespace solvaren::probe {
namespace {

// Sends one message through the engine and prints the text pieces, the stop reason and the
// observed events. The arguments are checked completely before the configuration is loaded. The
// engine then gets either a scripted client or the gateway client, after which the optional
// services, autonomy and phase are set, all before the message is sent. The output channel is read
// to its end before the results are printed, and the audit trail is closed after that.
constexpr const char* kRunUsage =
    "run [--script FILE | --gateway URL] [--model M] [--phase N] [--autonomy N] [--approve yes|no|seq:y,n,...] "
    "[--cancel-after-first-turn] [--snapshot] [--firewall] [--tokens N] [--audit DIR] [--hooks] MESSAGE";

// Forwards to a client and cancels the run once the first answer is in.
class CancelAfterFirst : public llm::Client {
 public:
  CancelAfterFirst(std::shared_ptr<llm::Client> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  util::Result<llm::Response> Chat(const util::Context& ctx, const std::vector<types::Message>& m) override {
    return inner_->Chat(ctx, m);
  }
  util::Result<util::ChannelPtr<llm::StreamEvent>> ChatStream(const util::Context& ctx,
                                                              const std::vector<types::Message>& m) override {
    return inner_->ChatStream(ctx, m);
  }
  util::Result<llm::ToolResponse> ChatWithTools(const util::Context& ctx, const std::vector<types::Message>& m,
                                                const llm::ToolSet& tools,
                                                const std::shared_ptr<util::Channel<std::string>>& out,
                                                llm::ChatOptions opts) override {
    // The answer is fetched first and the run cancelled afterwards, so the caller receives a
    // complete answer together with a context that is already cancelled. Only this method cancels;
    // the others just forward.
    auto r = inner_->ChatWithTools(ctx, m, tools, out, opts);
    cancel_();
    return r;
  }
  util::Result<int> CountTokens(std::string_view t) override { return inner_->CountTokens(t); }
  util::Result<std::string> Summarize(const util::Context& ctx, std::string_view t) override {
    return inner_->Summarize(ctx, t);
  }

 private:
  // Shared ownership keeps the wrapped client alive after this object has taken its place in the
  // engine's services.
  std::shared_ptr<llm::Client> inner_;
  std::function<void()> cancel_;
};

bool parseInt(const std::string& s, int& out) {
  // strtol leaves end at the first character it did not use, so "12" passes and "12x" is refused.
  // Empty text needs its own test, because end then points at the terminator too. On failure out
  // is left unchanged.
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

PROBE_COMMAND(run, kRunUsage) {
  std::string script, gateway, model, message, approve = "no", auditDir;
  std::optional<int> phase, autonomy, tokens;
  bool cancelAfterFirst = false, snapshot = false, withFirewall = false, withHooks = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // the value again as an option or message. With nothing left it returns false and leaves out
    // alone.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    int n = 0;
    if (a == "--script") {
      if (!value(script)) return usage(kRunUsage);
    } else if (a == "--gateway") {
      if (!value(gateway)) return usage(kRunUsage);
    } else if (a == "--model") {
      if (!value(model)) return usage(kRunUsage);
    } else if (a == "--phase") {
      // The parse runs only if a value was taken; n is copied into the optional afterwards, so a
      // phase of 0 still counts as given.
      if (!value(v) || !parseInt(v, n)) return usage(kRunUsage);
      phase = n;
    } else if (a == "--autonomy") {
      if (!value(v) || !parseInt(v, n)) return usage(kRunUsage);
      autonomy = n;
    } else if (a == "--approve") {
      if (!value(approve)) return usage(kRunUsage);
    } else if (a == "--cancel-after-first-turn") {
      cancelAfterFirst = true;
    } else if (a == "--snapshot") {
      snapshot = true;
    } else if (a == "--hooks") {
      withHooks = true;
    } else if (a == "--firewall") {
      withFirewall = true;
    } else if (a == "--tokens") {
      // A budget has to be positive: "--tokens 0" ends as a usage error instead of setting up a
      // governor.
      if (!value(v) || !parseInt(v, n) || n <= 0) return usage(kRunUsage);
      tokens = n;
    } else if (a == "--audit") {
      if (!value(auditDir) || auditDir.empty()) return usage(kRunUsage);
    } else if (a.starts_with("--") || !message.empty()) {
      // The message is a single argument, so a second plain word ends here just as an unknown
      // option does.
      return usage(kRunUsage);
    } else {
      message = a;
    }
  }
  // Exactly one source of answers is needed: giving both a script and a gateway is refused, and so
  // is giving neither.
  if (message.empty() || (!script.empty() && !gateway.empty()) || (script.empty() && gateway.empty()))
    return usage(kRunUsage);

  std::vector<bool> answers;
  bool fallback = false;
  if (approve == "yes") fallback = true;
  else if (approve.starts_with("seq:")) {
    // The first four characters are the "seq:" prefix. "seq:y,n" gives the answers true and false,
    // with the fallback staying false.
    for (const auto& w : util::split(approve.substr(4), ",")) {
      if (w == "y") answers.push_back(true);
      else if (w == "n") answers.push_back(false);
      else return usage(kRunUsage);
    }
  } else if (approve != "no") {
    return usage(kRunUsage);
  }

  auto loaded = config::Load("");
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  // The engine shares this object, so the settings are changed before the engine is built from it.
  auto cfg = std::make_shared<config::Config>(std::move(*loaded));
  if (!model.empty()) cfg->LLM.Model = model;

  auto obs = std::make_shared<EventLines>(fallback, answers);
  std::shared_ptr<rationalizer::Rationalizer> engine;
  if (!script.empty()) {
    auto text = util::readFile(script);
    if (!text) {
      std::fprintf(stderr, "reading script: %s\n", text.error().message.c_str());
      return 1;
    }
    auto steps = fakes::parseScript(*text);
    if (!steps) {
      std::fprintf(stderr, "%s\n", steps.error().message.c_str());
      // A script that can be read but not parsed counts as a wrong input value and ends with 2,
      // while an unreadable file ends with 1.
      return 2;
    }
    // The engine is built from the configuration first, then its client and registry are replaced,
    // so the answers come from the script. The observer is set separately here, whereas the
    // gateway branch hands it to Open.
    engine = engine::UnwrapRationalizer(engine::NewFromInternalConfig(cfg).value());
    engine->services().setClient(std::make_shared<fakes::ScriptedClient>(std::move(*steps)));
    std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
    // The tools work in the folder the command was started from.
    reg->SetWorkspaceRoot(util::currentDir());
    engine->services().setRegistry(std::move(reg));
    engine->SetObserver(obs);
  } else {
    // The cloud key is settled first because the next line copies it; keys already configured are
    // left as they are.
    if (cfg->Cloud.APIKey.empty()) cfg->Cloud.APIKey = "K";
    if (cfg->LLM.CloudAPIKey.empty()) cfg->LLM.CloudAPIKey = cfg->Cloud.APIKey;
    cfg->Cloud.Endpoint = gateway;
    cfg->LLM.CloudEndpoint = gateway;
    auto opened = engine::Open(cfg, obs);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      return 1;
    }
    engine = engine::UnwrapRationalizer(*opened);
  }

  // What the terminal console attaches: the firewall (built-in rules plus the working folder's
  // RULES.yaml, its report lines printed first), the token budget and the audit trail.
  if (withFirewall) {
    // A workspace the engine already has is kept; one for the current folder is made only when the
    // slot is empty.
    if (!engine->services().workspace()) {
      auto ws = workspace::New(util::currentDir());
      if (!ws) {
        std::fprintf(stderr, "%s\n", ws.error().message.c_str());
        return 1;
      }
      engine->services().setWorkspace(*ws);
    }
    // The firewall goes into its slot before the folder's rules are loaded, since those rules are
    // added to it.
    engine->services().setFirewall(firewall::New());
    engine->loadWorkspaceFirewallRules();
  }
  if (tokens) engine->services().setGovernor(governor::New({.Tokens = *tokens}));
  // The trail is held here as well as in the services, so that it can be closed after the run and
  // a failure to close reported.
  std::shared_ptr<audit::Trail> trail;
  if (!auditDir.empty()) {
    // The session ID comes from the engine, so the trail can only be made once the engine exists.
    auto made = audit::New(audit::TrailConfig{.StoragePath = auditDir, .SessionID = engine->SessionID()});
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    trail = *made;
    engine->services().setAudit(trail);
  }
  // The working folder's hooks run only when asked for: nothing at start-up fills the slot.
  if (withHooks)
    engine->services().setHooks(
        std::make_shared<rationalizer::ManagerHookRunner>(std::make_shared<hooks::Manager>(util::currentDir())));
  // Being optional, an autonomy of 0 is applied, while leaving the option out keeps the engine's
  // own setting.
  if (autonomy) engine->SetAutonomy(*autonomy);
  // Whether a snapshot is due for the plan phase is the run's own to find out.
  if (phase) engine->session().setPhase(static_cast<types::Phase>(*phase));

  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // The wrapper takes whichever client is in place by now, so this has to follow the choice
  // between script and gateway and come before the message is sent.
  if (cancelAfterFirst)
    engine->services().setClient(std::make_shared<CancelAfterFirst>(engine->services().client(), cancel));

  auto ch = engine->StreamWithTools(ctx, message);
  if (!ch) {
    std::fprintf(stderr, "%s\n", ch.error().message.c_str());
    return 1;
  }
  // The loop ends when the channel is closed and empty. The stop reason and events are read only
  // after it, when the run has no more text to give.
  while (auto chunk = (*ch)->recv()) {
    std::printf("CHUNK %s\n", util::jsonQuote(*chunk).c_str());
    std::fflush(stdout);
  }
  std::printf("STOP %s\n", engine->LastStopReason().c_str());
  obs->print();
  if (snapshot) std::printf("RESULT %s\n", engine->GetConversationSnapshot().c_str());
  std::fflush(stdout);
  // A trail that fails to close adds an AUDIT line but leaves the exit status at 0.
  if (trail)
    if (auto closed = trail->Close(); !closed) std::printf("AUDIT %s\n", closed.error().message.c_str());
  // Also called when the wrapper has cancelled the run already, so the context is cancelled on
  // both paths.
  cancel();
  return 0;
}

}  // namespace solvaren::probe
