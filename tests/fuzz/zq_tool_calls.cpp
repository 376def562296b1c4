// The textual tool-call format a model writes into its answer: the block parser (JSON, tag and
// function-call forms), the normalisation of a finished answer, and the stream filter that
// holds the markup back while the answer streams.
// Input: one byte choosing the size of the stream's deltas, then the answer's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "llm/zq_normalize.h"
#include "llm/zq_xml_tools.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 48 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto parsed = llm::parseXMLToolCalls(text);
  for (const auto& c : parsed.calls) (void)llm::toolCallSignature(c.Name, c.Params);
  (void)llm::normalizeFunctionCallsBlocks(text);
  (void)llm::coerceJSONValue(text);
  (void)llm::parseToolCallInner(text);
  (void)llm::extractFirstTag(text, "name");
  (void)llm::extractAttr(text, "name");

  llm::streamFilter filter;
  std::string shown;
  for (size_t at = 0; at < text.size(); at += piece) shown += filter.Push(text.substr(at, piece));
  shown += filter.Flush();

  llm::ToolResponse r;
  r.Text = std::string(text);
  llm::NormalizeToolResponse("zq-fast", &r);
  return 0;
}
