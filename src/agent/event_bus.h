// The engine's event bus: every event goes first to the engine's own channel observer (which
// never blocks), then, synchronously on the caller's task, to the external observer attached by
// the front end. Approval requests go to one side only: the external observer when one is
// attached, else the channel observer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/channel_observer.h"

namespace solvaren::agent {

class EventBus : public ChannelObserver {
 public:
  explicit EventBus(std::shared_ptr<util::Clock> clock = util::Clock::real(),
                    util::Duration placeTimeout = kApprovalPlaceTimeout);

  // Attaches (or replaces, or with nullptr removes) the external observer.
  void SetExternalObserver(std::shared_ptr<Observer> observer);
  std::shared_ptr<Observer> externalObserver() const;

  void Emit(const ActivityType& type, const ActivityStatus& status, const std::string& message,
            const std::string& detail);
  void EmitTool(const std::string& toolName, bool success, const std::string& output, const std::string& error,
                util::Duration duration);
  void EmitTask(const std::string& action, const std::string& id, const std::string& subject,
                const std::string& description, const std::string& activeForm, const std::string& status);
  // The external observer receives the event as given (a zero time stays zero).
  void EmitProgress(const ProgressEvent& event);
  void EmitDiff(const DiffEvent& event);
  void EmitAction(const ActionEvent& event);

  // The external observer's answer when one is attached (the channels see nothing); otherwise
  // the channel observer's.
  bool RequestApproval(const std::string& tool, const std::string& description, const std::string& risk) override;

 private:
  mutable std::mutex obsMu;  // guards externalObserver_ only; never held while calling it
  std::shared_ptr<Observer> externalObserver_;
};

inline std::shared_ptr<EventBus> NewEventBus() { return std::make_shared<EventBus>(); }

}  // namespace solvaren::agent
