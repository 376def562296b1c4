#include "desktop/chat_service.h"

#include "desktop/chat.h"
#include "desktop/dialog_observer.h"
#include "desktop/events.h"
#include "desktop/transcript_service.h"
#include "platform/window/binding.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace solvaren::desktop {

namespace {

// What the page shows when a message arrives while no engine runs (no key configured, or the
// engine could not be started).
constexpr const char* kNoEngineError = "no engine available: save an API key and restart the program";

}  // namespace

ChatService::ChatService(AppCore& c, std::shared_ptr<DialogObserver> o, TranscriptService& t)
    : core(c), obs(std::move(o)), transcript(t) {}

ChatService::~ChatService() {
  std::lock_guard lk(workerMu);
  if (chatWorker.joinable()) chatWorker.join();
}

void ChatService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("ApproveAction", this, &ChatService::ApproveAction));
  methods.push_back(bindMethod("CancelStream", this, &ChatService::CancelStream));
  methods.push_back(bindMethod("GetLastStrategyOutput", this, &ChatService::GetLastStrategyOutput));
  methods.push_back(bindMethod("SendMessage", this, &ChatService::SendMessage));
}

// ---- accepting a message ----

util::Status ChatService::SendMessage(const std::string& text) {
  if (!accept(text)) return util::ok();

  if (!core.engine) {
    // Without an engine the exchange ends the way a stream that cannot start ends.
    util::logf("[desktop] doStream ERROR: {}", kNoEngineError);
    endStreaming();
    core.events.emit(kEventError, kNoEngineError);
    return util::ok();
  }
  if (answerPhaseCommand(text)) return util::ok();

  if (auto skill = parseSkillCommand(text)) {
    core.engine->SetPendingSkill(skill->skill);
    startWorker(std::move(skill->prompt));
  } else {
    startWorker(text);
  }
  return util::ok();
}

bool ChatService::accept(const std::string& text) {
  // A message that arrives during a project switch waits for it and belongs to the project
  // switched to.
  std::lock_guard sw(switchMu);
  std::lock_guard lk(mu);
  // One message at a time: what arrives meanwhile is dropped without a trace.
  if (streaming || closing) return false;
  streaming = true;
  transcript.AppendTranscript("user", text);
  return true;
}

bool ChatService::answerPhaseCommand(const std::string& text) {
  UserInfo info;
  if (core.store) {
    if (auto u = core.store->LoadUserInfo()) info = std::move(*u);
  }
  if (info.Role != "dev") return false;
  auto pc = phaseCommand(text);
  if (!pc) return false;
  core.engine->SetPhase(pc->phase);
  core.events.emit(kEventToken, pc->confirmation);
  endStreaming();
  core.events.emit(kEventStreamEnd, nullptr);
  return true;
}

// ---- the worker ----

