/*
 * Decides which activities count as endings, which ChannelObserver relies on when its Activity
 * channel is full, and turns diff, action and progress events into JSON objects.
 */
#include "agent/events.h"

#include "types/message.h"

namespace solvaren::agent {

// The order of the tests matters: done and error count whatever their status, and usage is ruled
// out before the status is read, so usage with kStatusSuccess gives false.
bool activityEndsSomething(const ActivityType& type, const ActivityStatus& status) {
  if (type == kActivityDone || type == kActivityError) return true;
  if (type == kActivityUsage) return false;
  return status == kStatusSuccess || status == kStatusFailed || status == kStatusDenied || status == kStatusSkipped;
}

util::OrderedJson toJson(const DiffEvent& e) {
  util::OrderedJson j;
  j["path"] = e.Path;
  j["action"] = e.Action;
  j["before"] = e.Before;
  j["after"] = e.After;
  j["timestamp"] = types::formatTimestamp(e.Timestamp);
  return j;
}

util::OrderedJson toJson(const ActionEvent& e) {
  util::OrderedJson j;
  j["type"] = e.Type;
  j["path"] = e.Path;
  j["success"] = e.Success;
  j["summary"] = e.Summary;
  // Writes the bare tick count of the duration type; the unit is not part of the JSON.
  j["duration"] = static_cast<int64_t>(e.Duration.count());
  return j;
}

util::OrderedJson toJson(const ProgressEvent& e) {
  util::OrderedJson j;
  j["operation_id"] = e.OperationID;
  j["step"] = e.Step;
  j["total_steps"] = e.TotalSteps;
  j["label"] = e.Label;
  j["detail"] = e.Detail;
  j["timestamp"] = types::formatTimestamp(e.Timestamp);
  return j;
}

}  // namespace solvaren::agent
