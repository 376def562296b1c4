/*
 * Describes the five search tools to the registry as tables of data, one tools.add call per tool.
 * Each table gives the names a tool answers to with the uses of each name, the accepted spellings
 * of its parameters, and how its calls are classified, reported and capped. Nothing is searched
 * here; the tool classes do that when called. The flags on a name and the fields below it have to
 * agree, for instance kSign with .signature.
 */
#include "tools/search/register.h"

#include "tools/search/explore_tool.h"
#include "tools/search/glob_tool.h"
#include "tools/search/grep_tool.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::search {

namespace {

using namespace use;

// Shared by all five tools, so a tool that writes, or that cannot run beside others, needs traits
// of its own.
constexpr Traits kReadOnly{.concurrent = Answer::Yes, .readOnly = Answer::Yes};
// The listing and search names share their ageing, events and cap.
constexpr Uses kListing = kAge | kReport | kCap;

// Glob's alternatives, a list of patterns; the tool reads it when no single pattern is given.
const ParamAlias kPatternList{.target = "patterns", .keys = {"patterns"}, .rule = ParamRule::Raw};

}  // namespace

// The fields are designated initializers, which C++ requires in the order the struct declares
// them; one that is left out takes its default. In each table the capitalised name alone carries
// kClassify, and the extra names after the lower-case one carry kCall and nothing else.
void registerTools(ToolSink& tools) {
  // Used by every tool here except Grep, so a change to these keys reaches LS, Glob, Find and
  // Explore together.
  const Classification listing{.action = "read", .targetKeys = {"path", "pattern", "directory"}};
  // The fallback "." is what path becomes when a call names no folder. kListing on the first two
  // names goes with the .age, .report and .resultCap fields, and kSign with .signature.
  tools.add<SmartLSTool>({
      .name = "LS",
      .description = "Lista diretório com informações úteis",
      .traits = kReadOnly,
      .forms = {{"LS", kCall | kClassify | kParallel | kListing | kSign},
                {"ls", kCall | kParallel | kListing | kSign},
                {"list_files", kCall},
                {"list", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = {"path", "directory_path", "dir", "folder"}, .fallback = "."}},
               .options = {"hidden", "max"},
               .activity = {"searching", "listando", "path"}},
      .classification = listing,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Core,
      .age = AgeForm::Search,
      .signature = Signature::LS,
      .report = Report::Search,
      .resultCap = 16000,
  });
  // The targets "pattern" and "path" and the option names are the keys that SmartGrepTool reads,
  // so they must be spelled alike on both sides; "query", for instance, is another spelling of
  // "pattern". Grep's classification leaves out "pattern", which here is text to look for and not
  // a place. No fallback is given for path because Execute itself takes "." when it is missing.
  tools.add<SmartGrepTool>({
      .name = "Grep",
      .description = "Busca padrão em arquivos (usa ripgrep). Suporta context, type filter, glob, multiline",
      .traits = kReadOnly,
      .forms = {{"Grep", kCall | kClassify | kParallel | kListing | kSign},
                {"grep", kCall | kParallel | kListing | kSign},
                {"search_files", kCall},
                {"search", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "pattern", .keys = {"pattern", "query", "search"}},
                          {.target = "path", .keys = {"path", "dir", "folder"}}},
               .options = {"max_results", "case_insensitive", "output_mode", "context_before", "context_after", "context",
                           "type", "glob", "multiline", "fixed_string"},
               .activity = {"searching", "buscando", "pattern"}},
      .classification = Classification{.action = "read", .targetKeys = {"path", "directory"}},
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Core,
      .age = AgeForm::Search,
      .signature = Signature::Grep,
      .report = Report::Search,
      .resultCap = 16000,
  });
  // "patterns" appears twice on purpose: as one more spelling of the single pattern, and through
  // kPatternList as a raw list under its own target. Find repeats that entry because its calls go
  // to Glob, but it has no kSign and no signature.
  tools.add<GlobTool>({
      .name = "Glob",
      .description = "Busca arquivos por padrão (ex: **/*.go, src/**/*.ts)",
      .traits = kReadOnly,
      .forms = {{"Glob", kCall | kClassify | kParallel | kListing | kSign},
                {"glob", kCall | kParallel | kListing | kSign},
                {"find_files", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "pattern", .keys = {"pattern", "patterns", "glob", "name"}},
                          {.target = "path", .keys = {"path", "folder", "dir"}},
                          kPatternList},
               .options = {"max_results"},
               .activity = {"searching", "glob", "pattern"}},
      .classification = listing,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Core,
      .age = AgeForm::Search,
      .signature = Signature::Glob,
      .report = Report::Search,
      .resultCap = 16000,
  });
  // The dispatcher sends Find's names to Glob with the pattern as given.
  tools.add<FindTool>({
      .name = "Find",
      .description = "Encontra arquivos por nome (alias para Glob)",
      .traits = kReadOnly,
      .forms = {{"Find", kCall | kClassify | kParallel | kListing}, {"find", kCall | kParallel | kListing}},
      .call = {.step = CallStep::Registry,
               .tool = "Glob",
               .params = {{.target = "pattern", .keys = {"pattern", "name", "glob"}},
                          {.target = "path", .keys = {"path", "folder", "dir"}},
                          kPatternList},
               .options = {"max_results"},
               .activity = {"searching", "find", "pattern"}},
      .classification = listing,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Core,
      .age = AgeForm::Search,
      .report = Report::Search,
      .resultCap = 16000,
  });
  // Explore stands apart from the listing tools: its names carry kCap without kAge or kReport, so
  // no .age or .report is set, and its cap is kNoResultCap where the others have 16000.
  tools.add<ExploreTool>({
      .name = "Explore",
      .description = "Explores a project directory: walks filesystem, builds tree with file counts per directory, "
                     "identifies and reads key files (README, go.mod, etc). Returns structured overview. Use instead "
                     "of multiple LS/Glob/Read calls.",
      .traits = kReadOnly,
      .forms = {{"Explore", kCall | kClassify | kParallel | kCap},
                {"explore", kCall | kParallel | kCap},
                {"explore_project", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = {"path", "dir", "directory"}, .fallback = "."}},
               .activity = {"searching", "explorando", "path"}},
      .classification = listing,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Core,
      .limited = false,
      .resultCap = kNoResultCap,
  });
}

}  // namespace solvaren::tools::search
