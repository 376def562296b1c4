/*
 * Builds a prompt context from a project's exchange.json and its running summary, and shrinks that
 * file through a caller-supplied summarize function. Entries are read afresh from disk on each
 * operation, while summaries are loaded once at construction and then kept in memory, with each
 * update also written out. `mu` guards the current project, the function, the summaries and the
 * counters, and is released before the function is called. `opMu` is taken before `mu` and spans a
 * whole load, change and save of the entry file. SetSummarizeFunc must come before
 * SummarizeAndStore, but CleanLargeEntries falls back to plain cutting without it.
 */
#include "memory/smart_context.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "util/files.h"
#include "util/json.h"
#include "util/utf8.h"
#include "util/walk.h"
#include "memory/names.h"

namespace solvaren::memory {
namespace {

constexpr int kDefaultBudget = 10240;
// Entries above this estimate are left out of the context text and are the ones SummarizeAndStore
// condenses.
constexpr int64_t kMaxEntryTokens = 5000;
// In bytes: 5000 tokens at 3.5 bytes each. Head and tail below are two thirds and one third of it,
// 17499 together, and the cut marker comes on top.
constexpr size_t kShownMax = 17500;
constexpr size_t kShownHead = 11666;
constexpr size_t kShownTail = 5833;
constexpr int kEntrySummaryTokens = 5000;
constexpr int kWarmSummaryTokens = 8000;
// Bounds the old summary plus the new entries in one request; the fixed prompt text is not
// counted.
constexpr int64_t kWarmInputTokens = 16000;
constexpr std::string_view kCutMarker = "\n\n[... conteúdo truncado ...]\n\n";

// Parsed by fmt at run time: the first {} takes the token limit, the second the content. Another
// literal brace here would have to be doubled, while braces inside the content are copied as they
// are.
constexpr const char* kEntryPrompt =
    "Resuma o seguinte conteúdo em no máximo {} tokens.\n"
    "Mantenha informações técnicas importantes (arquivos, comandos, decisões).\n"
    "Use bullet points.\n\nCONTEÚDO:\n{}\n\nRESUMO:";

constexpr const char* kWarmPrompt =
    "Crie um resumo executivo do seguinte contexto de projeto.\n\n"
    "REGRAS:\n"
    "1. Máximo {} tokens\n"
    "2. Estrutura: Projeto → Principais mudanças → Estado atual → Pendências\n"
    "3. Mantenha detalhes técnicos (caminhos, versões, comandos importantes)\n"
    "4. Use bullet points\n"
    "5. Foque no que é relevante para continuar o trabalho\n\n"
    "CONTEÚDO:\n{}\n\nRESUMO EXECUTIVO:";

// An unset time is written as the year 1 text, which parseTime turns back into the unset value, so
// it survives a save and a load.
std::string timeText(util::WallTime t) {
  if (t == util::WallTime{}) return "0001-01-01T00:00:00Z";
  return util::rfc3339Nano(t);
}

util::WallTime parseTime(const util::Json& j, const char* key) {
  util::WallTime t{};
  if (auto s = util::jsonString(j, key); s && !s->starts_with("0001-01-01T00:00:00")) util::parseRfc3339(*s, t);
  return t;
}

util::OrderedJson entryToJson(const MemoryEntry& e) {
  util::OrderedJson j;
  j["id"] = e.ID;
  j["layer"] = e.Layer;
  j["content"] = e.Content;
  j["tokens"] = e.Tokens;
  j["created_at"] = timeText(e.CreatedAt);
  // The key is left out when there are no tags; entriesFrom reads a missing key as an empty list.
  if (!e.Tags.empty()) j["tags"] = e.Tags;
  return j;
}

// One item that is not an object rejects the whole array, so a partly understood file is never
// saved back with entries missing. Missing fields inside an object just take defaults.
std::optional<std::vector<std::shared_ptr<MemoryEntry>>> entriesFrom(const util::Json& arr) {
  if (!arr.is_array()) return std::nullopt;
  std::vector<std::shared_ptr<MemoryEntry>> out;
  for (const auto& item : arr) {
    if (!item.is_object()) return std::nullopt;
    auto e = std::make_shared<MemoryEntry>();
    e->ID = util::jsonStringOr(item, "id", "");
    e->Layer = util::jsonStringOr(item, "layer", "");
    e->Content = util::jsonStringOr(item, "content", "");
    e->Tokens = util::jsonInt(item, "tokens").value_or(0);
    e->CreatedAt = parseTime(item, "created_at");
    if (auto it = item.find("tags"); it != item.end() && it->is_array())
      for (const auto& t : *it)
        if (t.is_string()) e->Tags.push_back(t.get<std::string>());
    out.push_back(std::move(e));
  }
  return out;
}

std::string shownContent(const std::string& content) {
  if (content.size() <= kShownMax) return content;
  return std::string(util::cutBytes(content, kShownHead)) + std::string(kCutMarker) +
         std::string(util::cutBytesTail(content, kShownTail));
}

}  // namespace

// Counts bytes, so an accented letter in UTF-8 weighs more than a plain one. Truncation makes
// 17503 bytes 5000 tokens and 17504 bytes 5001, which is where an entry starts to count as large.
int64_t estimateSmartTokens(std::string_view text) {
  return static_cast<int64_t>(static_cast<double>(text.size()) / 3.5);
}

SmartContextManager::SmartContextManager(std::string baseDir) : baseDir_(std::move(baseDir)) {
  if (baseDir_.empty()) {
    std::string home = util::homeDir();
    baseDir_ = home.empty() ? util::joinPath(".solvaren", "memory") : util::joinPath(home, ".solvaren", "memory");
  }
  // Runs without `mu`, since no other thread can have the object yet.
  loadAllWarmSummaries();
}

// Named projects sit one level down, so a project called "global" does not collide with the global
// files.
std::string SmartContextManager::projectDir(const std::string& project) const {
  return project.empty() ? util::joinPath(baseDir_, "global") : util::joinPath(baseDir_, "projects", project);
}

void SmartContextManager::SetSummarizeFunc(SummarizeFunc fn) {
  std::unique_lock lk(mu);
  summarizeFunc_ = std::move(fn);
}

// The name becomes a folder under the base, so it is checked before anything changes; a refused
// name leaves the current project as it was. No file is read here, as the summaries of all
// projects are already in memory.
util::Status SmartContextManager::SetProject(const std::string& name) {
  if (!name.empty() && !isPlainName(name))
    return util::fail(fmt::format("invalid project name {}", util::quote(name)), util::ErrorCode::InvalidArgument);
  std::unique_lock lk(mu);
  currentProject_ = name;
  return util::ok();
}

// Each call builds new entry objects, so callers may change them without a lock and nothing
// reaches the disk until saveProjectEntries.
std::vector<std::shared_ptr<MemoryEntry>> SmartContextManager::loadProjectEntries(const std::string& project) const {
  auto text = util::readFile(util::joinPath(projectDir(project), "exchange.json"));
  if (!text) return {};
  auto parsed = util::parseJson(*text);
  if (!parsed) return {};
  if (auto arr = entriesFrom(*parsed); arr && !arr->empty()) return *arr;
  // Also accepts an object with the list under "entries"; the next save writes it back as a bare
  // array.
  if (parsed->is_object())
    if (auto it = parsed->find("entries"); it != parsed->end())
      if (auto arr = entriesFrom(*it)) return *arr;
  return {};
}

// Replaces the whole file and takes no lock. SummarizeAndStore and CleanLargeEntries hold `opMu`
// from load to save, otherwise the later writer would drop the other's changes.
util::Status SmartContextManager::saveProjectEntries(const std::string& project,
                                                     const std::vector<std::shared_ptr<MemoryEntry>>& entries) const {
  std::string dir = projectDir(project);
  if (auto made = util::mkdirAll(dir, util::kDirMode); !made) return made;
  util::OrderedJson arr = util::OrderedJson::array();
  for (const auto& e : entries) arr.push_back(entryToJson(*e));
  return util::atomicWrite(util::joinPath(dir, "exchange.json"), util::dumpJsonIndented(arr), util::kSecretFileMode);
}

// An object without "summary" still loads, with an empty text that the users of the map treat as
// no summary.
std::optional<WarmSummary> SmartContextManager::loadWarmSummaryFile(const std::string& path) const {
  auto text = util::readFile(path);
  if (!text) return std::nullopt;
  auto j = util::parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  WarmSummary s;
  s.ProjectID = util::jsonStringOr(*j, "project_id", "");
  s.Summary = util::jsonStringOr(*j, "summary", "");
  s.Tokens = util::jsonInt(*j, "tokens").value_or(0);
  s.EntriesUsed = static_cast<int>(util::jsonInt(*j, "entries_used").value_or(0));
  s.UpdatedAt = parseTime(*j, "updated_at");
  return s;
}

void SmartContextManager::loadAllWarmSummaries() {
  if (auto s = loadWarmSummaryFile(util::joinPath(baseDir_, "global", "warm_summary.json"))) warmSummaries_[""] = *s;
  std::string projects = util::joinPath(baseDir_, "projects");
  // A project folder may be a link to a folder.
  for (const auto& e : util::listDir(projects).entries) {
    if (!e.isDir && !(e.isSymlink && util::isDir(util::joinPath(projects, e.name)))) continue;
    // Keyed by the folder name, not by the project_id in the file, because lookups use the current
    // project's name.
    if (auto s = loadWarmSummaryFile(util::joinPath(projects, e.name, "warm_summary.json"))) warmSummaries_[e.name] = *s;
  }
}

util::Status SmartContextManager::saveWarmSummary(const WarmSummary& s) const {
  if (!s.ProjectID.empty() && !isPlainName(s.ProjectID))
    return util::fail(fmt::format("invalid project name {}", util::quote(s.ProjectID)), util::ErrorCode::InvalidArgument);
  std::string dir = projectDir(s.ProjectID);
  if (auto made = util::mkdirAll(dir, util::kDirMode); !made) return made;
  util::OrderedJson j;
  j["project_id"] = s.ProjectID;
  j["summary"] = s.Summary;
  j["tokens"] = s.Tokens;
  j["entries_used"] = s.EntriesUsed;
  j["updated_at"] = timeText(s.UpdatedAt);
  return util::atomicWrite(util::joinPath(dir, "warm_summary.json"), util::dumpJsonIndented(j), util::kSecretFileMode);
}

util::Result<SmartContext> SmartContextManager::GetSmartContext(int budget) {
  std::unique_lock lk(mu);
  SmartContext out;
  int64_t summaryTokens = 0;
  if (!currentProject_.empty()) {
    if (auto it = warmSummaries_.find(currentProject_); it != warmSummaries_.end() && !it->second.Summary.empty()) {
      out.Text += "## Contexto do Projeto (Resumo)\n" + it->second.Summary + "\n\n";
      // The summary goes in whole and is charged at its stored count, even when it exceeds the
      // budget; then no entry with a positive estimate fits.
      summaryTokens = it->second.Tokens;
    }
  }
  auto entries = loadProjectEntries(currentProject_);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a->CreatedAt > b->CreatedAt; });
  int64_t limit = budget > 0 ? budget : kDefaultBudget;
  int64_t selectedTotal = 0;
  std::vector<std::shared_ptr<MemoryEntry>> selected;
  for (const auto& e : entries) {
    int64_t est = estimateSmartTokens(e->Content);
    // An oversized entry is skipped and older ones are still considered, whereas the first that
    // overruns the budget ends the search. With a limit of 1000, a summary of 300 and entries of
    // 400, 350 and 100 from newest to oldest, only the 400 is taken: 1050 stops the loop before
    // the 100 is looked at.
    if (est > kMaxEntryTokens) continue;
    if (summaryTokens + selectedTotal + est > limit) break;
    selected.push_back(e);
    selectedTotal += est;
  }
  // Picked newest first so the budget favours recent entries, then turned round to read in time
  // order.
  std::reverse(selected.begin(), selected.end());
  if (!selected.empty()) {
    out.Text += "## Sessões Anteriores (Recentes)\n";
    for (const auto& e : selected)
      out.Text += fmt::format("[{}] {}\n\n", util::formatLocal(e->CreatedAt, "%Y-%m-%d %H:%M"), shownContent(e->Content));
  }
  // Headings and time stamps are not counted, so the text runs somewhat longer than this figure.
  out.Tokens = summaryTokens + selectedTotal;
  return out;
}

