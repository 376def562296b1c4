/*
 * Records one session's events in an append-only file and in a bounded in-memory window. New
 * prepares the folder, opens the file and logs the session's start; the typed loggers fill an
 * event from templ and pass it to Log, the one place that stamps, counts, writes and keeps events.
 * Readers copy out of the window under the shared lock, while Log and the closing of the file take
 * it exclusively. Close logs the session's end before it closes the file, then judges the trail by
 * its tally of lost lines.
 */
#include "audit/trail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/files.h"
#include "util/gofmt.h"
#include "util/project_fs.h"
#include "util/secrets.h"

namespace solvaren::audit {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The error number is passed in, not read from errno, so ensureFolder can report ENOTDIR where no
// system call has failed.
util::Error sysError(const char* what, const std::string& path, int err) {
  return util::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Creates the folder (its parents as ordinary folders, itself private) when it is missing.
util::Status ensureFolder(const std::string& folder) {
  if (util::isDir(folder)) return util::ok();
  const std::string parent = util::dirName(folder);
  // The comparison leaves out a path that is its own parent, such as the root, which has nothing
  // above it to create.
  if (parent != folder && !util::isDir(parent))
    if (auto st = util::mkdirAll(parent, util::kDirMode); !st) return st;
  // Exists is tolerated because another process may create the folder after the check above. The
  // name may also belong to something else, which the check below catches.
  if (auto made = util::createProjectFolder(util::dirName(folder), util::baseName(folder), kFolderMode);
      !made && !made.error().is(util::ErrorCode::Exists))
    return util::fail(made.error());
  if (!util::isDir(folder)) return util::fail(sysError("mkdir", folder, ENOTDIR));
  return util::ok();
}

// Keys come out in the order they are assigned here. The file's lines and Export both go through
// this function, so a new field appears in both.
util::OrderedJson toOrdered(const Event& e) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = e.ID;
  j["timestamp"] = util::rfc3339Nano(e.Timestamp);
  j["session_id"] = e.SessionID;
  j["type"] = e.Type;
  j["severity"] = e.Severity;
  j["actor"] = e.Actor;
  j["action"] = e.Action;
  if (!e.Target.empty()) j["target"] = e.Target;
  if (!e.Input.is_null()) j["input"] = util::OrderedJson(e.Input);
  if (!e.Output.is_null()) j["output"] = util::OrderedJson(e.Output);
  // Empty metadata is dropped, but an empty input or output is not: a model change from "" still
  // writes "input": "".
  if (!e.Metadata.is_null() && !e.Metadata.empty()) j["metadata"] = util::OrderedJson(e.Metadata);
  if (e.Duration.count() != 0) j["duration_ns"] = e.Duration.count();
  j["success"] = e.Success;
  if (!e.Error.empty()) j["error"] = e.Error;
  return j;
}

// ID, Timestamp and SessionID stay unset here, since Log fills them for every event.
Event templ(const char* type, const char* severity, std::string actor, std::string action, bool success) {
  Event e;
  e.Type = type;
  e.Severity = severity;
  e.Actor = std::move(actor);
  e.Action = std::move(action);
  e.Success = success;
  return e;
}

}  // namespace

std::string encodeEvent(const Event& e) { return util::dumpJsonHtmlSafe(toOrdered(e)); }

Trail::Trail(std::string storagePath, std::string sessionID, util::RecordFile f, std::shared_ptr<util::Clock> clk,
             std::function<void(const util::Error&)> onFailure)
    : storagePath(std::move(storagePath)),
      sessionID(std::move(sessionID)),
      clock(std::move(clk)),
      file(std::move(f)),
      onWriteFailure(std::move(onFailure)) {}

Trail::~Trail() = default;

// Takes no lock, as it reads only const members; Log relies on that when it calls this while
// holding mu.
std::string Trail::Path() const { return util::joinPath(storagePath, sessionID + ".jsonl"); }

