// A tool call's parameters as the model sends them: the argument text parsed as the client does
// (depth-limited; anything but an object is kept as {"_raw": text}), then every registered
// tool's judgement of the call that runs before approval (concurrency, read-only, destructive),
// and the typed parameter readers and text forms. No tool is run. Input: the argument text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/registry.h"
#include "tools/traits.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<tools::Registry> registry = tools::NewRegistry();
  static const std::vector<tools::ToolInfo> listed = registry->List();

  std::string text(reinterpret_cast<const char*>(data), size);
  tools::Params params;
  if (auto j = util::parseJson(text); j && j->is_object()) params = std::move(*j);
  else params = util::Json{{"_raw", text}};

  for (const auto& info : listed) {
    const tools::Tool* tool = registry->Get(info.Name);
    if (!tool) continue;
    (void)tools::isConcurrencySafe(*tool, params);
    if (auto* ro = dynamic_cast<const tools::ReadOnlyChecker*>(tool)) (void)ro->IsReadOnly(params);
    if (auto* d = dynamic_cast<const tools::DestructiveChecker*>(tool)) (void)d->IsDestructive(params);
  }
  (void)tools::executeTraitCommand(params);
  (void)tools::valueText(params);
  for (const auto& [key, value] : params.items()) {
    (void)tools::paramString(params, key);
    (void)tools::paramNumber(params, key);
    (void)tools::paramInt(params, key);
    (void)tools::paramBool(params, key);
    (void)tools::paramArray(params, key);
    (void)tools::paramObject(params, key);
    (void)tools::valueText(value);
    (void)util::jsonToInt64(value);
  }
  (void)util::dumpJson(params);
  return 0;
}