// Must be called without `mu`: it locks it twice itself, and the mutex is not recursive. The
// function is copied out so that a slow call blocks no reader and SetSummarizeFunc may replace it
// meanwhile.
util::Result<std::string> SmartContextManager::summarizeEntry(const MemoryEntry& e) {
  SummarizeFunc fn;
  {
    std::shared_lock lk(mu);
    fn = summarizeFunc_;
  }
  if (!fn) return util::fail("summarize function not set");
  auto answer = fn(fmt::format(fmt::runtime(kEntryPrompt), kEntrySummaryTokens, e.Content), kEntrySummaryTokens);
  if (!answer) return answer;
  std::unique_lock lk(mu);
  stats_.TotalSummarizations++;
  return answer;
}

util::Status SmartContextManager::updateWarmSummary(const std::vector<std::shared_ptr<MemoryEntry>>& entries) {
  if (entries.empty()) return util::ok();
  std::string project;
  std::string input;
  int64_t running = 0;
  SummarizeFunc fn;
  {
    std::shared_lock lk(mu);
    project = currentProject_;
    fn = summarizeFunc_;
    // The previous summary is fed back in, so facts from earlier runs can carry over into the new
    // one.
    if (auto it = warmSummaries_.find(project); it != warmSummaries_.end() && !it->second.Summary.empty()) {
      input = "Resumo anterior:\n" + it->second.Summary + "\n\nNovas informações:\n";
      running = it->second.Tokens;
    }
  }
  if (!fn) return util::fail("summarize function not set");
  for (const auto& e : entries) {
    running += estimateSmartTokens(e->Content);
    // With an old summary of 6000 tokens and entries of 4000, 5000 and 3000, the total goes 10000,
    // 15000, 18000, so the first two are sent and the third is not.
    if (running > kWarmInputTokens) break;
    input += e->Content + "\n\n";
  }
  auto answer = fn(fmt::format(fmt::runtime(kWarmPrompt), kWarmSummaryTokens, input), kWarmSummaryTokens);
  if (!answer) return util::fail(answer.error());
  WarmSummary s;
  s.ProjectID = project;
  s.Summary = *answer;
  s.Tokens = estimateSmartTokens(*answer);
  s.EntriesUsed = static_cast<int>(entries.size());
  s.UpdatedAt = clock_->now();
  {
    std::unique_lock lk(mu);
    // Memory is updated before the file, so a failed write is reported while this process already
    // uses the new summary.
    warmSummaries_[project] = s;
    stats_.TotalSummarizations++;
  }
  return saveWarmSummary(s);
}

