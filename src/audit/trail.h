// The audit trail of one session: every event, one JSON object per line, in the session's file
// "<session id>.jsonl" of its folder (by default ~/.solvaren/audit). Typed loggers fill fixed
// templates for tool calls, model requests and answers, model and level changes, errors and the
// kill switch; the trail logs the session's start and, on Close, its end.
//
// The file keeps everything; memory keeps what the program reads back: the running counts of
// Stats (every event of the trail's life) and a window of the newest events for GetEvents,
// GetEventsByType and Export, at most kKeptEvents events of at most kKeptBytes encoded bytes in
// all (always at least the newest one), the oldest dropped first. A long session's memory stays
// flat however many turns it runs.
//
// The folder and the file are private (0700 when the trail creates the folder, 0600 for the
// file): they hold tool inputs and outputs. The file is only appended to, so a trail made again
// for the same session continues it. Each event is written whole or not at all (util::RecordFile):
// a write that fails (a full disk) leaves the file at its last whole line, and the next event is
// tried again. An event that cannot be written is still counted and kept in the window; its
// logger returns the failure, the first failure of the trail's life is handed to the trail's
// OnWriteFailure once, and Close fails when any event did not reach the file, so nothing claims
// the trail saved when it is not whole.
//
// `mu` (reader/writer) guards the window, the counts and the file; Log stamps, counts, keeps and
// writes each event under the write lock, so the file's lines never interleave and follow the
// window's order. Time is read through the trail's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/writer.h"

namespace solvaren::audit {

using EventType = std::string;
using Severity = std::string;

struct Event {
  std::string ID;             // "evt-<nanoseconds since the epoch>", stamped by Log
  util::WallTime Timestamp;   // stamped by Log
  std::string SessionID;      // stamped by Log
  EventType Type;
  std::string Severity;       // "info", "warning" or "critical"
  std::string Actor;
  std::string Action;
  std::string Target;         // "target", left out when empty
  util::Json Input;           // "input", left out when null
  util::Json Output;          // "output", left out when null
  util::Json Metadata;        // "metadata", left out when null or empty
  util::Duration Duration{0}; // "duration_ns", left out when zero
  bool Success = false;
  std::string Error;          // "error", left out when empty
};

// Why a logger's failure may be dropped where it is logged: the trail tells its first write
// failure itself (TrailConfig::OnWriteFailure) and Close fails when the file is not whole.
inline constexpr char kToldByTheTrail[] = "the trail tells its first write failure once, and Close that it is not whole";

// One line of the session file: the keys in the record's order, <, > and & escaped.
std::string encodeEvent(const Event& e);

struct TrailConfig {
  std::string StoragePath;  // "" for ~/.solvaren/audit
  std::string SessionID;
  // Told of the first event that could not be written, once (on the logging thread, outside the
  // trail's lock): the caller says it.
  std::function<void(const util::Error&)> OnWriteFailure = nullptr;
};

class Trail {
 public:
  // Use New.
  Trail(std::string storagePath, std::string sessionID, util::RecordFile file, std::shared_ptr<util::Clock> clock,
        std::function<void(const util::Error&)> onWriteFailure);
  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;
  friend util::Result<std::shared_ptr<Trail>> New(const TrailConfig& cfg, std::shared_ptr<util::Clock> clock);

  // Stamps the event (id, time, session; the caller's values replaced), keeps it and appends its
  // line to the file. The failure of that write is returned (the event is kept in memory all the
  // same); after Close, "write <path>: the trail is closed".
  util::Status Log(Event e);
  // target the tool's name, input its parameters, output its result (null: none).
  util::Status LogToolCall(const std::string& tool, const util::Json& params, const util::Json& result,
                           util::Duration duration, bool success, const std::string& error);
  util::Status LogLLMRequest(const std::string& model, int64_t tokens, const std::string& level);
  util::Status LogLLMResponse(const std::string& model, int64_t tokensIn, int64_t tokensOut, util::Duration duration,
                              bool success, const std::string& error);
  util::Status LogModelChange(const std::string& oldModel, const std::string& newModel);
  util::Status LogLevelChange(const std::string& oldLevel, const std::string& newLevel);
  util::Status LogError(const std::string& component, const std::string& operation, const std::string& error);
  util::Status LogKillSwitch(const std::string& reason);

  // The newest events at most, oldest first (see above).
  std::vector<Event> GetEvents() const;
  std::vector<Event> GetEventsByType(const EventType& type) const;
  // Over every event logged: "total_events", "session_id", "tool_calls", "llm_requests",
  // "errors", "total_duration" (whole milliseconds of every event's duration).
  util::Json Stats() const;
  // The kept events as one JSON array, indented by two spaces.
  util::Result<std::string> Export() const;

  // The window of events kept in memory.
  static constexpr size_t kKeptEvents = 1000;
  static constexpr size_t kKeptBytes = 1 << 20;
  // Logs the session's end with Stats as its metadata, then closes the file. Fails when an event of
  // the trail's life did not reach the file ("audit trail <path>: <n> events not written (first:
  // <error>)") or the file cannot be closed. Events logged afterwards stay in memory only; a
  // second Close fails as closing a closed file does.
  util::Status Close();

  const std::string& SessionID() const { return sessionID; }
  // The session file's path.
  std::string Path() const;

 private:
  const std::string storagePath;
  const std::string sessionID;
  const std::shared_ptr<util::Clock> clock;
  mutable std::shared_mutex mu;  // events, counts, fd
  struct Kept {
    Event event;
    size_t bytes;  // its encoded line
  };
  std::deque<Kept> events;  // the newest, oldest first
  size_t keptBytes = 0;
  int64_t totalEvents = 0, toolCalls = 0, llmRequests = 0, errors = 0;
  util::Duration totalDuration{0};
  util::RecordFile file;
  int64_t unwritten = 0;                    // events whose line is not in the file
  std::optional<util::Error> firstFailure;  // the first of those writes' failures
  std::function<void(const util::Error&)> onWriteFailure;  // set before the trail is shared
};

// Creates the folder when missing and opens (or creates) the session's file for appending, then
// logs the session's start. The folder's or the file's failure is returned as it is.
util::Result<std::shared_ptr<Trail>> New(const TrailConfig& cfg,
                                         std::shared_ptr<util::Clock> clock = util::Clock::real());

}  // namespace solvaren::audit
