// The workspace context block of the system prompt: project description, rules and firewall
// lists, memory notes, snapshot and installed skills, built afresh on every call within a budget
// of about 8,000 bytes. Cuts never split a UTF-8 character.
#include <array>
#include <set>

#include <fmt/format.h>

#include "skills/skill.h"
#include "util/files.h"
#include "util/shell_words.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {
namespace {

// All sizes are bytes. The final cut lies 50 below the budget so that the closing marker of 38
// bytes still fits: 7950 + 38 = 7988.
constexpr size_t kBudget = 8000;
constexpr size_t kProjectMax = 4000;
constexpr size_t kProjectHead = 2000;
constexpr size_t kProjectTail = 500;
constexpr size_t kSnapshotMinRoom = 500;
constexpr size_t kSkillsMinRoom = 300;
constexpr size_t kSkillsMargin = 50;
constexpr size_t kFinalCut = 7950;
constexpr size_t kMaxUsageLines = 5;

// The trailing space makes the prefix a whole word: "go " matches "go test" but not "gofmt". "./"
// has none because the script's name follows it directly.
constexpr std::array<std::string_view, 18> kCommandPrefixes = {
    "python ", "python3 ", "bash ", "sh ",    "./",     "node ",  "go ",     "make ",    "npm ",
    "npx ",    "cargo ",   "ruby ", "perl ",  "java ",  "javac ", "dotnet ", "pip ",     "pip3 "};

constexpr std::array<std::string_view, 7> kScriptEndings = {".py", ".sh", ".js", ".ts", ".rb", ".pl", ".go"};

// An empty list leaves out its heading too.
void appendList(std::string& out, const char* heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += heading;
  for (const auto& i : items) out += "  - " + i + "\n";
}

}  // namespace

// Collects up to five distinct command lines from a skill's instructions, in their order of
// appearance. A line counts when its program matches a command prefix; outside a code fence it
// must also contain a space.
std::vector<std::string> extractUsageLines(std::string_view instructions) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool inFence = false;
  for (const auto& raw : util::split(instructions, "\n")) {
    std::string line(util::trimSpace(raw));
    // Opening and closing fences look alike here, so each one flips the flag; a language tag after
    // the backticks makes no difference.
    if (line.starts_with("```")) {
      inFence = !inFence;
      continue;
    }
    // These skips hold inside a fence as well, where "#" starts a shell comment.
    if (line.empty() || line.starts_with("#") || line.starts_with("-") || line.starts_with(">")) continue;
    // A command names its program as a word or by absolute path ("/opt/node/bin/node x.js"),
    // quoted when the path holds a space ("'/opt/my node/bin/node' x.js"): it counts by its name.
    std::string program = line;
    // For "/opt/node/bin/node x.js" the program becomes "node ", which matches its prefix. The
    // space is added only when an argument follows, so a bare "/opt/node/bin/node" is no command.
    // A quoted first word that isn't an absolute path drops the line.
    if (line.starts_with("/") || line.starts_with("'") || line.starts_with("\"")) {
      auto words = util::shellWords(line);
      if (!words || words->empty() || !words->front().value || !words->front().value->starts_with("/")) continue;
      const std::string& path = *words->front().value;
      program = path.substr(path.rfind('/') + 1) + (words->size() > 1 ? " " : "");
    }
    bool isCommand = false;
    for (auto p : kCommandPrefixes)
      if (program.starts_with(p)) isCommand = true;
    if (!isCommand) continue;
    // This mostly concerns "./run.sh" without arguments: in running text it is passed over, in a
    // fence it is kept.
    if (!inFence && line.find(' ') == std::string::npos) continue;
    // Checked before the limit, so repeated lines don't use up any of the five places.
    if (!seen.insert(line).second) continue;
    out.push_back(line);
    if (out.size() == kMaxUsageLines) break;
  }
  return out;
}

// Rewrites the relative script arguments of a command line to paths below the skill's folder. In
// "python scripts/run.py --fast" only the second word changes. A line that can't be split into
// words, or that has a single word, comes back untouched; otherwise the words are joined again
// with single spaces.
std::string resolveSkillPaths(std::string_view line, std::string_view skillDir) {
  auto words = util::shellWords(line);
  if (!words || words->size() < 2) return std::string(line);
  std::vector<std::string> out;
  out.reserve(words->size());
  for (size_t i = 0; i < words->size(); ++i) {
    const util::ShellWord& w = (*words)[i];
    out.push_back(w.text);
    // A word whose value the shell works out (an expansion, a glob) stays as written.
    if (i == 0 || !w.value) continue;
    const std::string& field = *w.value;
    // Flags and absolute paths must stay as they are; joining them to the folder would change
    // their meaning.
    if (field.empty() || field.starts_with("-") || field.starts_with("/")) continue;
    // Either a slash or a script ending is enough, so "data/in.csv" and "run.py" are both
    // resolved, while a plain word such as "build" is not.
    bool script = field.find('/') != std::string::npos;
    for (auto e : kScriptEndings)
      if (field.ends_with(e)) script = true;
    if (script) out.back() = util::shellQuote(util::joinPath(skillDir, field));
  }
  return util::join(out, " ");
}

