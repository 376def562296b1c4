// File and search tool figures on a generated tree of 50,000 files (about 500 MB) and on the
// machine's /usr/include when present: the built-in Grep engine against ripgrep on the same
// pattern, Glob "**/*.cpp" against `find -name '*.cpp'`, and Read of the first 2,000 lines of a
// 100 MB file. compare.sh runs this and prints the ratios.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "tools/files/read_tool.h"
#include "tools/search/glob_tool.h"
#include "tools/search/grep_tool.h"
#include "util/files.h"
#include "util/process.h"

namespace {

using namespace solvaren;
namespace fs = std::filesystem;

constexpr int kTop = 10, kMid = 10, kLeaf = 10, kFilesPerDir = 50;  // 50,000 files
constexpr size_t kFileBytes = 10 * 1024;
const char* const kExts[] = {".cpp", ".h", ".py", ".md", ".txt"};

std::string benchRoot() {
  const char* env = std::getenv("SOLVAREN_BENCH_DIR");
  return env && *env ? env : "/tmp/solvaren-files-bench";
}

// Words of source-like text; every 997th file holds one "needle_<n>" line.
std::string fileText(std::mt19937& rng, int fileNo) {
  static const char* words[] = {"int",    "return", "const",  "auto",  "value", "result", "std::string",
                                "vector", "if",     "else",   "for",   "while", "namespace", "class",
                                "struct", "void",   "static", "error", "path",  "buffer", "count"};
  std::string s;
  s.reserve(kFileBytes + 128);
  int line = 0;
  while (s.size() < kFileBytes) {
    int n = 4 + static_cast<int>(rng() % 10);
    for (int w = 0; w < n; ++w) {
      if (w) s += ' ';
      s += words[rng() % std::size(words)];
    }
    if (fileNo % 997 == 0 && line == 40) s += fmt::format(" needle_{}", fileNo);
    s += ";\n";
    ++line;
  }
  return s;
}

// The generated tree, made once and kept between runs (a marker file says it is complete).
const std::string& generatedTree() {
  static const std::string root = [] {
    std::string dir = benchRoot() + "/tree";
    std::string marker = benchRoot() + "/tree.complete";
    if (util::fileExists(marker)) return dir;
    fs::remove_all(dir);
    std::mt19937 rng(42);
    int fileNo = 0;
    for (int a = 0; a < kTop; ++a) {
      for (int b = 0; b < kMid; ++b) {
        for (int c = 0; c < kLeaf; ++c) {
          std::string d = fmt::format("{}/m{}/s{}/l{}", dir, a, b, c);
          fs::create_directories(d);
          for (int f = 0; f < kFilesPerDir; ++f, ++fileNo) {
            std::ofstream(fmt::format("{}/f{}{}", d, f, kExts[f % std::size(kExts)])) << fileText(rng, fileNo);
          }
        }
      }
    }
    std::ofstream(marker) << "ok\n";
    return dir;
  }();
  return root;
}

const std::string& bigFile() {
  static const std::string path = [] {
    std::string p = benchRoot() + "/big-100mb.txt";
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && st.st_size >= 100 * 1000 * 1000) return p;
    fs::create_directories(benchRoot());
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (size_t written = 0, i = 0; written < 100u * 1000 * 1000; ++i) {
      line = fmt::format("{:08} the quick brown fox jumps over the lazy dog, line of a large log file {}\n", i, i % 7);
      out << line;
      written += line.size();
    }
    return p;
  }();
  return path;
}

bool haveRipgrep() { return !util::lookPath("rg").empty(); }

