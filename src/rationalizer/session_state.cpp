// Reading and writing session_state.json, and the saving of the conversation into the memory
// store. A missing or malformed file changes nothing; a write failure is said on standard error
// and returned, and a save that failed never prints its "saved" line.
#include "rationalizer/session_state.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "audit/trail.h"
#include "governor/governor.h"
#include "llm/client.h"
#include "llm/thinking.h"
#include "memory/memory.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/rationalizer.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/project_fs.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

constexpr const char* kStateFileName = "session_state.json";
// A state record is a few hundred bytes; a project's file far larger is not one of ours.
constexpr size_t kMaxProjectStateBytes = 64 * 1024;

// The per-user state file: where the user's own choices are kept.
std::string userStateFilePath() {
  std::string home = util::homeDir();
  if (!home.empty()) return util::joinPath(home, ".solvaren", kStateFileName);
  return util::absPath(util::joinPath(".solvaren", kStateFileName));
}

// The project folder when path is the state file of the workspace's .solvaren, else "". That file
// came with the project (a cloned one too): it is read and written only through the project
// walk, which follows no link.
std::string projectOf(const Services& sv, const std::string& path) {
  auto ws = sv.workspace();
  if (!ws || ws->Path.empty()) return "";
  return path == util::joinPath(ws->Path, std::string(workspace::kProjectDirName), kStateFileName) ? ws->Path : "";
}

std::string projectStateRel() { return util::joinPath(std::string(workspace::kProjectDirName), kStateFileName); }

void warn(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Only the exact names select a level; anything else is not a level.
std::optional<int> autonomyFromText(const std::string& s) {
  if (s == "low") return 0;
  if (s == "medium") return 1;
  if (s == "high") return 2;
  return std::nullopt;
}

std::string autonomyToText(int n) {
  switch (n) {
    case 0: return "low";
    case 1: return "medium";
    case 2: return "high";
    default: return "medium";
  }
}

}  // namespace

util::OrderedJson toJson(const SessionState& s) {
  util::OrderedJson j;
  j["model"] = s.Model;
  j["level"] = s.Level;
  j["autonomy"] = s.Autonomy;
  j["verbose"] = s.Verbose;
  j["thinking_mode"] = s.ThinkingMode;
  j["last_updated"] = types::isZeroTime(s.LastUpdated) ? std::string("0001-01-01T00:00:00Z")
                                                        : util::rfc3339Nano(s.LastUpdated);
  return j;
}

std::optional<SessionState> sessionStateFromJson(std::string_view text) {
  auto parsed = util::parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const util::Json& j = *parsed;
  SessionState s;
  // A member of the wrong kind makes the whole record unreadable, as a strict decoder does;
  // null leaves the member at its zero value.
  auto text_ = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto int_ = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (it->is_number_integer()) {
      out = it->get<int64_t>();
      return true;
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(it->get<uint64_t>());
      return true;
    }
    return false;
  };
  std::string updated;
  if (!text_("model", s.Model) || !text_("level", s.Level) || !text_("autonomy", s.Autonomy) ||
      !int_("verbose", s.Verbose) || !int_("thinking_mode", s.ThinkingMode) || !text_("last_updated", updated))
    return std::nullopt;
  // The zero time is written as the year 1, which the clock cannot hold: it reads back as zero.
  if (!updated.empty() && !updated.starts_with("0001-01-01T00:00:00") && !util::parseRfc3339(updated, s.LastUpdated))
    return std::nullopt;
  return s;
}

std::string Rationalizer::getStateFilePath() const {
  if (auto ws = services_.workspace(); ws && !ws->Path.empty()) {
    std::string dir = util::joinPath(ws->Path, std::string(workspace::kProjectDirName));
    if (util::isDir(dir)) return util::joinPath(dir, kStateFileName);
  }
  return userStateFilePath();
}

void Rationalizer::loadSessionState() {
  const std::string path = getStateFilePath();
  const std::string project = projectOf(services_, path);
  auto data = project.empty() ? util::readFile(path) : util::readProjectFile(project, projectStateRel(), kMaxProjectStateBytes);
  if (!data) return;
  auto st = sessionStateFromJson(*data);
  if (!st) {
    warn(fmt::format("[WARN] ignoring unreadable session state {}: not a valid state record\n", path));
    return;
  }

  bool rewrite = false;
  if (!st->Model.empty()) {
    if (llm::GetModel(st->Model)) services_.setModelName(st->Model);
    else rewrite = true;
  }
  if (!st->Level.empty()) {
    std::lock_guard lk(levelMu);
    level = st->Level;
  }

  // An autonomy that is missing or not one of the three names must not silently switch
  // approvals off: it reads as "low", where every call asks.
  int autonomy = 0;
  if (auto a = autonomyFromText(st->Autonomy)) {
    autonomy = *a;
  } else {
    warn(fmt::format("[WARN] session state autonomy {} is not \"low\", \"medium\" or \"high\"; using \"low\"\n",
                     util::quote(st->Autonomy)));
  }
  // A project's file never raises the level above the user's own choice: the per-user file's
  // level when it names one, else the level in force before this read (the start-up one).
  if (!project.empty()) {
    int ceiling = savedAutonomy.load();
    if (auto own = util::readFile(userStateFilePath()))
      if (auto rec = sessionStateFromJson(*own))
        if (auto a = autonomyFromText(rec->Autonomy)) ceiling = *a;
    if (autonomy > ceiling) {
      warn(fmt::format("[WARN] project session state autonomy {} is above the user's {}; using {}\n",
                       util::quote(st->Autonomy), util::quote(autonomyToText(ceiling)),
                       util::quote(autonomyToText(ceiling))));
      autonomy = ceiling;
    }
  }
  savedAutonomy.store(autonomy);
  if (auto u = services_.ui()) u->SetAutonomy(autonomyToText(autonomy));

  SetVerbose(static_cast<int>(st->Verbose));
  llm::thinking::SetMode(static_cast<int>(st->ThinkingMode));

  // A model that is not built in stays out of the configuration; the file is rewritten with
  // the configured one so the next start does not trip over it again.
  if (rewrite) util::ignoreResult(saveSessionState(), "said on standard error; the next save tries again");
}