void ChatService::startWorker(std::string text) {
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

void ChatService::doStream(const std::string& text) {
  util::logf("[desktop] doStream: text_len={} model={}", text.size(), util::quote(core.engine->GetModel()));

  auto window = core.events.context();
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

  auto stream = core.engine->StreamWithTools(child, text);
  if (!stream) {
    util::logf("[desktop] doStream ERROR: {}", stream.error().message);
    core.events.emit(kEventError, stream.error().message);
  } else {
    streamAnswer(*stream, parent);
    if (window) core.events.emit(kEventFilesChanged, nullptr);
  }

  endStreaming();
  cancel();
}

void ChatService::streamAnswer(agent::TextStream& stream, const util::Context& window) {
  std::string answer;
  // Chunks are read until the engine closes the stream (a cancelled run closes it at its next
  // check); only the window's end stops the reading early.
  while (auto chunk = stream->recv(window)) {
    answer += *chunk;
    core.events.emit(kEventToken, *chunk);
  }
  {
    std::lock_guard lk(mu);
    if (answer.size() > kStrategyOutputMinBytes) lastStrategyOutput = answer;
    transcript.AppendTranscript("assistant", answer);
  }
  core.events.emit(kEventStreamEnd, nullptr);
}

void ChatService::endStreaming() {
  {
    std::lock_guard lk(mu);
    streaming = false;
    stopRequested = false;
    cancelFn = nullptr;
  }
  streamIdle.notify_all();
}

// ---- stopping ----

void ChatService::CancelStream() {
  std::lock_guard lk(mu);
  if (cancelFn) cancelFn();
}

std::string ChatService::GetLastStrategyOutput() {
  std::lock_guard lk(mu);
  return lastStrategyOutput;
}

util::Status ChatService::ApproveAction(const std::string& id, bool approved) {
  if (!obs) return util::failf("no pending approval with id {}", id);
  return obs->ResolveApproval(id, approved);
}

void ChatService::attachWindow(const platform::WindowContextPtr& ctx) {
  if (obs) obs->SetContext(ctx);
}

void ChatService::close() {
  {
    std::lock_guard lk(mu);
    closing = true;
    if (cancelFn) cancelFn();
  }
  // Nobody can answer a dialog once the window is gone: deny what waits, so the engine's run
  // ends instead of holding its task for the rest of the approval limit.
  if (obs) obs->Close();
}

bool ChatService::waitWorker(util::Duration d) { return chatRunning.waitFor(d); }

bool ChatService::waitSwitchEnd(util::Duration d) {
  std::unique_lock lk(mu);
  return streamIdle.wait_for(lk, d, [&] { return !switching; });
}

void ChatService::joinWorker() {
  std::lock_guard lk(workerMu);
  if (chatWorker.joinable()) chatWorker.join();
}

// ---- the project switch ----

ChatService::SwitchHold::SwitchHold(ChatService& c, std::unique_lock<std::mutex> l) : chat(&c), lock(std::move(l)) {}

ChatService::SwitchHold::SwitchHold(SwitchHold&& other) noexcept
    : chat(std::exchange(other.chat, nullptr)), lock(std::move(other.lock)) {}

ChatService::SwitchHold::~SwitchHold() {
  if (!chat) return;
  {
    std::lock_guard lk(chat->mu);
    chat->switching = false;
  }
  chat->streamIdle.notify_all();
  // `lock` lets the next switch or message in after this.
}

util::Result<ChatService::SwitchHold> ChatService::beginSwitch() {
  auto hold = holdSwitches();
  if (!hold) return hold;
  if (auto st = stopAndWait(); !st) return util::fail(st.error());
  return hold;
}

util::Result<ChatService::SwitchHold> ChatService::holdSwitches() {
  std::unique_lock sw(switchMu);
  {
    std::lock_guard lk(mu);
    if (closing) return util::fail("the window is closing");
    switching = true;
  }
  return SwitchHold(*this, std::move(sw));
}

util::Status ChatService::stopAnswer(const SwitchHold&) { return stopAndWait(); }

util::Status ChatService::stopAndWait() {
  std::unique_lock lk(mu);
  if (!streaming) return util::ok();
  stopRequested = true;
  if (cancelFn) cancelFn();
  lk.unlock();
  // Approvals hold the run until they are answered; nobody may answer them for a project that
  // is being left.
  if (obs) obs->beginDenying();
  lk.lock();
  bool ended = streamIdle.wait_for(lk, switchStopLimit.load(), [&] { return !streaming; });
  lk.unlock();
  if (obs) obs->endDenying();
  if (!ended) return util::fail("the running answer did not stop; try again");
  return util::ok();
}

// ---- state ----

bool ChatService::isStreaming() {
  std::lock_guard lk(mu);
  return streaming;
}

void ChatService::setCancelFn(std::function<void()> fn) {
  std::lock_guard lk(mu);
  cancelFn = std::move(fn);
}

}  // namespace solvaren::desktop
