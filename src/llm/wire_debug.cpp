#include "llm/wire_debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "util/files.h"
#include "util/project_fs.h"
#include "util/writer.h"
#include "util/gofmt.h"

namespace solvaren::llm {

namespace {

constexpr off_t kMaxLogSize = 10 * 1024 * 1024;
constexpr size_t kBodyExcerpt = 8192;
constexpr size_t kSystemExcerpt = 4096;
constexpr size_t kRawLineExcerpt = 2048;
constexpr int kRawLineBudget = 200;  // checked before counting, so 201 lines are written

std::atomic<int> wireState{0};  // 0 undecided, 1 on, 2 off
std::atomic<int> wireRawCount{0};
std::mutex wireMu;           // one line at a time; also guards the set-up
bool wireInitDone = false;   // the set-up runs once per process, even when it fails
std::optional<util::RecordFile> wireLogger;  // stays empty when the set-up failed

// A debug log: a line that cannot be written (a full disk) is left out, whole, and the next is
// tried; nothing else depends on it.
void writeLine(std::string_view line) {
  util::ignoreResult(wireLogger->append(line), "a debug log's line that cannot be written is left out whole");
}

std::string stamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return util::formatLocal(now, "%Y/%m/%d %H:%M:%S") + fmt::format(".{:06d} ", micros);
}

void initWireLogger() {
  std::string home = util::homeDir();
  if (home.empty()) return;
  std::string dir = util::joinPath(home, ".solvaren");
  if (!util::mkdirAll(dir, 0755)) return;  // no log: nothing else depends on it
  // The log holds the user's code and conversation: private to the user, like the other per-user
  // files, also when an earlier version left it readable by others. Opened without blocking, never
  // through a link, and only when it is a regular file; begun again once it has grown too large.
  struct stat old {};
  if (::lstat(util::joinPath(dir, "wire-debug.log").c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      old.st_size > kMaxLogSize && !util::removeProjectEntry(dir, "wire-debug.log"))
    return;
  auto opened = util::RecordFile::openBelow(dir, "wire-debug.log", 0600, /*fixMode=*/true);
  if (!opened) return;
  wireLogger.emplace(std::move(*opened));
  writeLine(stamp() + fmt::format("════ wire-debug session start: {} ════\n",
                                  util::rfc3339(std::chrono::system_clock::now())));
}

void wireWrite(const std::string& entry) {
  if (!wireEnabled()) return;
  std::lock_guard lk(wireMu);
  if (!wireInitDone) {
    wireInitDone = true;
    initWireLogger();
  }
  if (!wireLogger) return;
  std::string line = stamp() + entry;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeLine(line);
}

std::string cutWithMarker(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...(truncated)";
}

}  // namespace

bool wireEnabled() {
  int s = wireState.load();
  if (s == 1) return true;
  if (s == 2) return false;
  const char* v = std::getenv("SOLVAREN_DEBUG_WIRE");
  bool on = v && std::string_view(v) == "1";
  int expected = 0;
  wireState.compare_exchange_strong(expected, on ? 1 : 2);
  return wireState.load() == 1;
}

void wireLogRequest(std::string_view model, std::string_view dialect, std::string_view body,
                    std::string_view systemPrompt, int toolCount) {
  if (!wireEnabled()) return;
  wireWrite(fmt::format("[req model={} dialect={} tools={} body_bytes={} sys_prompt_excerpt={} body={}", model,
                        dialect, toolCount, body.size(), util::quote(cutWithMarker(systemPrompt, kSystemExcerpt)),
                        body.substr(0, std::min(body.size(), kBodyExcerpt))));
}

void wireLogRawDelta(std::string_view model, int seq, std::string_view line) {
  if (!wireEnabled()) return;
  if (wireRawCount.fetch_add(1) > kRawLineBudget) return;
  wireWrite(fmt::format("[wire-raw model={} seq={}] {}", model, seq, cutWithMarker(line, kRawLineExcerpt)));
}

void wireLogFinal(std::string_view model, const ToolResponse* r) {
  if (!wireEnabled() || !r) return;
  std::string names;
  for (size_t i = 0; i < r->ToolCalls.size(); ++i) {
    if (i) names += ',';
    names += r->ToolCalls[i].Name;
  }
  wireWrite(fmt::format("[final model={} stop={} text_len={} tool_calls={} names=[{}] tokens_in={} tokens_out={}]",
                        model, r->StopReason, r->Text.size(), r->ToolCalls.size(), names, r->TokensIn,
                        r->TokensOut));
}

void wireDebugResetForTest() {
  std::lock_guard lk(wireMu);
  wireState = 0;
  wireRawCount = 0;
  wireLogger.reset();
  wireInitDone = false;
}

}  // namespace solvaren::llm
