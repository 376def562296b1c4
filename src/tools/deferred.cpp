/*
 * Answers a tool query from an in-memory index and returns the matching schemas as JSON text.
 * Execute checks the parameters and calls Search, which picks entries by exact name or by keyword
 * score and calls Load on those it returns; schemaListing then renders each one. Search holds the
 * index lock shared throughout, loaders included, so a loader that registers into the same index
 * would deadlock. The two name predicates ask the built-in table, not this index.
 */
#include "tools/deferred.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tools/tool_spec.h"
#include "util/gofmt.h"
#include "util/strings.h"

namespace solvaren::tools {

namespace {

constexpr int kDefaultMaxResults = 5;
constexpr int kNameScore = 3;
constexpr int kDescriptionScore = 1;

// Indented by two spaces with <, > and & escaped inside texts, the form the engine scans for
// "name": "<tool>".
std::string schemaListing(const ToolSchema& s) {
  // Non-ASCII text stays raw here, which is why the loop below looks for UTF-8 bytes; invalid
  // UTF-8 is replaced instead of throwing.
  std::string text = toJson(s).dump(2, ' ', false, util::OrderedJson::error_handler_t::replace);
  // These characters occur only inside strings in JSON text, so a plain replacement is exact.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8; the extra step of two below skips
      // their last two bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isCoreTool(std::string_view name) { return toolSpecs().isCoreTool(name); }

bool IsDeferredTool(std::string_view name) { return toolSpecs().isDeferredTool(name); }

void ToolSearchTool::registerSpec(ToolSink& tools) {
  tools.add<ToolSearchTool>({
      .name = "ToolSearch",
      .description =
          "Search for available tools by name or keyword. Use 'select:Name' for exact match or keywords for search.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes},
      .forms = {{"ToolSearch", use::kParallel}},
      .offer = SchemaOffer::Core,
  });
}

DeferredTool::DeferredTool(std::string n, std::string d, std::function<ToolSchema()> l)
    : name(std::move(n)), description(std::move(d)), loader(std::move(l)) {}

ToolSchema DeferredTool::Load() {
  // Concurrent callers wait here until the schema is stored, so the dereference below has a value.
  // If the loader throws, the flag stays unset and the next call runs it again.
  std::call_once(once, [this] {
    ToolSchema s = loader();
    std::lock_guard lock(loadedMu);
    loaded = std::move(s);
  });
  std::lock_guard lock(loadedMu);
  return *loaded;
}

bool DeferredTool::IsLoaded() const {
  std::lock_guard lock(loadedMu);
  return loaded.has_value();
}

void DeferredToolRegistry::Register(std::shared_ptr<DeferredTool> tool) {
  if (!tool) return;
  std::unique_lock lock(mu);
  std::string name = tool->Name();
  // A later tool with the same name replaces the earlier one.
  deferred[name] = std::move(tool);
}

size_t DeferredToolRegistry::size() const {
  std::shared_lock lock(mu);
  return deferred.size();
}

std::vector<std::pair<std::string, std::string>> DeferredToolRegistry::ListDeferred() const {
  std::shared_lock lock(mu);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(deferred.size());
  for (const auto& [name, tool] : deferred) out.emplace_back(name, tool->Description());
  return out;  // the map keeps names in ascending byte order
}

std::vector<ToolSchema> DeferredToolRegistry::Search(std::string_view query, int maxResults) {
  std::shared_lock lock(mu);
  std::vector<ToolSchema> out;

  if (query.starts_with("select:")) {
    // Names match exactly, case included, and come back in the order asked, whatever maxResults
    // says; unknown ones are skipped.
    for (const auto& piece : util::split(query.substr(7), ",")) {
      auto it = deferred.find(std::string(util::trimSpace(piece)));
      if (it != deferred.end()) out.push_back(it->second->Load());
    }
    return out;
  }

  std::string required;
  std::vector<std::string> words;
  for (auto& term : util::fields(util::toLower(query))) {
    if (term.starts_with("+")) {
      required = term.substr(1);
    } else {
      words.push_back(std::move(term));
    }
  }

  struct Scored {
    DeferredTool* tool;
    int score;
  };
  std::vector<Scored> kept;
  for (const auto& [name, tool] : deferred) {
    std::string lname = util::toLower(tool->Name());
    std::string ldesc = util::toLower(tool->Description());
    // The required term filters but adds no points. For "+file read", a tool with "file" but not
    // "read" scores 0 and is dropped below; for "+file" alone it is kept.
    if (!required.empty() && lname.find(required) == std::string::npos &&
        ldesc.find(required) == std::string::npos) {
      continue;
    }
    int score = 0;
    for (const auto& w : words) {
      // A word counts once per field however often it occurs, so one found in both adds 3 + 1 = 4.
      if (lname.find(w) != std::string::npos) score += kNameScore;
      if (ldesc.find(w) != std::string::npos) score += kDescriptionScore;
    }
    if (score > 0 || (!required.empty() && words.empty())) kept.push_back({tool.get(), score});
  }
  // Ties keep the map's order, ascending by name. Loading waits until after the cut, so tools
  // beyond the limit are not loaded.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (maxResults < 1) maxResults = kDefaultMaxResults;
  for (size_t i = 0; i < kept.size() && i < static_cast<size_t>(maxResults); ++i) out.push_back(kept[i].tool->Load());
  return out;
}

std::string ToolSearchTool::Description() const { return std::string(builtinSpec("ToolSearch").description); }

util::Result<Result> ToolSearchTool::Execute(const util::Context&, const Params& params) {
  auto query = paramString(params, "query");
  if (!query || query->empty()) return Result::failure("query is required");
  int limit = kDefaultMaxResults;
  if (auto n = paramNumber(params, "max_results"); n && *n > 0) {
    // The cap keeps the cast within int. 2.9 becomes 2; 0.5 becomes 0, which Search turns into the
    // default of 5.
    limit = *n >= 1e9 ? 1000000000 : static_cast<int>(std::trunc(*n));
  }
  auto found = registry->Search(*query, limit);
  if (!found.empty()) {
    std::string out = fmt::format("Found {} tool(s):\n\n", found.size());
    for (const auto& s : found) {
      out += schemaListing(s);
      out += "\n\n";
    }
    return Result::ok(std::move(out));
  }
  // No match is an ok result that lists the whole index, giving names usable with "select:".
  std::vector<std::string> lines;
  for (const auto& [name, desc] : registry->ListDeferred()) lines.push_back("- " + name + ": " + desc);
  return Result::ok("No tools matched query " + util::quote(*query) + ". Available deferred tools:\n" +
                    util::join(lines, "\n"));
}

}  // namespace solvaren::tools