// Loads the skills afresh and lists each with its folder and usage lines. No skills gives an empty
// string, which makes GetContext leave out the whole section.
std::string Workspace::getSkillsSummary() const {
  auto loader = skills::NewLoader(Path);
  const auto& table = loader.LoadAll();
  if (table.empty()) return {};
  std::string out = "IMPORTANTE: Ao usar scripts de uma skill, SEMPRE use o caminho completo a partir do Dir da skill.\n";
  for (const auto& [name, skill] : table) {
    out += fmt::format("\n[{}] {}\n", skill->Name, skill->Description);
    if (!skill->SourceDir.empty()) {
      // The folder is shown relative to the workspace, or in full when no relative path can be
      // formed. The usage lines below are resolved against the full SourceDir instead.
      auto rel = util::relPath(Path, skill->SourceDir);
      // A folder name of a cloned project may hold anything: it stays on its line, every hidden
      // character written out.
      out += fmt::format("  Dir: {}/\n", util::visibleText(rel ? *rel : skill->SourceDir));
    }
    const std::string& instructions = skill->GetInstructions();
    if (instructions.empty()) continue;
    for (auto& usage : extractUsageLines(instructions)) {
      if (!skill->SourceDir.empty()) usage = resolveSkillPaths(usage, skill->SourceDir);
      out += fmt::format("  Uso: {}\n", usage);
    }
  }
  return out;
}

// Project, rules and memory are added first without looking at the remaining room; snapshot and
// skills then share what is left, and the last cut bounds the total.
std::string Workspace::GetContext() const {
  if (!initialized_ || !Exists()) return {};
  std::string out;

  if (Project && !Project->Raw.empty()) {
    out += "\n\n=== PROJETO (.solvaren/PROJECT.md) ===\n";
    const std::string& raw = Project->Raw;
    // A file of exactly 4000 bytes stays whole; one of 5000 becomes its first 2000 and last 500
    // around the marker, so the middle is what gets lost.
    if (raw.size() > kProjectMax) {
      out += util::cutBytes(raw, kProjectHead);
      out += "\n\n[... PROJECT.md truncated — use Read .solvaren/PROJECT.md for full content ...]\n\n";
      out += util::cutBytesTail(raw, kProjectTail);
    } else {
      out += raw;
    }
  }

  if (Rules) {
    out += "\n\n=== REGRAS (.solvaren/RULES.yaml) ===\n";
    for (const auto& r : Rules->Rules) out += "- " + r + "\n";
    const auto& fw = Rules->Firewall;
    if (!fw.Deny.empty() || !fw.Allow.empty() || !fw.Confirm.empty()) {
      out += "\n=== RESTRIÇÕES DO PROJETO (OBRIGATÓRIO) ===\n";
      appendList(out, "PROIBIDO (nunca faça):\n", fw.Deny);
      appendList(out, "PERMITIDO (apenas):\n", fw.Allow);
      appendList(out, "REQUER CONFIRMAÇÃO:\n", fw.Confirm);
    }
  }

  if (auto memory = ReadDotFile("MEMORY.md");
      memory && !util::trimSpace(*memory).empty()) {
    out += "\n\n=== MEMÓRIA DO PROJETO (.solvaren/MEMORY.md) ===\n";
    out += *memory;
  }

  // The first comparison protects the second: sizes are unsigned, and the subtraction would wrap
  // to a huge number once the text exceeds the budget.
  if (out.size() < kBudget && kBudget - out.size() > kSnapshotMinRoom) {
    size_t room = kBudget - out.size();
    std::string snapshot = GetSnapshot();
    if (!snapshot.empty()) {
      // The snapshot takes at most half of the room, which leaves some for the skills. With 2000
      // bytes used, room is 6000 and the snapshot is cut to 3000 plus its marker.
      if (snapshot.size() > room / 2) snapshot = std::string(util::cutBytes(snapshot, room / 2)) + "\n[... snapshot truncated ...]";
      out += "\n\n=== PROJECT SNAPSHOT (.solvaren/SNAPSHOT.md) ===\n";
      out += snapshot;
    }
  }

  if (out.size() < kBudget && kBudget - out.size() > kSkillsMinRoom) {
    // Computed again because the snapshot may have used part of the budget.
    size_t room = kBudget - out.size();
    std::string summary = getSkillsSummary();
    if (!summary.empty()) {
      const std::string header = "\n\n=== SKILLS DISPONÍVEIS ===\n";
      size_t left = room > header.size() ? room - header.size() : 0;
      if (summary.size() > left) {
        // The margin of 50 bytes holds the truncation marker, so a shortened section still ends
        // within the budget.
        size_t keep = left > kSkillsMargin ? left - kSkillsMargin : 0;
        summary = std::string(util::cutBytes(summary, keep)) + "\n[... skills truncated ...]";
      }
      out += header + summary;
    }
  }

  // Reached when the uncapped rules or memory notes are long; the cut falls at the end, so the
  // project description at the front survives.
  if (out.size() > kBudget) out = std::string(util::cutBytes(out, kFinalCut)) + "\n[... workspace context truncated ...]";
  return out;
}

}  // namespace solvaren::workspace