// Times one tool call per iteration and keeps the last answer's length as a counter; `before`
// runs untimed ahead of every call (false skips the benchmark).
template <typename Tool>
void timeCalls(benchmark::State& state, Tool& tool, const util::Json& params, const char* failed,
               const std::function<bool()>& before = {}) {
  size_t bytes = 0;
  for (auto _ : state) {
    if (before) {
      state.PauseTiming();
      if (!before()) return;
      state.ResumeTiming();
    }
    auto r = tool.Execute(util::Context::background(), params);
    if (!r || !r->Success) {
      state.SkipWithError(failed);
      return;
    }
    bytes = r->Output.size();
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void runGrep(benchmark::State& state, const std::string& path, const std::string& pattern, bool builtIn) {
  if (!builtIn && !haveRipgrep()) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  tools::search::SmartGrepTool tool(tools::search::kGrepTimeout, builtIn ? "-" : util::lookPath("rg"));
  timeCalls(state, tool, {{"pattern", pattern}, {"path", path}}, "grep failed");
}

void runGlob(benchmark::State& state, const std::string& path, const std::string& pattern) {
  tools::search::GlobTool tool;
  util::Json params = {{"pattern", pattern}, {"path", path}, {"max_results", 1e9}};
  size_t lines = 0;
  for (auto _ : state) {
    auto r = tool.Execute(util::Context::background(), params);
    if (!r || !r->Success) {
      state.SkipWithError("glob failed");
      return;
    }
    lines = static_cast<size_t>(std::count(r->Output.begin(), r->Output.end(), '\n')) + 1;
  }
  state.counters["files"] = static_cast<double>(lines);
}

void runFind(benchmark::State& state, const std::string& path, const std::string& name) {
  util::ProcessOptions o;
  o.argv = {"find", path, "-name", name};
  o.maxOutput = 1;
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    o.onOutput = [&](std::string_view piece) { lines += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n')); };
    auto r = util::runProcess(util::Context::background(), o);
    if (!r || r->exitCode != 0) {
      state.SkipWithError("find failed");
      return;
    }
  }
  state.counters["files"] = static_cast<double>(lines);
}

const std::string kUsrInclude = "/usr/include";
bool haveUsrInclude() { return util::isDir(kUsrInclude); }

void BM_GrepBuiltIn_Generated(benchmark::State& s) { runGrep(s, generatedTree(), "needle_4[0-9]+", true); }
void BM_GrepRipgrep_Generated(benchmark::State& s) { runGrep(s, generatedTree(), "needle_4[0-9]+", false); }
void BM_GlobCpp_Generated(benchmark::State& s) { runGlob(s, generatedTree(), "**/*.cpp"); }
void BM_FindCpp_Generated(benchmark::State& s) { runFind(s, generatedTree(), "*.cpp"); }

void BM_GrepBuiltIn_UsrInclude(benchmark::State& s) {
  if (!haveUsrInclude()) return s.SkipWithError("no /usr/include");
  runGrep(s, kUsrInclude, "PTHREAD_MUTEX_[A-Z_]+INITIALIZER", true);
}
void BM_GrepRipgrep_UsrInclude(benchmark::State& s) {
  if (!haveUsrInclude()) return s.SkipWithError("no /usr/include");
  runGrep(s, kUsrInclude, "PTHREAD_MUTEX_[A-Z_]+INITIALIZER", false);
}
void BM_GlobHeaders_UsrInclude(benchmark::State& s) {
  if (!haveUsrInclude()) return s.SkipWithError("no /usr/include");
  runGlob(s, kUsrInclude, "**/*.h");
}
void BM_FindHeaders_UsrInclude(benchmark::State& s) {
  if (!haveUsrInclude()) return s.SkipWithError("no /usr/include");
  runFind(s, kUsrInclude, "*.h");
}

void BM_ReadFirst2000Lines_100MB(benchmark::State& state) {
  tools::files::SmartReadTool tool;
  timeCalls(state, tool, {{"path", bigFile()}}, "read failed");
}

// The first Read of the file: its times are set again before every call, which gives the file a
// new change time, so no kept count matches it and none is kept. The whole file is counted.
void BM_ReadFirst2000Lines_100MB_Uncounted(benchmark::State& state) {
  tools::files::SmartReadTool tool;
  const std::string& path = bigFile();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return state.SkipWithError("no big file");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  timeCalls(state, tool, {{"path", path}}, "read failed", [&] {
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return true;
    state.SkipWithError("cannot set the file's times");
    return false;
  });
}

// The same, once, as the first count of the process (run it alone, one process per sample:
// bench/files/first_read.py): the readers that count beside the caller are started by it.
void BM_ReadFirst2000Lines_100MB_FirstOfProcess(benchmark::State& state) {
  BM_ReadFirst2000Lines_100MB_Uncounted(state);
}

BENCHMARK(BM_GrepBuiltIn_Generated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GrepRipgrep_Generated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GlobCpp_Generated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FindCpp_Generated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GrepBuiltIn_UsrInclude)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GrepRipgrep_UsrInclude)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GlobHeaders_UsrInclude)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FindHeaders_UsrInclude)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ReadFirst2000Lines_100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_ReadFirst2000Lines_100MB_Uncounted)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_ReadFirst2000Lines_100MB_FirstOfProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
