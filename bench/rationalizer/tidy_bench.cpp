// One turn's tidy-up (compaction check, ageing, pruning, tool-pair repair) of a long history.
#include <benchmark/benchmark.h>

#include "rationalizer/context/compaction.h"
#include "rationalizer/context/context_pressure.h"

namespace {

using namespace solvaren;
using types::Message;

// 1,000 messages, about 250,000 estimated tokens: a system prompt, the first request, then tool
// turns (call + result), answers, follow-up questions and engine notes.
std::vector<Message> longHistory() {
  std::vector<Message> h;
  Message sys;
  sys.Role = "system";
  sys.Content = std::string(40000, 's');
  h.push_back(sys);
  Message first;
  first.Role = "user";
  first.Content = "Refactor the storage layer and keep the tests green.";
  h.push_back(first);
  int id = 0;
  // The length so far picks the next message. From 2 on, slots 0, 2 and 4 each add a call and its
  // result, slot 6 a note and slot 7 an answer, so slots 1, 3 and 5 never come up here.
  while (h.size() < 1000) {
    size_t slot = h.size() % 8;
    Message m;
    if (slot < 6 && slot % 2 == 0) {
      m.Role = "assistant";
      m.Kind = types::KindAssistantToolCalls;
      m.Content = "(tools executed)";
      // Messages 8 to 14 get turn 1: three call and result pairs and the note. The answer in slot
      // 7 sets no turn.
      m.TurnID = static_cast<int64_t>(h.size() / 8);
      for (int k = 0; k < 2; ++k)
        m.ToolUses.push_back({"call_" + std::to_string(id + k), "Read",
                              util::Json{{"file_path", "/work/project/src/module_" + std::to_string(id + k) + ".go"}}});
      h.push_back(m);
      Message r;
      r.Role = "user";
      r.Kind = types::KindToolResults;
      r.TurnID = m.TurnID;
      std::string body = "File: /work/project/src/module.go\npackage storage\n\nfunc Open(path string) error {\n" +
                         std::string(420, 'x') + "\n}\n";
      r.Content = "Tool results:\n\nOK | [Read] " + body + "\n\nOK | [Read] " + body + "\n\n";
      // Uses the same ids as the calls above (call_0 and call_1 for the first pair), so every call
      // has its result; id may move on only after both loops.
      for (int k = 0; k < 2; ++k) r.ToolResults.push_back({"call_" + std::to_string(id + k), "[Read] " + body, false});
      id += 2;
      h.push_back(r);
      continue;
    }
    if (slot == 6) {
      m.Role = "user";
      m.Kind = types::KindSystemInjection;
      m.Content = "[SYSTEM] Keep going: " + std::string(200, 'n');
      m.TurnID = static_cast<int64_t>(h.size() / 8);
    } else {
      m.Role = "assistant";
      m.Kind = types::KindAssistantText;
      m.Content = std::string(900, 'a');
    }
    h.push_back(m);
  }
  // Message 999 falls in slot 7 and adds just one, so the loop already ends at exactly 1,000.
  h.resize(1000);
  return h;
}

void BM_TidyForTurn(benchmark::State& state) {
  const auto base = longHistory();
  // A fixed summary in place of a model call, so no model time enters the figure.
  rationalizer::Compactor compactor([](const util::Context&, const std::string&) -> util::Result<std::string> {
    return std::string("unused");
  });
  state.counters["messages"] = static_cast<double>(base.size());
  // Both counters describe the history before any tidying.
  state.counters["tokens"] = static_cast<double>(rationalizer::calculateMessagesTokens(base));
  for (auto _ : state) {
    state.PauseTiming();
    // The tidy-up gets a mutable history, so each iteration starts from a fresh copy, made while
    // the clock is stopped.
    auto h = base;
    state.ResumeTiming();
    // The path given is the one that call_0, the oldest Read, names.
    auto report = rationalizer::tidyForTurn(util::Context(), h, &compactor, 60, {"/work/project/src/module_0.go"});
    benchmark::DoNotOptimize(report);
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_TidyForTurn)->Unit(benchmark::kMillisecond);

}  // namespace
