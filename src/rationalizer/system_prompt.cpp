// The system message: fixed blocks (identity, environment, principles, phase directive, working
// rules, core skills, tool-call note), the tools' usage guides, the installed-skills hint, a
// session block and the level snippet, followed by the workspace context.
#include <sys/utsname.h>

#include <exception>
#include <string>

#include <fmt/format.h>

#include "llm/client.h"
#include "rationalizer/prompt_texts.h"
#include "rationalizer/rationalizer.h"
#include "skills/skill.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"
#include "util/strings.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

// The names this build reports for its platform, in the form the model knows them from
// toolchains ("linux", "amd64").
const char* buildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The shell the Execute tool runs commands in.
const std::string& shellName() {
  // The lookup runs once, on the first call, and its answer is kept for the life of the process,
  // so a bash installed later goes unnoticed.
  static const std::string name = util::lookPath("bash").empty() ? "sh" : "bash";
  return name;
}

// The installed-skills hint, kept for 30 seconds per workspace path (one per process).
constexpr auto kSkillsHintTTL = std::chrono::seconds(30);
// skillsHintMu guards the other four fields, which are read and written together. valid tells a
// stored empty hint from nothing stored, and path is the key: a hint built for another workspace
// is not a hit.
struct SkillsHintCache {
  std::mutex skillsHintMu;
  bool valid = false;
  std::string text;
  std::string path;
  util::TimePoint builtAt{};
};
SkillsHintCache& skillsHintCache() {
  static SkillsHintCache c;
  return c;
}

}  // namespace

std::string Rationalizer::getEnvironmentInfo() const {
  std::string out = fmt::format("OS={} ARCH={}", buildOS(), buildArch());
  out += "\nWorkspace: " + workspacePath();
  out += prompt::kWorkspaceRule;
  // fmt::runtime puts the check of the format string off to run time, so a placeholder that does
  // not fit the one argument throws here. kShellRules is appended unformatted, so braces in it
  // stay literal.
  out += fmt::format(fmt::runtime(prompt::kShellRulesHeader), shellName());
  out += prompt::kShellRules;
  return out;
}

std::string Rationalizer::getPlanModeDirective() const {
  switch (phase) {
    case types::Phase::Ask: return prompt::kAskDirective;
    case types::Phase::Plan: return prompt::kPlanDirective;
    default: return prompt::kExecDirective;
  }
}

std::string Rationalizer::getProviderStyleDirective() const {
  const llm::ModelDef* def = llm::GetModel(modelName());
  if (def && def->Provider == "openai") return prompt::kProviderStyle;
  return {};
}

std::string Rationalizer::getToolUsageGuides() const {
  auto reg = getRegistry();
  if (!reg) return {};
  auto guides = reg->CollectLongPrompts();  // a sorted map: byte order of the names
  // Leaves early so that the header does not stand over an empty list.
  if (guides.empty()) return {};
  std::string out = prompt::kGuidesHeader;
  for (const auto& [name, guide] : guides) {
    out += guide;
    out += "\n\n";
  }
  return out;
}

std::string Rationalizer::getToolCallFormatSection() const { return prompt::kToolCallNote; }

// Looks in the cache under the lock, builds the text with the lock released, then stores it under
// the lock again. A slow build therefore does not hold up other callers, but two that miss
// together both build, and the later store wins.
std::string Rationalizer::getInstalledSkillsHint() const {
  const std::string path = workspacePath();
  if (path.empty()) return {};
  auto& cache = skillsHintCache();
  {
    std::lock_guard lk(cache.skillsHintMu);
    // The age test is strict: at 29 seconds the cached text is returned, at exactly 30 it is built
    // again.
    if (cache.valid && cache.path == path && clock->steadyNow() - cache.builtAt < kSkillsHintTTL) return cache.text;
  }
  std::string hint;
  try {
    auto mgr = skills::NewManager(path);
    auto list = mgr->List();
    // An empty list, like either failure below, returns without touching the cache, so the next
    // call looks again.
    if (list.empty()) return {};
    std::vector<std::string> lines;
    for (const auto& sk : list) {
      if (!sk || sk->IsBuiltIn) continue;
      std::string line = fmt::format("- {}: {}", sk->Name, sk->Description);
      if (sk->AutoInvoke && !sk->AutoInvoke->TriggerPatterns.empty())
        line += fmt::format(" (triggers: {})", util::join(sk->AutoInvoke->TriggerPatterns, ", "));
      // The path is made from the folder's base name, not the skill's Name, as the two can differ:
      // a skill named PDF in the folder pdf-tools gives .solvaren/skills/pdf-tools/SKILL.md.
      line += fmt::format(" → Read .solvaren/skills/{}/SKILL.md for usage", util::baseName(sk->SourceDir));
      lines.push_back(std::move(line));
    }
    // When every skill listed is built in, the hint stays empty and is still cached.
    if (!lines.empty()) hint = prompt::kSkillsHintHeader + util::join(lines, "\n");
  } catch (const std::exception& e) {
    util::logf("[skills-hint] panic: {}", e.what());
    return {};
  } catch (...) {
    util::logf("[skills-hint] panic: {}", "unknown failure");
    return {};
  }
  std::lock_guard lk(cache.skillsHintMu);
  cache.valid = true;
  cache.text = hint;
  cache.path = path;
  cache.builtAt = clock->steadyNow();
  return hint;
}

