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

util::Error sysError(const char* what, const std::string& path, int err) {
  return util::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Creates the folder (its parents as ordinary folders, itself private) when it is missing.
util::Status ensureFolder(const std::string& folder) {
  if (util::isDir(folder)) return util::ok();
  const std::string parent = util::dirName(folder);
  if (parent != folder && !util::isDir(parent))
    if (auto st = util::mkdirAll(parent, util::kDirMode); !st) return st;
  if (auto made = util::createProjectFolder(util::dirName(folder), util::baseName(folder), kFolderMode);
      !made && !made.error().is(util::ErrorCode::Exists))
    return util::fail(made.error());
  if (!util::isDir(folder)) return util::fail(sysError("mkdir", folder, ENOTDIR));
  return util::ok();
}

// Opens the session file for appending: never through a link, never blocking on a FIFO, and only
// when it is a regular file; private whether new or already there.
util::Result<int> openForAppend(const std::string& path) {
  auto opened = util::openProjectFile(util::dirName(path), util::baseName(path), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK,
                                      kFileMode);
  if (!opened) return util::fail(opened.error());
  int fd = opened->release();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail(util::Error(fmt::format("open {}: not a regular file", path)));
  }
  (void)::fchmod(fd, kFileMode);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}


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
  if (!e.Metadata.is_null() && !e.Metadata.empty()) j["metadata"] = util::OrderedJson(e.Metadata);
  if (e.Duration.count() != 0) j["duration_ns"] = e.Duration.count();
  j["success"] = e.Success;
  if (!e.Error.empty()) j["error"] = e.Error;
  return j;
}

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

Trail::Trail(std::string storagePath, std::string sessionID, int fd, std::shared_ptr<util::Clock> clk)
    : storagePath(std::move(storagePath)), sessionID(std::move(sessionID)), clock(std::move(clk)), fd(fd) {}

Trail::~Trail() {
  if (fd >= 0) ::close(fd);
}

std::string Trail::Path() const { return util::joinPath(storagePath, sessionID + ".jsonl"); }

util::Result<std::shared_ptr<Trail>> New(const TrailConfig& cfg, std::shared_ptr<util::Clock> clock) {
  // The session ID names a file inside the folder, never a path out of it.
  if (cfg.SessionID.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return util::failf("invalid session id: {}", util::jsonQuote(cfg.SessionID));
  std::string folder = cfg.StoragePath;
  if (folder.empty()) folder = util::joinPath(util::solvarenDir(), "audit");
  if (auto st = ensureFolder(folder); !st) return util::fail(st.error());
  util::registerProgramSecretFolder(folder);
  const std::string path = util::joinPath(folder, cfg.SessionID + ".jsonl");
  auto fd = openForAppend(path);
  if (!fd) return util::fail(fd.error());
  auto trail = std::make_shared<Trail>(folder, cfg.SessionID, *fd, clock ? std::move(clock) : util::Clock::real());
  trail->Log(templ("session_start", "info", "system", "session_started", true));
  return trail;
}

void Trail::Log(Event e) {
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
  std::string line = encodeEvent(e) + "\n";
  if (fd >= 0) (void)util::writeAll(fd, line);
  keptBytes += line.size();
  events.push_back(Kept{std::move(e), line.size()});
  while (events.size() > 1 && (events.size() > kKeptEvents || keptBytes > kKeptBytes)) {
    keptBytes -= events.front().bytes;
    events.pop_front();
  }
}

void Trail::LogToolCall(const std::string& tool, const util::Json& params, const util::Json& result,
                        util::Duration duration, bool success, const std::string& error) {
  Event e = templ("tool_call", success ? "info" : "warning", "rationalizer", "tool_execution", success);
  e.Target = tool;
  e.Input = params;
  e.Output = result;
  e.Duration = duration;
  e.Error = error;
  Log(std::move(e));
}

void Trail::LogLLMRequest(const std::string& model, int64_t tokens, const std::string& level) {
  Event e = templ("llm_request", "info", "rationalizer", "llm_request", true);
  e.Target = model;
  e.Metadata = util::Json{{"tokens", tokens}, {"level", level}};
  Log(std::move(e));
}

void Trail::LogLLMResponse(const std::string& model, int64_t tokensIn, int64_t tokensOut, util::Duration duration,
                           bool success, const std::string& error) {
  Event e = templ("llm_response", success ? "info" : "warning", model, "llm_response", success);
  e.Metadata = util::Json{{"tokens_in", tokensIn}, {"tokens_out", tokensOut}};
  e.Duration = duration;
  e.Error = error;
  Log(std::move(e));
}

void Trail::LogModelChange(const std::string& oldModel, const std::string& newModel) {
  Event e = templ("model_change", "info", "user", "model_changed", true);
  e.Input = oldModel;
  e.Output = newModel;
  Log(std::move(e));
}

void Trail::LogLevelChange(const std::string& oldLevel, const std::string& newLevel) {
  Event e = templ("level_change", "info", "user", "level_changed", true);
  e.Input = oldLevel;
  e.Output = newLevel;
  Log(std::move(e));
}

void Trail::LogError(const std::string& component, const std::string& operation, const std::string& error) {
  Event e = templ("error", "critical", component, operation, false);
  e.Error = error;
  Log(std::move(e));
}

void Trail::LogKillSwitch(const std::string& reason) {
  Event e = templ("kill_switch", "critical", "system", "kill_switch_activated", true);
  e.Metadata = util::Json{{"reason", reason}};
  Log(std::move(e));
}

std::vector<Event> Trail::GetEvents() const {
  std::shared_lock lk(mu);
  std::vector<Event> out;
  out.reserve(events.size());
  for (const auto& k : events) out.push_back(k.event);
  return out;
}

std::vector<Event> Trail::GetEventsByType(const EventType& type) const {
  std::shared_lock lk(mu);
  std::vector<Event> out;
  for (const auto& k : events)
    if (k.event.Type == type) out.push_back(k.event);
  return out;
}

util::Json Trail::Stats() const {
  std::shared_lock lk(mu);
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
  end.Metadata = Stats();
  Log(std::move(end));
  int closing;
  {
    std::unique_lock lk(mu);
    closing = std::exchange(fd, -1);
  }
  if (closing < 0) return util::fail(util::Error(fmt::format("close {}: file already closed", Path())));
  if (::close(closing) != 0) return util::fail(sysError("close", Path(), errno));
  return util::ok();
}

}  // namespace solvaren::audit