// The model is asked without holding `mu`; opMu keeps two such operations from interleaving
// their read-modify-write of the entry file.
util::Status SmartContextManager::SummarizeAndStore() {
  std::lock_guard op(opMu);
  std::string project;
  {
    std::shared_lock lk(mu);
    if (!summarizeFunc_) return util::fail("summarize function not set");
    project = currentProject_;
  }
  auto entries = loadProjectEntries(project);
  if (entries.empty()) return util::ok();
  std::vector<std::shared_ptr<MemoryEntry>> result, large;
  // Small entries go first and condensed ones are appended, so the saved order differs from the
  // file's; GetSmartContext sorts by time and does not depend on it.
  for (const auto& e : entries) (estimateSmartTokens(e->Content) <= kMaxEntryTokens ? result : large).push_back(e);
  for (const auto& e : large) {
    int64_t before = estimateSmartTokens(e->Content);
    // If the model fails, the entry is kept with its full content, so no text is lost and a later
    // run can try again.
    if (auto answer = summarizeEntry(*e)) {
      e->Content = *answer;
      e->Tokens = estimateSmartTokens(*answer);
      // Taken only after summarizeEntry has returned, as that locks `mu` itself.
      std::unique_lock lk(mu);
      stats_.EntriesSummarized++;
      stats_.TokensSaved += before - e->Tokens;
    }
    result.push_back(e);
  }
  // The entry file is replaced only once the summary is stored; on failure it keeps the original,
  // longer contents.
  if (auto st = updateWarmSummary(result); !st) return st;
  return saveProjectEntries(project, result);
}

