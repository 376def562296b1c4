/*
 * Filters the framework's tool schemas into the set offered to the model, and widens that set as
 * tool searches name deferred tools. promoteToolSearchResults stores the names in the session, and
 * buildToolDefs gets the discovered names back from it when a set has to be built.
 */
#include "rationalizer/prompt/tool_defs.h"

#include <set>

#include "llm/client.h"
#include "rationalizer/session.h"
#include "tools/deferred.h"
#include "tools/errors.h"
#include "tools/schema.h"

namespace solvaren::rationalizer {

llm::ToolSet buildToolDefs(Session& session, bool planMode, bool /*askMode*/) {
  const bool deferral = tools::FeatureEnabled("deferred_tools");
  return session.offeredTools(planMode, deferral, [&](const std::set<std::string>& discovered) {
    auto schemas = tools::toolSchemas();
    std::vector<llm::ToolDef> defs;
    defs.reserve(schemas.size());
    for (auto& s : schemas) {
      if (!planMode && s.Name == "DeliverPlan") continue;
      if (deferral && tools::IsDeferredTool(s.Name) && !discovered.count(s.Name)) continue;
      // The schemas are this call's own copy, so their fields can be moved out.
      defs.push_back(llm::ToolDef{std::move(s.Name), std::move(s.Description), std::move(s.Parameters)});
    }
    return llm::ToolSet(std::move(defs));
  });
}

void promoteToolSearchResults(Session& session, const std::string& resultText) {
  static const std::string kKey = "\"name\": \"";
  std::set<std::string> known;
  for (const auto& s : tools::toolSchemas()) known.insert(s.Name);

  std::vector<std::string> found;
  size_t pos = 0;
  for (;;) {
    size_t at = resultText.find(kKey, pos);
    if (at == std::string::npos) break;
    size_t start = at + kKey.size();
    size_t end = resultText.find('"', start);
    if (end == std::string::npos) break;
    std::string name = resultText.substr(start, end - start);
    // Result text can hold other "name" values, so only known deferred tools count; the scan then
    // goes on after the closing quote.
    if (known.count(name) && tools::IsDeferredTool(name)) found.push_back(std::move(name));
    pos = end + 1;
  }
  if (found.empty()) return;
  session.discoverTools(found);
}

}  // namespace solvaren::rationalizer
