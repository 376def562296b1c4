/*
 * Turns the engine's settings and conversation into the text of the system message. Callers gather
 * the skills hint and workspace context with prefetchPrompt, then pass the hint to
 * assembleSystemPrompt, which appends fixed texts and the results of small block builders in one
 * set order. A block that does not apply comes back as an empty string, so the assembly needs no
 * conditions of its own. The state kept between calls is the shell name, looked up once, and a
 * mutex-guarded skills hint that expires or can be forgotten.
 */
#include "rationalizer/prompt/system_prompt.h"

#include <sys/utsname.h>

#include <exception>
#include <string>

#include <fmt/format.h>

#include "llm/client.h"
#include "rationalizer/prompt/prompt_texts.h"
#include "rationalizer/services.h"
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

// Chosen by the compiler's target macros, not by asking the machine, so a 32-bit x86 build on a
// 64-bit system reports 386.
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
  // Looked up on the first call and kept for the life of the process, so a bash installed later
  // goes unnoticed.
  static const std::string name = util::lookPath("bash").empty() ? "sh" : "bash";
  return name;
}

// The installed-skills hint, kept for 30 seconds per workspace path (one per process).
constexpr auto kSkillsHintTTL = std::chrono::seconds(30);
// Holds a single entry: storing a second path replaces the first. The other fields mean something
// only while valid is true, and all are used under skillsHintMu.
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

std::string getEnvironmentInfo(const std::string& workspacePath) {
  std::string out = fmt::format("OS={} ARCH={}", buildOS(), buildArch());
  out += "\nWorkspace: " + workspacePath;
  out += prompt::kWorkspaceRule;
  out += fmt::format(fmt::runtime(prompt::kShellRulesHeader), shellName());
  out += prompt::kShellRules;
  return out;
}

std::string getPlanModeDirective(types::Phase phase) {
  switch (phase) {
    case types::Phase::Ask: return prompt::kAskDirective;
    case types::Phase::Plan: return prompt::kPlanDirective;
    // Any phase other than Ask and Plan gets the execution text.
    default: return prompt::kExecDirective;
  }
}

std::string getProviderStyleDirective(const std::string& model) {
  const llm::ModelDef* def = llm::GetModel(model);
  // A model without a definition gets no style block.
  if (def && def->Provider == "openai") return prompt::kProviderStyle;
  return {};
}

std::string getToolUsageGuides(const tools::Registry* reg) {
  if (!reg) return {};
  auto guides = reg->CollectLongPrompts();  // a sorted map: byte order of the names
  // Returns before the header is added, so a heading never stands without guides under it.
  if (guides.empty()) return {};
  std::string out = prompt::kGuidesHeader;
  for (const auto& [name, guide] : guides) {
    out += guide;
    out += "\n\n";
  }
  return out;
}

std::string getToolCallFormatSection() { return prompt::kToolCallNote; }

std::string getInstalledSkillsHint(const std::string& path, const util::Clock& clock) {
  if (path.empty()) return {};
  auto& cache = skillsHintCache();
  {
    std::lock_guard lk(cache.skillsHintMu);
    // Steady time keeps a change of the system clock from altering an entry's life. An age of
    // exactly 30 seconds already counts as expired.
    if (cache.valid && cache.path == path && clock.steadyNow() - cache.builtAt < kSkillsHintTTL) return cache.text;
  }
  std::string hint;
  try {
    // Read with the lock released, so file access does not hold up other callers; two may build
    // the hint at once, and the later store wins.
    auto mgr = skills::NewManager(path);
    auto list = mgr->List();
    // Nothing is stored here, so the next call looks again at once. A list of built-in skills
    // alone goes on and is cached as an empty hint.
    if (list.empty()) return {};
    std::vector<std::string> lines;
    for (const auto& sk : list) {
      if (!sk || sk->IsBuiltIn) continue;
      std::string line = fmt::format("- {}: {}", sk->Name, sk->Description);
      if (sk->AutoInvoke && !sk->AutoInvoke->TriggerPatterns.empty())
        line += fmt::format(" (triggers: {})", util::join(sk->AutoInvoke->TriggerPatterns, ", "));
      line += fmt::format(" → Read .solvaren/skills/{}/SKILL.md for usage", util::baseName(sk->SourceDir));
      lines.push_back(std::move(line));
    }
    if (!lines.empty()) hint = prompt::kSkillsHintHeader + util::join(lines, "\n");
  } catch (const std::exception& e) {
    util::logf("[skills-hint] panic: {}", e.what());
    // The cache stays as it was, so a failed read is retried by the next call instead of being
    // remembered.
    return {};
  } catch (...) {
    util::logf("[skills-hint] panic: {}", "unknown failure");
    return {};
  }
  std::lock_guard lk(cache.skillsHintMu);
  cache.valid = true;
  cache.text = hint;
  cache.path = path;
  cache.builtAt = clock.steadyNow();
  return hint;
}

std::string getSessionState(const std::vector<types::Message>& messages) {
  if (messages.size() < 2) return {};
  static const std::string kNameKey = "\"name\":\"";
  std::vector<std::string> names;
  // Walks back from the newest message, so names are listed newest first and a tool used in two
  // messages appears twice.
  for (auto it = messages.rbegin(); it != messages.rend() && names.size() < 5; ++it) {
    if (it->Role != "assistant" || it->Content.find("<tool_call>") == std::string::npos) continue;
    // Takes only the first name in a message: in {"name":"Read","path":"a"} start lands on the R
    // and end on the quote after the d, giving Read.
    size_t at = it->Content.find(kNameKey);
    if (at == std::string::npos) continue;
    size_t start = at + kNameKey.size();
    size_t end = it->Content.find('"', start);
    // A name cut off before its closing quote is skipped.
    if (end == std::string::npos) continue;
    names.push_back(it->Content.substr(start, end - start));
  }
  if (names.empty()) return {};
  return fmt::format("\n[SESSION STATE]\nÚltimas tools: {}\nMensagens na sessão: {}\n\n", util::join(names, ", "),
                     messages.size());
}

std::string levelSnippet(const std::string& lv) {
  if (lv == types::kLevelRoutine) return prompt::kLevelRoutine;
  if (lv == types::kLevelArchitecture) return prompt::kLevelArchitecture;
  if (lv == types::kLevelPlatform) return prompt::kLevelPlatform;
  return {};
}

PromptPrefetch prefetchPrompt(const Services& services) {
  auto ws = services.workspace();
  return PromptPrefetch{getInstalledSkillsHint(services.workspacePath(), services.clock()),
                        ws ? ws->GetContext() : std::string()};
}

std::string assembleSystemPrompt(const PromptFacts& facts, const std::vector<types::Message>& conversation,
                                 const std::string& skillsHint) {
  std::string out;
  out.reserve(16384);
  out += prompt::kIdentity;
  out += getEnvironmentInfo(facts.workspacePath);
  out += prompt::kPrinciples;
  out += getPlanModeDirective(facts.phase);
  out += getProviderStyleDirective(facts.model);
  out += prompt::kWorkingRules;
  out += getToolUsageGuides(facts.registry.get());
  out += prompt::kCoreSkills;
  out += getToolCallFormatSection();
  out += prompt::kDynamicBoundary;
  out += skillsHint;
  out += "\n\n";
  out += getSessionState(conversation);
  out += levelSnippet(facts.level);
  return out;
}

void forgetInstalledSkillsHint() {
  auto& cache = skillsHintCache();
  std::lock_guard lk(cache.skillsHintMu);
  cache.valid = false;
  cache.text.clear();
  cache.path.clear();
}

}  // namespace solvaren::rationalizer
