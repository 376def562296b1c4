#include "desktop/chat.h"

#include <array>
#include <chrono>
#include <utility>

#include "desktop/app.h"
#include "desktop/dialog_observer.h"
#include "desktop/events.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::desktop {

namespace {

// The alias the user types → the framework key the gateway receives.
constexpr std::array<std::pair<const char*, const char*>, 27> kStrategyAliases{{
    {"swot", "swot"},
    {"porter", "porter_five_forces"},
    {"porter_five_forces", "porter_five_forces"},
    {"pestle", "pestle"},
    {"five_whys", "five_whys"},
    {"issue_tree", "issue_tree"},
    {"problem_statement", "problem_statement"},
    {"blue_ocean", "blue_ocean"},
    {"lean_canvas", "lean_canvas"},
    {"okr", "okr_strategy"},
    {"okr_strategy", "okr_strategy"},
    {"flywheel", "flywheel"},
    {"jtbd", "jobs_to_be_done"},
    {"jobs_to_be_done", "jobs_to_be_done"},
    {"tam_sam_som", "tam_sam_som"},
    {"moat", "moat_analysis"},
    {"moat_analysis", "moat_analysis"},
    {"value_prop", "value_proposition_canvas"},
    {"value_proposition_canvas", "value_proposition_canvas"},
    {"pmf", "product_market_fit"},
    {"product_market_fit", "product_market_fit"},
    {"decision_matrix", "decision_matrix"},
    {"cost_of_delay", "cost_of_delay"},
    {"second_order", "second_order_thinking"},
    {"second_order_thinking", "second_order_thinking"},
    {"pyramid", "pyramid_principle"},
    {"pyramid_principle", "pyramid_principle"},
}};

constexpr const char* kStrategyCommand = "/strategy";
constexpr const char* kAutoFramework = "auto";
// What the page shows when a message arrives while no engine runs (no key configured, or the
// engine could not be started).
constexpr const char* kNoEngineError = "no engine available: save an API key and restart the program";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> strategyFramework(const std::string& alias) {
  std::string key = util::toLower(alias);
  for (const auto& [a, framework] : kStrategyAliases)
    if (key == a) return std::string(framework);
  return std::nullopt;
}

std::optional<SkillCommand> parseStrategySkill(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string framework = kAutoFramework;
  std::vector<std::string> promptWords = words;
  if (auto f = strategyFramework(words.front())) {
    framework = *f;
    promptWords.erase(promptWords.begin());
  }
  std::string prompt = util::join(promptWords, " ");
  if (prompt.empty()) return std::nullopt;
  SkillCommand c;
  c.skill = util::Json{{"name", "strategy"}, {"framework", framework}, {"prompt", prompt}};
  c.prompt = std::move(prompt);
  return c;
}

std::optional<SkillCommand> parseSkillCommand(const std::string& text) {
  if (!text.starts_with("/")) return std::nullopt;
  auto words = util::fields(text);
  if (words.empty() || util::toLower(words.front()) != kStrategyCommand) return std::nullopt;
  words.erase(words.begin());
  return parseStrategySkill(words);
}

std::optional<PhaseCommand> phaseCommand(const std::string& text) {
  std::string cmd = util::toLower(util::trimSpace(text));
  if (cmd == "/plan") return PhaseCommand{types::Phase::Plan, "Plan mode activated."};
  if (cmd == "/exe" || cmd == "/execute") return PhaseCommand{types::Phase::Execute, "Execute mode activated."};
  if (cmd == "/ask") return PhaseCommand{types::Phase::Ask, "Ask mode activated."};
  return std::nullopt;
}

// ---- the bridge of App ----

util::Status App::SendMessage(const std::string& text) {
  {
    // A message that arrives during a project switch waits for it and belongs to the project
    // switched to.
    std::lock_guard sw(switchMu);
    std::lock_guard lk(mu);
    // One message at a time: what arrives meanwhile is dropped without a trace.
    if (streaming || closing) return util::ok();
    streaming = true;
    transcript.push_back({"user", text, nowSeconds(), std::nullopt});
  }

  if (!engine) {
    // Without an engine the exchange ends the way a stream that cannot start ends.
    util::logf("[desktop] doStream ERROR: {}", kNoEngineError);
    endStreaming();
    emit(kEventError, kNoEngineError);
    return util::ok();
  }

  UserInfo info;
  if (store) {
    if (auto u = store->LoadUserInfo()) info = std::move(*u);
  }
  if (info.Role == "dev") {
    if (auto pc = phaseCommand(text)) {
      engine->SetPhase(pc->phase);
      emit(kEventToken, pc->confirmation);
      endStreaming();
      emit(kEventStreamEnd, nullptr);
      return util::ok();
    }
  }

  if (auto skill = parseSkillCommand(text)) {
    engine->SetPendingSkill(skill->skill);
    startChatWorker(std::move(skill->prompt));
  } else {
    startChatWorker(text);
  }
  return util::ok();
}

void App::startChatWorker(std::string text) {
  std::lock_guard lk(workerMu);
  // The previous worker cleared `streaming` as its last step under `mu`; what is left of it
  // ends at once.
  if (chatWorker.joinable()) chatWorker.join();
  chatRunning.add();
  chatWorker = std::jthread([this, text = std::move(text)] {
    doStream(text);
    chatRunning.done();
  });
}

void App::doStream(const std::string& text) {
  util::logf("[desktop] doStream: text_len={} model={}", text.size(), util::quote(engine->GetModel()));

  auto window = windowContext();
  const util::Context parent = window ? window->done() : util::Context::background();
  auto [child, cancel] = util::Context::withCancel(parent);
  bool cancelNow = false;
  {
    std::lock_guard lk(mu);
    cancelFn = cancel;
    // Shutdown or a project switch came before the cancel function was stored.
    cancelNow = closing || stopRequested;
  }
  if (cancelNow) cancel();

  auto stream = engine->StreamWithTools(child, text);
  if (!stream) {
    util::logf("[desktop] doStream ERROR: {}", stream.error().message);
    emit(kEventError, stream.error().message);
  } else {
    std::string answer;
    // Chunks are read until the engine closes the stream (a cancelled run closes it at its
    // next check); only the window's end stops the reading early.
    while (auto chunk = (*stream)->recv(parent)) {
      answer += *chunk;
      emit(kEventToken, *chunk);
    }
    {
      std::lock_guard lk(mu);
      transcript.push_back({"assistant", answer, nowSeconds(), std::nullopt});
      if (answer.size() > kStrategyOutputMinBytes) lastStrategyOutput = answer;
    }
    emit(kEventStreamEnd, nullptr);
    if (window) emit(kEventFilesChanged, nullptr);
  }

  endStreaming();
  cancel();
}

void App::endStreaming() {
  {
    std::lock_guard lk(mu);
    streaming = false;
    stopRequested = false;
    cancelFn = nullptr;
  }
  streamIdle.notify_all();
}

util::Result<std::shared_ptr<void>> App::beginSwitch() {
  {
    std::lock_guard lk(mu);
    if (closing) return util::fail("the window is closing");
    switching = true;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      std::lock_guard lk(mu);
      switching = false;
    }
    streamIdle.notify_all();
  });
}

util::Status App::stopStreamAndWait() {
  std::unique_lock lk(mu);
  if (!streaming) return util::ok();
  stopRequested = true;
  if (cancelFn) cancelFn();
  lk.unlock();
  // Approvals hold the run until they are answered; nobody may answer them for a project that
  // is being left.
  if (obs) obs->beginDenying();
  lk.lock();
  bool ended = streamIdle.wait_for(lk, switchStopLimit, [&] { return !streaming; });
  lk.unlock();
  if (obs) obs->endDenying();
  if (!ended) return util::fail("the running answer did not stop; try again");
  return util::ok();
}

void App::CancelStream() {
  std::lock_guard lk(mu);
  if (cancelFn) cancelFn();
}

std::string App::GetLastStrategyOutput() {
  std::lock_guard lk(mu);
  return lastStrategyOutput;
}

util::Status App::ApproveAction(const std::string& id, bool approved) {
  if (!obs) return util::failf("no pending approval with id {}", id);
  return obs->ResolveApproval(id, approved);
}

bool App::isStreaming() {
  std::lock_guard lk(mu);
  return streaming;
}

}  // namespace solvaren::desktop