// Walks from the newest message back, taking at most one name per assistant message, and stops at
// five; repeats are kept. It reads messages without locking, so the two methods that rewrite the
// system message hold mu around it.
std::string Rationalizer::getSessionState() const {
  if (messages.size() < 2) return {};
  static const std::string kNameKey = "\"name\":\"";
  std::vector<std::string> names;
  for (auto it = messages.rbegin(); it != messages.rend() && names.size() < 5; ++it) {
    if (it->Role != "assistant" || it->Content.find("<tool_call>") == std::string::npos) continue;
    size_t at = it->Content.find(kNameKey);
    if (at == std::string::npos) continue;
    // With the key found at 20, the name starts at 28 because the key is 8 bytes long; for Grep
    // the closing quote is at 32 and four bytes are taken.
    size_t start = at + kNameKey.size();
    size_t end = it->Content.find('"', start);
    if (end == std::string::npos) continue;
    names.push_back(it->Content.substr(start, end - start));
  }
  if (names.empty()) return {};
  return fmt::format("\n[SESSION STATE]\nÚltimas tools: {}\nMensagens na sessão: {}\n\n", util::join(names, ", "),
                     messages.size());
}

std::string Rationalizer::levelSnippet() const {
  std::string lv;
  {
    // Taken while mu is held when the system message is rewritten, so the lock order is mu, then
    // levelMu; code holding levelMu must not go on to take mu.
    std::lock_guard lk(levelMu);
    lv = level;
  }
  if (lv == types::kLevelRoutine) return prompt::kLevelRoutine;
  if (lv == types::kLevelArchitecture) return prompt::kLevelArchitecture;
  if (lv == types::kLevelPlatform) return prompt::kLevelPlatform;
  return {};
}

std::string Rationalizer::loadPreviousContext() const {
  auto ws = getWorkspace();
  return ws ? ws->GetContext() : std::string();
}

// Gathers the hint and the workspace context before the callers take mu, so the lock is not held
// during that work.
Rationalizer::PromptPrefetch Rationalizer::prefetchPrompt() const {
  return PromptPrefetch{getInstalledSkillsHint(), loadPreviousContext()};
}

std::string Rationalizer::assembleSystemPrompt(const std::string& skillsHint) const {
  std::string out;
  out.reserve(16384);
  out += prompt::kIdentity;
  out += getEnvironmentInfo();
  out += prompt::kPrinciples;
  out += getPlanModeDirective();
  out += getProviderStyleDirective();
  out += prompt::kWorkingRules;
  out += getToolUsageGuides();
  out += prompt::kCoreSkills;
  out += getToolCallFormatSection();
  // What follows the boundary is the skills hint, the session block and the level snippet; the
  // phase directive and the tool guides come before it.
  out += prompt::kDynamicBoundary;
  out += skillsHint;
  out += "\n\n";
  out += getSessionState();
  out += levelSnippet();
  return out;
}

std::string Rationalizer::buildSystemPrompt() { return assembleSystemPrompt(getInstalledSkillsHint()); }

void Rationalizer::rebuildSystemPrompt() {
  PromptPrefetch pf = prefetchPrompt();
  std::lock_guard lk(mu);
  // Only a system message already in first place is replaced; a history without one is left as it
  // is.
  if (messages.empty() || messages[0].Role != "system") return;
  types::Message m;
  m.Role = "system";
  m.Content = assembleSystemPrompt(pf.skillsHint) + pf.context;
  m.Timestamp = clock->now();
  messages[0] = std::move(m);
}

// The inner block releases the cache lock before the rebuild, whose prefetch locks the same
// std::mutex again and would otherwise deadlock. With valid cleared, that prefetch builds a fresh
// hint.
void Rationalizer::RebuildSystemPrompt() {
  {
    auto& cache = skillsHintCache();
    std::lock_guard lk(cache.skillsHintMu);
    cache.valid = false;
    cache.text.clear();
    cache.path.clear();
  }
  rebuildSystemPrompt();
}

void Rationalizer::reloadProjectConfigForMode(const std::string& /*level*/) {
  if (auto ws = getWorkspace()) {
    // Reloaded into a copy that then replaces it: a run may be reading the one in use.
    auto fresh = std::make_shared<workspace::Workspace>(*ws);
    (void)fresh->Load();
    // Must come before the prefetch, which reads the context from the workspace in use.
    setWorkspace(std::move(fresh));
  }
  PromptPrefetch pf = prefetchPrompt();
  std::lock_guard lk(mu);
  if (messages.empty() || messages[0].Role != "system") return;
  // Only the text changes; the message keeps its Timestamp, whereas rebuildSystemPrompt puts a new
  // message in its place.
  messages[0].Content = assembleSystemPrompt(pf.skillsHint) + pf.context;
}

// A workspace already set is kept. If none can be created the engine goes on without one, which is
// why loadPreviousContext tests for null.
void Rationalizer::loadProjectConfig() {
  if (getWorkspace()) return;
  if (auto ws = workspace::New("")) setWorkspace(*ws);
}

}  // namespace solvaren::rationalizer
