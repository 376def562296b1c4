/*
 * Holds the table of known models, answers lookups and estimates from it, and writes the client's
 * result types as JSON. Cost and context estimates both start at GetModel and fall back to fixed
 * results for a name it does not find. The indexes and the pointers handed out refer to rows of
 * the static table, so those rows must never move or change. The toJson overloads use an ordered
 * type, which keeps members in the order they are set.
 */
#include <algorithm>
#include <string>
#include <unordered_map>

#include "llm/client.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::llm {

namespace {

// The local static is built once, on first use, even with several threads, and lives until the
// program ends, which keeps pointers to its rows valid.
const std::vector<ModelDef>& table() {
  static const std::vector<ModelDef> rows = {
      {"kordexis", "zq-fast", "[K]ordexis", "kordexis", "zq", "", true, "json", "", "openai_chat", 0.27, 1.1, 128000,
       true},
      {"kordexis-r1", "zq-r1", "[K]ordexis R1", "kordexis", "zq", "", false, "xml", "", "openai_chat", 0.55, 2.19,
       128000, false},
      {"kordexis-code", "zq-code", "[K]ordexis Code", "kordexis", "zq", "", true, "json", "", "zq_chat_thinking", -1, -1,
       262144, false},
  };
  return rows;
}

struct Indexes {
  std::unordered_map<std::string, const ModelDef*> byKey;  // lower-cased Key
  std::unordered_map<std::string, const ModelDef*> byID;   // ID as written
};

// Built once, before any client exists; read-only afterwards.
const Indexes& indexes() {
  static const Indexes idx = [] {
    Indexes i;
    for (const ModelDef& m : table()) {
      // emplace keeps the first entry for a repeated key, so the earlier row wins. The loop
      // variable is a reference, which makes its address that of the row and not of a copy.
      i.byKey.emplace(util::toLower(m.Key), &m);
      i.byID.emplace(m.ID, &m);
    }
    return i;
  }();
  return idx;
}

}  // namespace

std::span<const ModelDef> Models() { return table(); }

// Keys are tried before IDs, so a name that is one row's key and another row's ID gives the
// former. Case is ignored for keys only.
const ModelDef* GetModel(std::string_view name) {
  const Indexes& idx = indexes();
  if (auto it = idx.byKey.find(util::toLower(name)); it != idx.byKey.end()) return it->second;
  if (auto it = idx.byID.find(std::string(name)); it != idx.byID.end()) return it->second;
  return nullptr;
}

CostEstimate EstimateCost(std::string_view model, int tokensIn, int tokensOut) {
  const ModelDef* m = GetModel(model);
  // A negative input price marks a model without a known price; it gets the same default result as
  // an unknown model.
  if (!m || m->PriceIn < 0) return {};
  // Prices are per million tokens: at 0.5 in and 2 out, 200000 tokens in and 100000 out cost 0.1 +
  // 0.2 = 0.3.
  double cost = m->PriceIn * static_cast<double>(tokensIn) / 1000000.0 +
                static_cast<double>(tokensOut) / 1000000.0 * m->PriceOut;
  return {cost, true};
}

ContextLimits ContextLimitsFor(std::string_view model, int maxTokens) {
  const ModelDef* m = GetModel(model);
  if (!m || m->MaxContext <= 0) return {0, kUnknownModelContextLimit, kUnknownModelCompactionBudget};
  const int64_t window = m->MaxContext;
  // The answer's room is capped at a quarter of the window, so a large limit cannot use up the
  // space for input. With a window of 128000, a maxTokens of 50000 is cut to 32000 and leaves
  // 96000, while 8000 leaves 120000.
  const int64_t room = std::min<int64_t>(maxTokens > 0 ? maxTokens : kDefaultAnswerRoom, window / 4);
  return {window, window - room, window - room};
}

int64_t EstimateToolDefsTokens(const std::vector<ToolDef>& tools) {
  int64_t chars = 0;
  for (const ToolDef& t : tools) chars += static_cast<int64_t>(util::runeCount(util::dumpJson(toJson(t))));
  // Reckons four characters to a token and divides the sum once, so rounding does not add up per
  // tool: 50, 51 and 101 characters give 202 / 4 = 50.
  return chars / 4;
}

util::OrderedJson toJson(const ToolDef& t) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = t.Name;
  j["description"] = t.Description;
  j["input_schema"] = util::OrderedJson(t.InputSchema);
  return j;
}

util::OrderedJson toJson(const types::ToolCall& c) {
  util::OrderedJson j = util::OrderedJson::object();
  if (!c.ID.empty()) j["id"] = c.ID;
  j["name"] = c.Name;
  j["params"] = util::OrderedJson(c.Params);
  return j;
}

util::OrderedJson toJson(const ToolResponse& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["text"] = r.Text;
  // Written even when there are no calls, so readers find an array here; the cache counts and the
  // reasoning are left out when zero or empty.
  util::OrderedJson calls = util::OrderedJson::array();
  for (const types::ToolCall& c : r.ToolCalls) calls.push_back(toJson(c));
  j["tool_calls"] = std::move(calls);
  j["stop_reason"] = r.StopReason;
  j["tokens_in"] = r.TokensIn;
  j["tokens_out"] = r.TokensOut;
  j["model"] = r.Model;
  if (r.CacheCreation != 0) j["cache_creation"] = r.CacheCreation;
  if (r.CacheRead != 0) j["cache_read"] = r.CacheRead;
  if (!r.Reasoning.empty()) j["reasoning"] = r.Reasoning;
  return j;
}

util::OrderedJson toJson(const Response& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["content"] = r.Content;
  j["stop_reason"] = r.StopReason;
  j["tokens_in"] = r.TokensIn;
  j["tokens_out"] = r.TokensOut;
  j["model"] = r.Model;
  if (r.CacheCreation != 0) j["cache_creation"] = r.CacheCreation;
  if (r.CacheRead != 0) j["cache_read"] = r.CacheRead;
  return j;
}

util::OrderedJson toJson(const StreamEvent& e) {
  util::OrderedJson j = util::OrderedJson::object();
  // The type is the one member written on every event; a count of zero looks the same as one that
  // was never set.
  j["type"] = e.Type;
  if (!e.Content.empty()) j["content"] = e.Content;
  if (e.Error) j["error"] = e.Error->message;
  if (!e.StopReason.empty()) j["stop_reason"] = e.StopReason;
  if (e.TokensIn != 0) j["tokens_in"] = e.TokensIn;
  if (e.TokensOut != 0) j["tokens_out"] = e.TokensOut;
  return j;
}

}  // namespace solvaren::llm