// The forbidden set is given with its length, 2, so the NUL counts as a character instead of
// ending the literal. The check comes before the folder is created, so a refused ID leaves nothing
// on disk.
util::Result<std::shared_ptr<Trail>> New(const TrailConfig& cfg, std::shared_ptr<util::Clock> clock) {
  // The session ID names a file inside the folder, never a path out of it.
  if (cfg.SessionID.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return util::failf("invalid session id: {}", util::jsonQuote(cfg.SessionID));
  std::string folder = cfg.StoragePath;
  if (folder.empty()) folder = util::joinPath(util::solvarenDir(), "audit");
  if (auto st = ensureFolder(folder); !st) return util::fail(st.error());
  util::registerProgramSecretFolder(folder);
  // Never through a link, never blocking on a FIFO, only a regular file; private whether new or
  // already there.
  auto file = util::RecordFile::openBelow(folder, cfg.SessionID + ".jsonl", kFileMode, /*fixMode=*/true);
  if (!file) return util::fail(file.error());
  auto trail = std::make_shared<Trail>(folder, cfg.SessionID, std::move(*file),
                                       clock ? std::move(clock) : util::Clock::real(), nullptr);
  // A start that cannot be written is what New reports (the file is there but takes nothing), so
  // the caller hears of it once, from New.
  if (auto st = trail->Log(templ("session_start", "info", "system", "session_started", true)); !st)
    return util::fail(st.error());
  // Needs no lock, because no other thread has the trail yet.
  trail->onWriteFailure = cfg.OnWriteFailure;
  return trail;
}

util::Status Trail::Log(Event e) {
  // Carries a first failure out of the locked block. The callback runs after mu is released, so it
  // may log to this trail or read it; under the lock that would deadlock, since the mutex is not
  // recursive.
  std::optional<util::Error> tell;
  util::Status written = util::ok();
  {
    std::unique_lock lk(mu);
    e.ID = fmt::format("evt-{}",
                       std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count());
    e.Timestamp = clock->now();
    e.SessionID = sessionID;
    totalEvents++;
    if (e.Type == "tool_call") toolCalls++;
    if (e.Type == "llm_request") llmRequests++;
    if (e.Type == "error") errors++;
    totalDuration += e.Duration;
    // Encoded after the stamping, so the line holds the final ID and time. The newline belongs to
    // the same append, so a line and its end are written together.
    std::string line = encodeEvent(e) + "\n";
    if (file.isOpen()) {
      written = file.append(line);
      if (!written) {
        unwritten++;
        if (!firstFailure) {
          firstFailure = written.error();
          tell = written.error();
        }
      }
    } else {
      // Leaves unwritten and firstFailure alone: an event logged after Close is reported by the
      // return value only.
      written = util::fail(util::Error(fmt::format("write {}: the trail is closed", Path())));
    }
    keptBytes += line.size();
    events.push_back(Kept{std::move(e), line.size()});
    // Three events of 400000 bytes make 1200000, over the limit of 1048576, so the oldest goes and
    // 800000 remain. A single event of 2 MiB pushes out all the others and stays, because the size
    // test stops at one.
    while (events.size() > 1 && (events.size() > kKeptEvents || keptBytes > kKeptBytes)) {
      keptBytes -= events.front().bytes;
      events.pop_front();
    }
  }
  if (tell && onWriteFailure) onWriteFailure(*tell);
  return written;
}

util::Status Trail::LogToolCall(const std::string& tool, const util::Json& params, const util::Json& result,
                        util::Duration duration, bool success, const std::string& error) {
  Event e = templ("tool_call", success ? "info" : "warning", "rationalizer", "tool_execution", success);
  e.Target = tool;
  e.Input = params;
  e.Output = result;
  e.Duration = duration;
  e.Error = error;
  return Log(std::move(e));
}

util::Status Trail::LogLLMRequest(const std::string& model, int64_t tokens, const std::string& level) {
  Event e = templ("llm_request", "info", "rationalizer", "llm_request", true);
  e.Target = model;
  e.Metadata = util::Json{{"tokens", tokens}, {"level", level}};
  return Log(std::move(e));
}

// The model is the actor here and the target stays empty, while LogLLMRequest names it as the
// target.
util::Status Trail::LogLLMResponse(const std::string& model, int64_t tokensIn, int64_t tokensOut, util::Duration duration,
                           bool success, const std::string& error) {
  Event e = templ("llm_response", success ? "info" : "warning", model, "llm_response", success);
  e.Metadata = util::Json{{"tokens_in", tokensIn}, {"tokens_out", tokensOut}};
  e.Duration = duration;
  e.Error = error;
  return Log(std::move(e));
}

// The old value travels as input and the new one as output; LogLevelChange does the same.
util::Status Trail::LogModelChange(const std::string& oldModel, const std::string& newModel) {
  Event e = templ("model_change", "info", "user", "model_changed", true);
  e.Input = oldModel;
  e.Output = newModel;
  return Log(std::move(e));
}

util::Status Trail::LogLevelChange(const std::string& oldLevel, const std::string& newLevel) {
  Event e = templ("level_change", "info", "user", "level_changed", true);
  e.Input = oldLevel;
  e.Output = newLevel;
  return Log(std::move(e));
}

// The "error" type is what raises the errors count in Log. A failed tool call is a "warning" of
// type "tool_call" and does not add to it.
util::Status Trail::LogError(const std::string& component, const std::string& operation, const std::string& error) {
  Event e = templ("error", "critical", component, operation, false);
  e.Error = error;
  return Log(std::move(e));
}

util::Status Trail::LogKillSwitch(const std::string& reason) {
  Event e = templ("kill_switch", "critical", "system", "kill_switch_activated", true);
  e.Metadata = util::Json{{"reason", reason}};
  return Log(std::move(e));
}

std::vector<Event> Trail::GetEvents() const {
  std::shared_lock lk(mu);
  std::vector<Event> out;
  out.reserve(events.size());
  for (const auto& k : events) out.push_back(k.event);
  return out;
}

// May return fewer events than Stats counts for the type, since older ones have left the window.
std::vector<Event> Trail::GetEventsByType(const EventType& type) const {
  std::shared_lock lk(mu);
  std::vector<Event> out;
  for (const auto& k : events)
    if (k.event.Type == type) out.push_back(k.event);
  return out;
}

util::Json Trail::Stats() const {
  std::shared_lock lk(mu);
  // The total is summed in nanoseconds and divided once, so short events still add up: three of
  // 400000 ns give 1 ms, not 0.
  return util::Json{{"total_events", totalEvents},
                    {"session_id", sessionID},
                    {"tool_calls", toolCalls},
                    {"llm_requests", llmRequests},
                    {"errors", errors},
                    {"total_duration", static_cast<int64_t>(totalDuration.count() / 1000000)}};
}

util::Result<std::string> Trail::Export() const {
  std::shared_lock lk(mu);
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& k : events) list.push_back(toOrdered(k.event));
  return util::dumpJsonIndentedHtmlSafe(list);
}

util::Status Trail::Close() {
  Event end = templ("session_end", "info", "system", "session_ended", true);
  // Stats releases its shared lock before Log takes the exclusive one. The totals leave out the
  // session_end event itself: after a start and three tool calls they say 4.
  end.Metadata = Stats();
  util::Status logged = Log(std::move(end));
  util::Status closed = util::ok();
  int64_t lost = 0;
  std::optional<util::Error> first;
  {
    std::unique_lock lk(mu);
    closed = file.close();
    lost = unwritten;
    first = firstFailure;
  }
  // A failed close is reported ahead of lost events. A session_end line that could not be written
  // to the open file is already in the lost count, so it is reported there.
  if (!closed) return closed;
  if (lost > 0)
    return util::fail(util::Error(fmt::format("audit trail {}: {} {} not written (first: {})", Path(), lost,
                                              lost == 1 ? "event" : "events", first ? first->message : "")));
  return logged;
}

}  // namespace solvaren::audit
