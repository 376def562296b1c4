#include "llm/zq_normalize.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "llm/zq_xml_tools.h"

namespace solvaren::llm {

namespace {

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

// Where the text's tail that could still become an opening marker begins (a "<" from which the
// rest is the start of a marker), or the text's length when none could.
size_t possibleMarkerStart(std::string_view text) {
  size_t longest = 0;
  for (const Marker& m : filterMarkers) longest = std::max(longest, m.open.size());
  const size_t from = text.size() > longest ? text.size() - longest : 0;
  for (size_t p = text.find('<', from); p != std::string_view::npos; p = text.find('<', p + 1)) {
    const std::string_view tail = text.substr(p);
    for (const Marker& m : filterMarkers)
      if (m.open.starts_with(tail)) return p;
  }
  return text.size();
}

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
  // Only a tail that could still become an opening marker waits for the next delta; the rest,
  // the first word of an answer included, is shown now. The tail begins with "<", so the cut is
  // at the start of a character.
  const size_t cut = possibleMarkerStart(pending);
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