util::Status Rationalizer::saveSessionState() {
  SessionState st;
  st.Model = services_.modelName();
  st.Level = GetLevel();
  if (auto u = services_.ui()) st.Autonomy = u->Autonomy();
  else st.Autonomy = autonomyToText(savedAutonomy.load());
  st.Verbose = savedVerbose.load();
  st.ThinkingMode = llm::thinking::GetMode();
  st.LastUpdated = services_.clock().now();
  const std::string data = util::dumpJsonIndented(toJson(st));

  const std::string path = getStateFilePath();
  auto failed = [](const char* what, const util::Error& e) {
    warn(fmt::format("[WARN] {}: {}\n", what, e.message));
    return util::fail(util::wrap(what, e));
  };
  if (const std::string project = projectOf(services_, path); !project.empty()) {
    if (auto r = util::writeProjectFile(project, projectStateRel(), data, util::kFileMode); !r)
      return failed("failed to save session state", r.error());
    return util::ok();
  }
  if (auto r = util::mkdirAll(util::dirName(path), util::kDirMode); !r) return failed("failed to create state dir", r.error());
  if (auto r = util::atomicWrite(path, data, util::kFileMode); !r) return failed("failed to save session state", r.error());
  return util::ok();
}

util::Status Rationalizer::SaveContext() { return saveSessionContext(); }

util::Status Rationalizer::saveSessionContext(bool closing, bool* contextSaved) {
  if (contextSaved) *contextSaved = false;
  // The state file's failure is on standard error already; the conversation is still filed.
  util::Status saved = saveSessionState();

  const std::vector<types::Message> msgs = session_.snapshot();
  // One save for the whole conversation: the exchange file is written once, not per message.
  std::vector<types::ContextEntry> entries;
  std::vector<std::string> keys;
  for (const auto& m : msgs) {
    if (m.Role == "system") continue;
    std::string content = m.Content;
    if (m.Kind == types::KindToolResults && !m.Aged) content = ageToolResultMessage(content);
    types::ContextEntry e;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.Timestamp.time_since_epoch()).count();
    e.ID = fmt::format("{}-{}", sessionID, ns);
    e.Content = fmt::format("[{}] {}", m.Role, content);
    e.CreatedAt = m.Timestamp;
    e.Tags = {m.Level_, m.Role};
    // A message filed by an earlier save is not filed again.
    std::string key = fmt::format("{}\x1f{}\x1f{:x}", e.ID, m.Role, std::hash<std::string>{}(e.Content));
    {
      std::lock_guard lk(filedMu);
      if (filed.contains(key)) continue;
    }
    entries.push_back(std::move(e));
    keys.push_back(std::move(key));
  }
  util::Status filedNow = util::ok();
  if (!entries.empty()) {
    auto mem = services_.memory();
    filedNow = mem ? mem->SaveToExchange(std::move(entries)) : util::fail("no memory store");
    if (filedNow) {
      std::lock_guard lk(filedMu);
      for (auto& key : keys) filed.insert(std::move(key));
    }
    // Otherwise they are left to the next save.
  }

  util::Status trail = util::ok();
  if (auto a = Audit(); a && closing) {
    trail = a->Close();
    if (trail) std::printf("[Audit trail salvo]\n");
    else std::printf("[Aviso: Audit trail incompleto: %s]\n", trail.error().message.c_str());
  }
  if (auto g = services_.governor()) {
    // The whole session's spending: every round of every turn, not the governor's minute.
    const auto spend = g->SessionSpend();
    std::printf("[Sessão: %lld tokens usados, custo: $%.4f]\n", static_cast<long long>(spend.tokens), spend.dollars);
  }
  if (!filedNow) {
    std::printf("\n[Aviso: contexto não salvo para a próxima sessão: %s]\n", filedNow.error().message.c_str());
    std::fflush(stdout);
    return util::fail(util::wrap("saving the conversation into memory", filedNow.error()));
  }
  if (!saved) {
    std::printf("\n[Aviso: contexto não salvo para a próxima sessão: %s]\n", saved.error().message.c_str());
    std::fflush(stdout);
    return saved;
  }
  std::printf("\n[Contexto salvo para próxima sessão]\n");
  std::fflush(stdout);
  if (contextSaved) *contextSaved = true;
  return trail;
}

}  // namespace solvaren::rationalizer
