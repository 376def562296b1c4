// probe memory OP: the layered memory store of the configuration (by default
// $HOME/.solvaren/memory). add and exchange print the counts afterwards; context and search
// print the entries as a JSON array; stats prints the counts.
#include <charconv>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "memory/memory.h"
#include "probe/probe.h"
#include "util/json.h"

namespace {

using namespace solvaren;

// Opens the configured memory store, performs one operation on it and prints the outcome as
// indented JSON. The two writing forms share one save step that reports the counts after the
// write, while reading forms turn the entries or counts into JSON directly. A store error ends
// with status 1, and arguments that match no form end as a usage error.
constexpr const char* kUsage =
    "memory add hot|exchange TEXT | exchange TEXT | context BUDGET | search QUERY | stats";
constexpr int kSearchLimit = 5;

util::OrderedJson statsJson(const memory::Memory& m) {
  util::OrderedJson j = util::OrderedJson::object();
  for (const auto& [k, v] : m.Stats()) j[k] = v;
  return j;
}

util::OrderedJson entriesJson(const std::vector<types::ContextEntry>& entries) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& e : entries) a.push_back(types::toJson(e));
  return a;
}

int failed(const util::Error& e) {
  fprintf(stderr, "%s\n", e.message.c_str());
  return 1;
}

}  // namespace

PROBE_COMMAND(memory, "memory add hot|exchange TEXT | exchange TEXT | context BUDGET | search QUERY | stats") {
  if (args.empty()) return probe::usage(kUsage);
  auto cfg = config::Load("");
  // A configuration that fails to load is no error here; the default memory settings are used
  // instead.
  config::MemoryConfig mc = cfg ? cfg->Memory : config::DefaultConfig().Memory;
  auto opened = memory::New(mc);
  if (!opened) return failed(util::wrap("creating memory system", opened.error()));
  // m refers to the object that opened owns, so opened has to stay in scope as long as m is used.
  auto& m = **opened;
  const std::string& op = args[0];

  // Both outcomes return an exit status, which the callers below pass straight on. Any layer other
  // than "hot" goes to the exchange store, so the names are checked before the call.
  auto save = [&](const std::string& layer, const std::string& text) {
    types::ContextEntry e;
    e.Content = text;
    auto st = layer == "hot" ? m.Add(e) : m.SaveToExchange(e);
    if (!st) return failed(st.error());
    printf("%s\n", util::dumpJsonIndented(statsJson(m)).c_str());
    return 0;
  };

  if (op == "add" && args.size() == 3 && (args[1] == "hot" || args[1] == "exchange")) return save(args[1], args[2]);
  if (op == "exchange" && args.size() == 2) return save("exchange", args[1]);
  if (op == "context" && args.size() == 2) {
    int budget = 0;
    auto [p, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), budget);
    // The whole argument must be a number: "100" leaves p at the end, "100x" stops at the x and is
    // refused. Empty or overflowing text sets ec.
    if (ec != std::errc() || p != args[1].data() + args[1].size()) return probe::usage(kUsage);
    printf("%s\n", util::dumpJsonIndented(entriesJson(m.GetContext("", budget))).c_str());
    return 0;
  }
  if (op == "search" && args.size() == 2) {
    auto found = m.Search(args[1], kSearchLimit);
    if (!found) return failed(found.error());
    printf("%s\n", util::dumpJsonIndented(entriesJson(*found)).c_str());
    return 0;
  }
  if (op == "stats" && args.size() == 1) {
    printf("%s\n", util::dumpJsonIndented(statsJson(m)).c_str());
    return 0;
  }
  return probe::usage(kUsage);
}
