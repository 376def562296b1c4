/*
 * Plays scripted replies in place of a model and records the calls made on it. StreamWithTools
 * picks a reply, copies its steps and starts a thread in run, which feeds the returned channel and
 * calls the observer. The mutex mu guards the state shared by callers and runs, and record takes
 * it itself, so no caller may hold it when recording. A run sets its stop reason, closes its
 * channel and only then counts itself out, which is what waitIdle waits for.
 */
#include "fakes/fake_engine/fake_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/channel.h"
#include "util/files.h"

namespace solvaren::fakes {

namespace {

// The engine's text channel capacity.
constexpr size_t kTextCapacity = 100;

std::string str(const util::Json& j, const char* key) { return util::jsonStringOr(j, key, ""); }

}  // namespace

FakeEngine::FakeEngine(util::Json s, std::shared_ptr<agent::Observer> obs, std::string rec)
    : script(std::move(s)), observer(std::move(obs)), recordPath(std::move(rec)) {}

FakeEngine::~FakeEngine() {
  // The threads are moved out under the lock but joined without it, because a run needs mu to
  // record and to finish; joining with mu held would deadlock. Nothing here cancels a run, so
  // destruction takes as long as the runs still going.
  std::list<std::jthread> ts;
  {
    std::lock_guard lk(mu);
    ts.swap(runs);
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

util::Result<std::shared_ptr<FakeEngine>> FakeEngine::FromFile(const std::string& scriptPath,
                                                               std::shared_ptr<agent::Observer> obs,
                                                               std::string rec) {
  auto text = util::readFile(scriptPath);
  if (!text) return util::fail(util::wrap("reading fake engine script", text.error()));
  auto j = util::parseJson(*text);
  if (!j) return util::fail(util::wrap("parsing fake engine script", j.error()));
  if (!j->is_object()) return util::fail("parsing fake engine script: want an object");
  return std::make_shared<FakeEngine>(std::move(*j), std::move(obs), std::move(rec));
}

void FakeEngine::record(util::Json r) {
  // The line is made before r is moved into records_. One lock covers both the list and the file,
  // so the two keep the same order.
  std::string line = util::dumpJson(r) + "\n";
  std::lock_guard lk(mu);
  records_.push_back(std::move(r));
  if (recordPath.empty()) return;
  // Opened and closed for each record, so a line can be read from the file as soon as record
  // returns. If the open fails, the record stays in memory only.
  int fd = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::vector<util::Json> FakeEngine::records() {
  std::lock_guard lk(mu);
  return records_;
}

bool FakeEngine::waitIdle(util::Duration d) {
  std::unique_lock lk(mu);
  // True at once when no run was ever started.
  return idle.wait_for(lk, d, [&] { return active == 0; });
}

std::string FakeEngine::GetModel() {
  std::lock_guard lk(mu);
  return model;
}

agent::Phase FakeEngine::GetPhase() {
  std::lock_guard lk(mu);
  return phase;
}

std::string FakeEngine::GetWorkspacePath() {
  std::lock_guard lk(mu);
  return workspace;
}

std::string FakeEngine::LastStopReason() {
  std::lock_guard lk(mu);
  return stopReason;
}

void FakeEngine::SetModel(const std::string& m) {
  {
    // The inner block releases mu before record locks it again; std::mutex is not recursive.
    std::lock_guard lk(mu);
    model = m;
  }
  record({{"op", "set_model"}, {"model", m}});
}

void FakeEngine::SetPendingSkill(const util::Json& skill) { record({{"op", "pending_skill"}, {"skill", skill}}); }

void FakeEngine::SetPhase(agent::Phase p) {
  {
    std::lock_guard lk(mu);
    phase = p;
  }
  record({{"op", "set_phase"}, {"phase", static_cast<int>(p)}});
}

util::Status FakeEngine::SwitchWorkspace(const std::string& path) {
  // Recorded before the check, so a refused switch appears in the records too, while workspace
  // keeps its old value.
  record({{"op", "switch_workspace"}, {"path", path}});
  if (!util::isDir(path)) return util::failf("switching workspace: not a directory: {}", path);
  std::lock_guard lk(mu);
  workspace = path;
  return util::ok();
}

std::string FakeEngine::HandleInit(const std::vector<std::string>& args) {
  record({{"op", "init"}, {"args", args}});
  // The real engine writes the project's default files under its marker folder.
  std::string ws = GetWorkspacePath();
  if (!ws.empty() && !args.empty() && args[0] == "default") (void)util::mkdirAll(util::joinPath(ws, ".solvaren"));
  return "ok";
}

// The first reply in script order whose text occurs in the message wins: "write" also matches
// "rewrite it". A reply without "match" reads as the empty string, which occurs in every message,
// so it hides the replies after it. The pointer leads into script, which is const and lives as
// long as the engine.
const util::Json* FakeEngine::replyFor(const std::string& message) const {
  if (auto it = script.find("replies"); it != script.end() && it->is_array()) {
    for (const auto& r : *it) {
      std::string m = str(r, "match");
      if (message.find(m) != std::string::npos) return &r;
    }
  }
  if (auto it = script.find("default"); it != script.end() && it->is_object()) return &*it;
  return nullptr;
}

util::Result<agent::TextStream> FakeEngine::StreamWithTools(const util::Context& ctx, const std::string& message) {
  record({{"op", "stream"}, {"text", message}});
  const util::Json* reply = replyFor(message);
  if (!reply) return util::fail("fake engine: no scripted reply");
  if (auto e = reply->find("error"); e != reply->end() && e->is_string()) return util::fail(e->get<std::string>());
  // A reply without steps still starts a run, which closes its channel at once with the reason
  // "done".
  util::Json steps = reply->contains("steps") ? (*reply)["steps"] : util::Json::array();

  auto out = util::Channel<std::string>::make(kTextCapacity);
  std::lock_guard lk(mu);
  // Counted before the thread exists and before the caller gets the channel, so a waitIdle right
  // after this call cannot miss the run.
  ++active;
  runs.emplace_back([this, ctx, steps = std::move(steps), out] { run(ctx, steps, out); });
  return out;
}

void FakeEngine::run(util::Context ctx, util::Json steps, agent::TextStream out) {
  auto send = [&](const std::string& text) { return out->send(ctx, text); };
  bool cancelled = false;
  for (const auto& step : steps) {
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    // The order of these tests matters: a token step may carry its own sleep_ms, so the plain
    // pause is tested last.
    if (step.contains("token")) {
      int repeat = static_cast<int>(util::jsonInt(step, "repeat").value_or(1));
      int64_t sleepMs = util::jsonInt(step, "sleep_ms").value_or(0);
      std::string text = str(step, "token");
      for (int i = 0; i < repeat && !cancelled; ++i) {
        // The pause comes before each chunk, the first included: repeat 3 with sleep_ms 50 sends
        // at about 50, 100 and 150 ms. A pause or send cut short by the context ends the run.
        if (sleepMs > 0 && !util::sleepFor(ctx, std::chrono::milliseconds(sleepMs))) cancelled = true;
        else if (!send(text)) cancelled = true;
      }
    } else if (step.contains("activity")) {
      const auto& a = step["activity"];
      if (observer) observer->OnActivity(str(a, "type"), str(a, "status"), str(a, "message"), str(a, "detail"));
    } else if (step.contains("tool_result")) {
      const auto& r = step["tool_result"];
      if (observer)
        observer->OnToolResult(str(r, "name"), util::jsonBool(r, "success").value_or(false), str(r, "output"),
                               str(r, "error"), std::chrono::milliseconds(util::jsonInt(r, "duration_ms").value_or(0)));
    } else if (step.contains("approval")) {
      const auto& a = step["approval"];
      // The run waits here for the answer. Without an observer the answer is no.
      bool ok = observer && observer->RequestApproval(str(a, "tool"), str(a, "description"), str(a, "risk"));
      record({{"op", "approval"}, {"tool", str(a, "tool")}, {"approved", ok}});
      std::string text = str(step, ok ? "approved" : "denied");
      if (!text.empty() && !send(text)) cancelled = true;
    } else if (step.contains("approvals")) {
      // Several calls of one parallel batch ask at once, each on its own task.
      std::vector<std::jthread> asks;
      for (const auto& a : step["approvals"]) {
        // Each task holds a reference into steps, which stays valid because the tasks are joined
        // before this step ends.
        asks.emplace_back([this, &a] {
          bool ok = observer && observer->RequestApproval(str(a, "tool"), str(a, "description"), str(a, "risk"));
          record({{"op", "approval"}, {"tool", str(a, "tool")}, {"approved", ok}});
        });
      }
      // Destroying a jthread joins it, so all answers are in before the next step. Their records
      // stand in the order of the answers, not of the script.
      asks.clear();
    } else if (step.contains("sleep_ms")) {
      if (!util::sleepFor(ctx, std::chrono::milliseconds(util::jsonInt(step, "sleep_ms").value_or(0)))) cancelled = true;
    }
    if (cancelled) break;
  }
  if (cancelled) record({{"op", "cancelled"}});
  {
    // Set before the channel closes, so a reader that has seen the end of the stream finds this
    // run's reason. With overlapping runs the last to get here wins.
    std::lock_guard lk(mu);
    stopReason = cancelled ? "context_cancelled" : "done";
  }
  out->close();
  std::lock_guard lk(mu);
  --active;
  idle.notify_all();
}

}  // namespace solvaren::fakes
