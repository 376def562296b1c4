// Costs of reading the gateway's event stream: parsing a long recorded stream (per delta), and a
// whole streamed tool turn against the loopback gateway.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "config/version.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/cloud_client.h"
#include "llm/dialect/dialect.h"
#include "llm/sse.h"
#include "llm/tool_turn.h"
#include "tools/schema.h"
#include "util/json.h"

namespace {

using namespace solvaren;
using namespace solvaren::llm;

// A recorded thinking-dialect stream: reasoning, then many small text deltas, a tool call in
// pieces, usage and the end marker.
std::string recordedStream(int deltas) {
  std::string s;
  for (int i = 0; i < 50; ++i)
    s += R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"reasoning_content":"pensando "},"finish_reason":null}]})"
         "\n\n";
  for (int i = 0; i < deltas; ++i)
    s += fmt::format(
        R"(data: {{"id":"c","object":"chat.completion.chunk","created":1,"model":"zq-code","choices":[{{"index":0,"delta":{{"content":"palavra{} "}},"finish_reason":null}}]}})"
        "\n\n",
        i % 10);
  s += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"path\":"}}]}}]})"
       "\n\n";
  s += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.go\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":2000}})"
       "\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

// The per-line work of a thinking turn: framing, the dialect's decoder, and the turn's own part
// (filtering the shown text, folding the answer), as one attempt does it without a channel.
void BM_ParseRecordedStream(benchmark::State& st) {
  const int deltas = static_cast<int>(st.range(0));
  const std::string data = recordedStream(deltas);
  const dialect::Dialect& thinking = dialect::named("zq_chat_thinking");
  util::Context ctx;
  for (auto _ : st) {
    StringReader src(data);
    EventStream events(src);
    std::unique_ptr<dialect::Decoder> decoder = thinking.decoder();
    TurnAssembler turn(thinking, true, ctx, nullptr, "zq-code");
    for (;;) {
      auto l = events.next(ctx);
      if (!l || !*l) break;
      if (!(*l)->event) continue;
      std::string_view payload = (*l)->event->data;
      if (payload == kDonePayload) break;
      decoder->decode(payload, turn);
    }
    auto r = turn.finish(*decoder);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * deltas);
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ParseRecordedStream)->Arg(10000)->Unit(benchmark::kMillisecond);

// For comparison: the same payloads read into a full JSON document.
void BM_ParseRecordedStreamWithDocument(benchmark::State& st) {
  const int deltas = static_cast<int>(st.range(0));
  const std::string data = recordedStream(deltas);
  for (auto _ : st) {
    StringReader src(data);
    EventStream events(src);
    util::Context ctx;
    size_t n = 0;
    for (;;) {
      auto l = events.next(ctx);
      if (!l || !*l) break;
      if (!(*l)->event || (*l)->event->data == kDonePayload) continue;
      auto j = util::parseJson((*l)->event->data);
      if (j) n += j->size();
    }
    benchmark::DoNotOptimize(n);
  }
  st.SetItemsProcessed(st.iterations() * deltas);
}
BENCHMARK(BM_ParseRecordedStreamWithDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

// A whole tool turn of N deltas from the loopback gateway, text drained as it arrives. With
// SOLVAREN_BENCH_GATEWAY=http://127.0.0.1:P (a running fake-gateway whose default answer is the
// stream) the turn goes there, so e2e_vs_curl.sh can compare it with curl on the same server.
void BM_EndToEndTurn(benchmark::State& st) {
  config::SetVersions("0.3.0", "1.6.3", "Varnholt");
  const int deltas = static_cast<int>(st.range(0));
  std::unique_ptr<fakes::FakeGateway> local;
  std::string origin;
  if (const char* ext = std::getenv("SOLVAREN_BENCH_GATEWAY"); ext && *ext) {
    origin = ext;
  } else {
    util::Json events = util::Json::array();
    events.push_back({{"text", "palavra "}, {"repeat", deltas}});
    events.push_back({{"usage", {{"input", 10}, {"output", deltas}}}});
    events.push_back({{"done", true}});
    fakes::GatewayScript script;
    script.defaultResponse = util::Json{{"events", events}};
    local = std::make_unique<fakes::FakeGateway>(script);
    if (!local->start()) {
      st.SkipWithError("cannot start the loopback gateway");
      return;
    }
    origin = local->origin();
  }
  auto client = NewCloudClient("k", origin + "/api", "kordexis-code", 16384, 0);
  std::vector<types::Message> msgs(1);
  msgs[0].Role = "user";
  msgs[0].Content = "hello";
  for (auto _ : st) {
    auto out = util::Channel<std::string>::make(100);
    std::jthread drain([out] {
      while (out->recv()) {
      }
    });
    auto r = (*client)->ChatWithTools(util::Context(), msgs, {}, out);
    out->close();
    drain.join();
    if (!r || r->TokensOut != deltas) {
      st.SkipWithError("turn failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * deltas);
}
BENCHMARK(BM_EndToEndTurn)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The text of one tool-turn request (kordexis-code's dialect, the 42 built-in tools, a
// 20-message conversation). Arg 0: the whole body built as a JSON document and written, tools
// included, for every request; 1: the text with the tools' part written once for the set and
// reused, as the engine keeps its set while its tools stay the same.
void BM_ToolTurnText(benchmark::State& st) {
  std::vector<ToolDef> defs;
  for (auto& s : tools::toolSchemas()) defs.push_back({s.Name, s.Description, s.Parameters});
  std::vector<types::Message> msgs;
  for (int i = 0; i < 20; ++i) {
    types::Message m;
    m.Role = i % 2 ? "assistant" : "user";
    m.Content = fmt::format("message {} with some text that stands for a turn of the conversation", i);
    msgs.push_back(std::move(m));
  }
  const ModelDef* row = GetModel("kordexis-code");
  const dialect::Dialect& d = dialect::forRow(row);
  const ToolSet kept(std::move(defs));
  size_t bytes = 0;
  const dialect::ToolTurnRequest req{{row->ID, row, 16384, 0, {}}, msgs, kept};
  for (auto _ : st) {
    std::string text = st.range(0) == 0 ? util::dumpJsonHtmlSafe(d.toolTurnBody(req)) : d.toolTurnText(req);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolTurnText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
