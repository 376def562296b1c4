/*
 * Appends each skill run as one JSON line to a log under the home folder and turns that log back
 * into sorted entries, counts and printable tables. Log is the single writer, with LogStart as a
 * shortcut into it. GetHistory is the single reader, and both GetStats and the manager's history
 * methods build on it. Nothing is cached between calls, so a read sees what was appended before
 * it. An empty logPath_ turns the writing, reading and clearing into no-ops that report no error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "skills/executor.h"
#include "util/files.h"
#include "util/project_fs.h"

namespace solvaren::skills {

namespace {

// Counted without the newline: a line of exactly 65536 bytes is still read, one byte more stops
// the reading.
constexpr size_t kMaxLogLine = 64 * 1024;

// The first variable that is set and not empty wins, so an empty USER falls through to USERNAME.
std::string userFromEnv() {
  for (const char* k : {"USER", "USERNAME"})
    if (const char* v = std::getenv(k); v && *v) return v;
  return "unknown";
}

// The dash takes three bytes in UTF-8, so it is appended as a string; n counts dashes, not bytes.
std::string rule(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += "─";
  return r;
}

// Timestamp, skill name and status are required, and the timestamp must parse, because GetHistory
// sorts on it. The other fields fall back to an empty object, 0 or empty text, so a line without
// "error", as Log writes for a run that had none, still decodes.
std::optional<HistoryEntry> decode(std::string_view line) {
  auto j = util::parseJson(line);
  if (!j || !j->is_object()) return std::nullopt;
  HistoryEntry e;
  auto ts = util::jsonString(*j, "timestamp");
  auto name = util::jsonString(*j, "skill_name");
  auto status = util::jsonString(*j, "status");
  util::WallTime t;
  if (!ts || !name || !status || !util::parseRfc3339(*ts, t)) return std::nullopt;
  e.Timestamp = *ts;
  e.SkillName = *name;
  e.Status = *status;
  if (j->contains("arguments") && (*j)["arguments"].is_object()) e.Arguments = (*j)["arguments"];
  e.Duration = util::jsonInt(*j, "duration").value_or(0);
  e.Error = util::jsonStringOr(*j, "error", "");
  e.User = util::jsonStringOr(*j, "user", "");
  return e;
}

// Whole milliseconds are cut, not rounded: 999,999,999 ns gives "999ms", while 1,500,000,000 ns
// gives "1.5s".
std::string durationText(int64_t ns) {
  int64_t ms = ns / 1'000'000;
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
}

}  // namespace

// Only the last part of the project path picks the folder, so /a/app and /b/app use the same log.
HistoryLogger::HistoryLogger(const std::string& projectDir) {
  std::string home = util::homeDir();
  if (!home.empty())
    logPath_ = util::joinPath(home, ".solvaren", "projects", util::baseName(projectDir), "skill_history.log");
}

HistoryLogger HistoryLogger::AtPath(std::string logPath) {
  HistoryLogger h;
  h.logPath_ = std::move(logPath);
  return h;
}

util::Status HistoryLogger::Log(util::WallTime when, const std::string& skill, const util::Json& args,
                                const std::string& status, util::Duration duration, const std::string& error,
                                const std::string& user) {
  if (logPath_.empty()) return util::ok();
  if (auto st = util::mkdirAll(util::dirName(logPath_), 0755); !st) return st;
  // The ordered object keeps the fields in the order they are set here, so the lines of the log
  // all read alike.
  util::OrderedJson j;
  j["timestamp"] = util::rfc3339Nano(when);
  j["skill_name"] = skill;
  // Arguments that are not an object are logged as {}, the same form decode falls back to.
  j["arguments"] = args.is_object() ? args : util::Json::object();
  j["status"] = status;
  j["duration"] = duration.count();
  if (!error.empty()) j["error"] = error;
  j["user"] = user;
  // The newline belongs to the same append as the record, so the next record starts on its own
  // line.
  std::string line = util::dumpJson(j) + "\n";
  return util::appendProjectFile(util::dirName(logPath_), util::baseName(logPath_), line, 0644);
}

util::Status HistoryLogger::LogStart(const std::string& skill, const util::Json& args) {
  return Log(util::WallClock::now(), skill, args, "running", util::Duration{0}, "", userFromEnv());
}

std::vector<HistoryEntry> HistoryLogger::GetHistory(int limit) const {
  std::vector<HistoryEntry> out;
  if (logPath_.empty()) return out;
  auto opened = util::openRegularForRead(logPath_);
  if (!opened) return out;
  util::DirFd f(*opened);
  std::string line;
  bool tooLong = false;
  char buf[8192];
  // The buffer is cleared even when decode refuses the line, so a damaged line is skipped without
  // spoiling the one after it.
  auto flush = [&] {
    if (auto e = decode(line)) out.push_back(std::move(*e));
    line.clear();
  };
  while (!tooLong) {
    ssize_t got = ::read(f.get(), buf, sizeof buf);
    // A signal may interrupt the read before any data came; that is no end of file, so the read is
    // tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const size_t n = static_cast<size_t>(got);
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        flush();
        continue;
      }
      line += buf[i];
      if (line.size() > kMaxLogLine) {
        tooLong = true;
        break;
      }
    }
  }
  // A last line without a newline still counts, but the piece of an overlong line is dropped.
  // Entries read before that line are kept.
  if (!tooLong && !line.empty()) flush();
  // Sorting uses the parsed instants because text order fails across offsets: 10:00+02:00 is 08:00
  // UTC and so older than 09:00Z, though its text sorts later. The index leads back to the entry,
  // and each one is moved out once.
  std::vector<std::pair<util::WallTime, size_t>> keys;
  for (size_t i = 0; i < out.size(); ++i) {
    util::WallTime t;
    util::parseRfc3339(out[i].Timestamp, t);
    keys.emplace_back(t, i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<HistoryEntry> sorted;
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  // The cut comes after the sort, so it keeps the newest entries and not the first lines of the
  // file.
  if (limit > 0 && static_cast<size_t>(limit) < sorted.size()) sorted.resize(static_cast<size_t>(limit));
  return sorted;
}

// Start records are skipped, so a run logged as "running" and later as "success" counts once. A
// status outside the three known ones raises only Total and Executions.
HistoryStats HistoryLogger::GetStats() const {
  HistoryStats s;
  for (const auto& e : GetHistory(0)) {
    if (e.Status == "running") continue;
    s.Total++;
    auto& per = s.PerSkill[e.SkillName];
    per.Executions++;
    if (e.Status == "success") {
      s.Successes++;
      per.Success++;
    } else if (e.Status == "error") {
      s.Errors++;
      per.Errors++;
    } else if (e.Status == "cancelled") {
      s.Cancelled++;
    }
  }
  return s;
}

util::Status HistoryLogger::ClearHistory() {
  // A log that does not exist is already clear. An existing one is replaced by an empty file, not
  // removed.
  if (logPath_.empty() || !util::fileExists(logPath_)) return util::ok();
  return util::atomicWrite(logPath_, "", 0644);
}

std::string HistoryStats::Format() const {
  // This return also guards the percentage below against division by zero; 3 successes of 4 give
  // 75.0%.
  if (Total == 0) return "Nenhuma execução registrada";
  std::string out = fmt::format(
      "\nEstatísticas de Execução:\n{}\nTotal: {}\nSucesso: {} ({:.1f}%)\nErro: {}\nCancelado: {}\n", rule(25), Total,
      Successes, 100.0 * Successes / Total, Errors, Cancelled);
  if (!PerSkill.empty()) {
    out += "\nPor Skill:\n";
    for (const auto& [name, st] : PerSkill)
      out += fmt::format("  {}: {} exec, {} ok, {} err\n", name, st.Executions, st.Success, st.Errors);
  }
  return out;
}

std::string formatHistoryTable(const std::vector<HistoryEntry>& entries, const std::string& name) {
  if (entries.empty())
    return name.empty() ? "Nenhuma execução registrada" : fmt::format("Nenhuma execução de '{}' encontrada", name);
  std::string out = "\nHistórico de Execuções:\n" + rule(61) + "\n";
  for (const auto& e : entries) {
    // "2006-01-02T15:04..." as written, in the writer's own offset.
    std::string when = e.Timestamp.size() >= 16 ? e.Timestamp.substr(0, 10) + " " + e.Timestamp.substr(11, 5) : e.Timestamp;
    std::string args;
    for (const auto& [k, v] : e.Arguments.items()) args += (args.empty() ? "" : " ") + k + "=" + plainValue(v);
    if (args.empty()) args = "-";
    // Twelve bytes and three dots fill the column of 15: "environment=staging" becomes
    // "environment=...".
    if (args.size() > 15) args = args.substr(0, 12) + "...";
    const char* mark = e.Status == "error" ? "✗" : e.Status == "cancelled" ? "○" : "✓";
    out += fmt::format("  {}  {:<12} {:<15} {} {}  ({})\n", when, e.SkillName, args, mark, e.Status,
                       durationText(e.Duration));
  }
  out += rule(61) + "\n";
  return out;
}

std::vector<HistoryEntry> Manager::GetHistory(const std::string& name, int limit) const {
  auto all = HistoryLogger(projectDir_).GetHistory(limit);
  if (name.empty()) return all;
  std::vector<HistoryEntry> out;
  for (auto& e : all)
    if (e.SkillName == name) out.push_back(std::move(e));
  return out;
}

std::string Manager::FormatHistory(const std::string& name, int limit) const {
  return formatHistoryTable(GetHistory(name, limit), name);
}

}  // namespace solvaren::skills
