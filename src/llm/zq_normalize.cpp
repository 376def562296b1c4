#include "llm/zq_normalize.h"

#include <array>
#include <set>
#include <utility>

#include "llm/zq_xml_tools.h"

namespace solvaren::llm {

namespace {

constexpr size_t kHeldTail = 32;

struct Marker {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<Marker, 7> filterMarkers = {{
    {"<tool_call>", "</tool_call>"},
    {"<minimax:tool_call>", "</minimax:tool_call>"},
    {"<｜DSML｜function_calls>", "</｜DSML｜function_calls>"},
    {"<function_calls>", "</function_calls>"},
    {"<｜DSML｜invoke", "</｜DSML｜invoke>"},
    {"<invoke ", "</invoke>"},
    {"<invoke>", "</invoke>"},
}};

}  // namespace

std::string prepareSystemPromptForZQ(std::string_view model, std::string_view system,
                                     const std::vector<ToolDef>& tools) {
  if (tools.empty()) return std::string(system);
  const ModelDef* row = GetModel(model);
  if (!row || !row->SupportsTools) return injectXMLToolFormat(system, tools);
  return injectXMLToolFormatLite(system, tools);
}

size_t alignToRuneStart(std::string_view s, size_t cut) {
  for (int steps = 0; steps < 4 && cut > 0 && cut < s.size(); ++steps) {
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  return cut;
}

std::string streamFilter::Push(std::string_view chunk) {
  std::string out;
  if (chunk.empty()) return out;
  pending.append(chunk);
  for (;;) {
    if (inside) {
      size_t c = pending.find(closeMarker);
      if (c == std::string::npos) return out;
      pending.erase(0, c + closeMarker.size());
      inside = false;
      closeMarker = {};
      continue;
    }
    size_t best = std::string::npos;
    const Marker* which = nullptr;
    for (const Marker& m : filterMarkers) {
      size_t p = pending.find(m.open);
      if (p != std::string::npos && (best == std::string::npos || p < best)) {
        best = p;
        which = &m;
      }
    }
    if (!which) break;
    out.append(pending, 0, best);
    pending.erase(0, best);
    inside = true;
    closeMarker = which->close;
  }
  if (pending.size() <= kHeldTail) return out;
  size_t cut = alignToRuneStart(pending, pending.size() - kHeldTail);
  if (cut == 0) return out;
  out.append(pending, 0, cut);
  pending.erase(0, cut);
  return out;
}

std::string streamFilter::Flush() {
  std::string out;
  if (!inside) out = std::move(pending);
  pending.clear();
  return out;
}

std::string toolCallSignature(std::string_view name, const util::Json& args) {
  std::string sig(name);
  sig += '|';
  if (args.is_object()) {
    // util::Json keeps object members in ascending key order.
    for (auto it = args.begin(); it != args.end(); ++it) {
      sig += it.key();
      sig += '=';
      sig += util::dumpJsonHtmlSafe(*it);
      sig += ';';
    }
  }
  return sig;
}

void NormalizeToolResponse(std::string_view /*model*/, ToolResponse* response) {
  if (!response) return;
  ParsedToolCalls parsed = parseXMLToolCalls(response->Text);
  response->Text = std::move(parsed.text);
  if (!parsed.calls.empty()) {
    std::set<std::string> seen;
    for (const types::ToolCall& c : response->ToolCalls) seen.insert(toolCallSignature(c.Name, c.Params));
    for (types::ToolCall& c : parsed.calls) {
      if (response->ToolCalls.size() >= types::kMaxCallsPerAnswer) break;
      if (seen.insert(toolCallSignature(c.Name, c.Params)).second) response->ToolCalls.push_back(std::move(c));
    }
  }
  if (!response->ToolCalls.empty()) {
    response->StopReason = kStopToolUse;
  } else if (response->StopReason.empty()) {
    response->StopReason = kStopEndTurn;
  }
}

}  // namespace solvaren::llm