util::Result<int> SmartContextManager::CleanLargeEntries(int maxTokens) {
  std::lock_guard op(opMu);
  std::string project;
  bool haveFn = false;
  {
    std::shared_lock lk(mu);
    project = currentProject_;
    haveFn = static_cast<bool>(summarizeFunc_);
  }
  auto entries = loadProjectEntries(project);
  int changed = 0;
  for (const auto& e : entries) {
    int64_t est = estimateSmartTokens(e->Content);
    if (est <= maxTokens) continue;
    if (haveFn) {
      auto answer = summarizeEntry(*e);
      // A failed answer leaves this entry untouched and uncounted, and the loop goes on with the
      // others.
      if (!answer) continue;
      e->Content = *answer;
      e->Tokens = estimateSmartTokens(*answer);
      std::unique_lock lk(mu);
      stats_.TokensSaved += est - e->Tokens;
    } else {
      // Turns the token limit back into bytes. For 1000 tokens that is 3500: the first 2333 and
      // the last 1166 bytes stay, with the marker between them.
      auto byteLimit = static_cast<size_t>(static_cast<double>(maxTokens) * 3.5);
      if (e->Content.size() > byteLimit) {
        e->Content = std::string(util::cutBytes(e->Content, byteLimit * 2 / 3)) + std::string(kCutMarker) +
                     std::string(util::cutBytesTail(e->Content, byteLimit / 3));
      }
      e->Tokens = maxTokens;
    }
    changed++;
  }
  // With nothing changed the file is not rewritten, which also leaves one that could not be parsed
  // as it is.
  if (changed > 0)
    if (auto st = saveProjectEntries(project, entries); !st) return util::fail(st.error());
  return changed;
}

ContextStats SmartContextManager::GetStats() const {
  std::shared_lock lk(mu);
  ContextStats s = stats_;
  // Worked out on the returned copy, at 3 per million tokens: 500000 saved gives 1.5. The stored
  // counters keep no amount.
  s.EstimatedSavingsUSD = static_cast<double>(s.TokensSaved) * 3 / 1000000.0;
  return s;
}

}  // namespace solvaren::memory
