/*
 * Passes each emitted event to the inherited channels and then to an optional second observer. The
 * Emit methods share that shape, while RequestApproval picks one side instead of asking both. The
 * attached observer may be swapped from another thread at any time, so each call fetches it anew
 * through externalObserver().
 */
#include "agent/event_bus.h"

namespace solvaren::agent {

EventBus::EventBus(std::shared_ptr<util::Clock> clock, util::Duration placeTimeout)
    : ChannelObserver(std::move(clock), placeTimeout) {}

void EventBus::SetExternalObserver(std::shared_ptr<Observer> observer) {
  std::lock_guard lk(obsMu);
  externalObserver_ = std::move(observer);
}

// Returns a shared pointer copied under the lock, so the observer stays alive during a call made
// after the lock is released. One that has just been replaced can therefore still receive an event
// already under way.
std::shared_ptr<Observer> EventBus::externalObserver() const {
  std::lock_guard lk(obsMu);
  return externalObserver_;
}

void EventBus::Emit(const ActivityType& type, const ActivityStatus& status, const std::string& message,
                    const std::string& detail) {
  // The qualified name bypasses virtual dispatch and reaches the channels directly. After Close
  // this half does nothing, but the external observer still gets the event.
  ChannelObserver::OnActivity(type, status, message, detail);
  if (auto ext = externalObserver()) ext->OnActivity(type, status, message, detail);
}

void EventBus::EmitTool(const std::string& toolName, bool success, const std::string& output,
                        const std::string& error, util::Duration duration) {
  ChannelObserver::OnToolResult(toolName, success, output, error, duration);
  if (auto ext = externalObserver()) ext->OnToolResult(toolName, success, output, error, duration);
}

void EventBus::EmitTask(const std::string& action, const std::string& id, const std::string& subject,
                        const std::string& description, const std::string& activeForm, const std::string& status) {
  ChannelObserver::OnTaskEvent(action, id, subject, description, activeForm, status);
  if (auto ext = externalObserver()) ext->OnTaskEvent(action, id, subject, description, activeForm, status);
}

void EventBus::EmitProgress(const ProgressEvent& event) {
  ChannelObserver::OnProgress(event);
  if (auto ext = externalObserver()) ext->OnProgress(event);
}

void EventBus::EmitDiff(const DiffEvent& event) {
  ChannelObserver::OnDiff(event);
  if (auto ext = externalObserver()) ext->OnDiff(event);
}

void EventBus::EmitAction(const ActionEvent& event) {
  ChannelObserver::OnAction(event);
  if (auto ext = externalObserver()) ext->OnAction(event);
}

bool EventBus::RequestApproval(const std::string& tool, const std::string& description, const std::string& risk) {
  // Asked before any closed_ test, so an attached observer still decides after Close.
  if (auto ext = externalObserver()) return ext->RequestApproval(tool, description, risk);
  return ChannelObserver::RequestApproval(tool, description, risk);
}

}  // namespace solvaren::agent
