// ChatService: the chat bridge between the page and the engine. SendMessage accepts one message
// at a time, records it, and starts its worker, which streams the engine's answer to the page
// ("token" per chunk, then "stream_end" and "files_changed", or "error" when the stream cannot
// start) and records the answer; CancelStream stops the running answer; ApproveAction answers
// the approval dialog of the window observer. A project switch first stops the running answer
// and waits until it is recorded (beginSwitch), and so does the removal of the active project
// (holdSwitches, stopAnswer); Shutdown stops it too (close).
// Locks: `switchMu` is held across a project switch or removal and across the acceptance of a
// message, and is taken before `mu`; `mu` guards streaming, stopRequested, switching, closing,
// cancelFn and lastStrategyOutput; `workerMu` guards chatWorker. The transcript's own lock is
// taken after `mu`. None is held while the engine, a file or the page is called, or while
// waiting for the answer to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"
#include "util/error.h"
#include "util/task.h"

namespace solvaren::desktop {

class DialogObserver;
class TranscriptService;

// How long a project switch waits for the answer it stopped to end before it gives up (and
// changes nothing).
inline constexpr util::Duration kSwitchStopLimit = std::chrono::seconds(60);

class ChatService : public Service {
 public:
  ChatService(AppCore& core, std::shared_ptr<DialogObserver> obs, TranscriptService& transcript);
  // Joins the chat worker.
  ~ChatService() override;
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // Accepts or drops a message (never fails); the answer arrives as events.
  util::Status SendMessage(const std::string& text);
  void CancelStream();
  // The last answer longer than kStrategyOutputMinBytes, or "".
  std::string GetLastStrategyOutput();
  // The page's answer to an approval dialog.
  util::Status ApproveAction(const std::string& id, bool approved);

  // ---- the window's lifecycle ----
  // The window context reaches the observer: from now on its events reach the page.
  void attachWindow(const platform::WindowContextPtr& ctx);
  // The window is closing: no message is accepted any more, the running answer is cancelled and
  // every approval, waiting or to come, is denied.
  void close();
  // Waits at most d for the chat worker to end; true when it did.
  bool waitWorker(util::Duration d);
  // Waits at most d for a project switch in progress to end; true when none runs any more.
  bool waitSwitchEnd(util::Duration d);
  // Joins the chat worker (after waitWorker said it ended).
  void joinWorker();

  // ---- the project switch ----
  // Held for the time of a project switch: a message that arrives meanwhile waits for it and
  // belongs to the project switched to, and Shutdown saves nothing until it ends.
  class SwitchHold {
   public:
    SwitchHold(SwitchHold&& other) noexcept;
    SwitchHold& operator=(SwitchHold&&) = delete;
    ~SwitchHold();

   private:
    friend class ChatService;
    SwitchHold(ChatService& chat, std::unique_lock<std::mutex> lock);
    ChatService* chat;
    std::unique_lock<std::mutex> lock;  // on switchMu
  };
  // Starts a project switch. A running answer belongs to the project it started in: it is
  // cancelled, the approvals it waits for are denied, and the call returns once its worker has
  // recorded the (partial) answer. Fails when the window is closing, or when the answer did not
  // end within the switch limit (nothing changed then).
  util::Result<SwitchHold> beginSwitch();
  // The hold of beginSwitch without stopping anything yet: for a change to the project list that
  // learns under the hold whether it leaves the project of the running answer (a removal), and
  // then stops that answer with stopAnswer. Fails when the window is closing.
  util::Result<SwitchHold> holdSwitches();
  // Under a hold: the running answer stopped and recorded as beginSwitch does it; fails when it
  // did not end within the switch limit.
  util::Status stopAnswer(const SwitchHold& hold);

  // ---- state, for tests ----
  bool isStreaming();
  // The cancel function of a running answer (the worker sets and clears it).
  void setCancelFn(std::function<void()> fn);
  void setSwitchStopLimit(util::Duration d) { switchStopLimit.store(d); }

 private:
  // Takes the message when none is in progress and the window is open: marks the exchange as
  // running and records the message. False when it is dropped.
  bool accept(const std::string& text);
  // A developer's phase command ends the exchange at once; true when the text was one.
  bool answerPhaseCommand(const std::string& text);
  void startWorker(std::string text);
  // The worker of one accepted message.
  void doStream(const std::string& text);
  // Reads the answer's chunks to the page and records the answer.
  void streamAnswer(agent::TextStream& stream, const util::Context& window);
  // The exchange is over: clears streaming and the cancel function and wakes a waiting switch.
  void endStreaming();
  // Stops the running answer and waits for its end (see beginSwitch). Callers hold switchMu.
  util::Status stopAndWait();

  AppCore& core;
  std::shared_ptr<DialogObserver> obs;
  TranscriptService& transcript;

  std::mutex switchMu;  // held across a project switch; before mu

  std::mutex mu;
  std::condition_variable streamIdle;  // with mu: streaming or switching became false
  bool streaming = false;
  bool stopRequested = false;  // a switch stops this answer: cancel it as soon as it starts
  bool switching = false;      // a project switch is in progress
  bool closing = false;        // set by close(): no message is accepted any more
  std::function<void()> cancelFn;
  std::string lastStrategyOutput;

  std::atomic<util::Duration> switchStopLimit{kSwitchStopLimit};

  // One chat worker at a time: a new one is started only once the previous one has cleared
  // `streaming`, and joins it first so finished threads never pile up.
  std::mutex workerMu;  // guards chatWorker
  std::jthread chatWorker;
  util::WaitGroup chatRunning;
};

}  // namespace solvaren::desktop
