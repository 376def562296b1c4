// "/skill": the skills of the workspace folder listed, shown, edited, created, deleted and run,
// and their run history, through a skill manager made for this one command. A run's filled
// instructions join the conversation as one system message, which the next turn sends.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <ostream>
#include <system_error>

#include "console/console.h"
#include "console/editor.h"
#include "skills/executor.h"
#include "skills/skill.h"
#include "util/gofmt.h"
#include "util/hidden_chars.h"

namespace solvaren::console {

namespace fs = std::filesystem;

namespace {

// Finds the first and last character outside the blank set and copies what lies between: for "  ab
// \n" b is 2 and e is 3, so two characters are kept. Input made only of blanks returns early,
// since there is no position to subtract from.
std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Takes its argument by value so it can be lowercased in place, which lets "S", "Sim" and "YES"
// count. Whatever else comes in, including the empty string, means no, so a question left blank is
// declined.
bool isYes(std::string a) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of accented letters can be where char is signed.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return a == "s" || a == "sim" || a == "y" || a == "yes";
}

// Appends a whole string each time rather than one char, because the rule character "─" takes
// several bytes in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Exact, case-sensitive match on the name; the first hit in the manager's list wins. Callers must
// test for null, which stands for an unknown skill.
skills::SkillPtr findSkill(const skills::Manager& mgr, const std::string& name) {
  for (const auto& s : mgr.List())
    if (s->Name == name) return s;
  return nullptr;
}

}  // namespace

// Keeps two outcomes apart: an empty string means the user just pressed Enter, so the caller may
// apply a default, while nullopt means no line was given and the caller must stop. Only an
// interrupt prints the cancel notice; other endings return nullopt silently.
std::optional<std::string> Console::readAnswer(const std::string& prompt) {
  lines_->Discard();
  auto read = readInput(prompt, false);
  if (read.kind == input::Edited::Kind::Interrupt) questionCancelled();
  if (read.kind != input::Edited::Kind::Line) return std::nullopt;
  return trimmed(read.text);
}

void Console::questionCancelled() { out() << ui::Color(33, "[Cancelado]") << "\n" << std::flush; }

namespace {

// The arguments of a run from the words after the skill's name.
util::Json skillArguments(const skills::Skill& skill, const std::vector<std::string>& words, bool* dryRun) {
  util::Json args = util::Json::object();
  for (const auto& w : words) {
    if (w == "--dry-run") {
      *dryRun = true;
    } else if (w.starts_with("--")) {
      std::string rest = w.substr(2);
      // Splits at the first '=', so "--q=a=b" gives key q and value "a=b". The key need not be a
      // declared argument, a repeated key keeps its last value, and an option without '=' adds
      // nothing.
      if (size_t eq = rest.find('='); eq != std::string::npos) args[rest.substr(0, eq)] = rest.substr(eq + 1);
    } else {
      for (const auto& a : skill.Arguments) {
        if (!args.contains(a.Name)) {
          args[a.Name] = w;
          break;
        }
      }
    }
  }
  return args;
}

}  // namespace

// The first word picks a subcommand; one that matches none is taken as the name of a skill to run.
// Subcommand names therefore win over a skill with the same name. Branches that fall through share
// the flush at the end, while those that return early flush for themselves.
void Console::handleSkillCommand(const std::vector<std::string>& words) {
  const std::string root = engine_->services().workspacePath();
  auto mgr = skills::NewManager(root);
  auto& o = out();
  const std::string sub = words.empty() ? "" : words[0];
  const std::string name = words.size() > 1 ? words[1] : "";
  // For messages only. Lookups and deletion must use the raw name, or a name altered for display
  // would no longer match.
  const std::string shownName = ui::Visible(name);

  if (words.empty() || sub == "ls" || sub == "list") {
    o << ui::Visible(mgr->FormatList());
  } else if (sub == "info") {
    if (name.empty()) o << "Use: /skill info <nome>\n";
    else o << lineEnded(ui::Visible(mgr->FormatInfo(name)));
  } else if (sub == "md" || sub == "config") {
    const bool md = sub == "md";
    if (name.empty()) {
      o << (md ? "Use: /skill md <nome>\n" : "Use: /skill config <nome>\n");
    } else if (auto s = findSkill(*mgr, name); !s) {
      o << fmt::format("Skill '{}' não encontrada\n", shownName);
    } else if (s->IsBuiltIn || s->SourceDir.empty()) {
      o << "Não é possível editar skill built-in\n";
    } else {
      // Flushed before the editor starts, so the notice is on screen first.
      o << fmt::format("Abrindo no {}...\n", ui::Visible(editorCommand())) << std::flush;
      if (auto opened = openInEditor(fs::path(s->SourceDir) / (md ? "SKILL.md" : "SKILL.yaml")); !opened)
        o << fmt::format("✗ Erro ao abrir editor: {}\n", ui::Visible(opened.error().message));
    }
  } else if (sub == "rm" || sub == "delete") {
    if (name.empty()) {
      o << "Use: /skill delete <nome>\n";
    } else if (auto st = mgr->Delete(name); !st) {
      o << fmt::format("✗ Erro: {}\n", ui::Visible(st.error().message));
    } else {
      o << fmt::format("✓ Skill '{}' removida\n", shownName);
    }
  } else if (sub == "auto") {
    // Skills are not invoked on their own by the console; the switch is only acknowledged.
    o << (words.size() < 3 ? "Use: /skill auto <nome> on|off\n" : "Auto-invoke toggle ainda não implementado\n");
  } else if (sub == "stats") {
    o << ui::Visible(skills::HistoryLogger(root).GetStats().Format());
  } else if (sub == "history") {
    // No usage check here: the name may be empty and is passed on as it is, with a limit of 20
    // entries.
    o << ui::Visible(mgr->FormatHistory(name, 20));
  } else if (sub == "create") {
    o << "\nCriando nova skill...\n" << repeat("─", 21) << "\n";
    // The four questions come before the only call that creates anything, so cancelling at any of
    // them leaves no half-made skill behind.
    const auto skillName = readAnswer("Nome: ");
    if (!skillName) return;
    if (skillName->empty()) {
      o << "✗ Nome é obrigatório\n" << std::flush;
      return;
    }
    auto description = readAnswer("Descrição: ");
    if (!description) return;
    // A blank description is derived from the name: "deploy" becomes "Skill deploy".
    if (description->empty()) *description = "Skill " + *skillName;
    auto mode = readAnswer("Modo [platform/module/routine] (default: routine): ");
    if (!mode) return;
    if (mode->empty()) *mode = "routine";
    // Compared as typed, so "Module" is refused; a blank answer has already become "routine" by
    // now.
    if (*mode != "platform" && *mode != "module" && *mode != "routine") {
      o << "✗ Modo inválido\n" << std::flush;
      return;
    }
    const auto answer = readAnswer("Requer confirmação? (s/n, default: n): ");
    if (!answer) return;
    const bool confirm = isYes(*answer);
    if (auto st = mgr->Create(*skillName, *description, *mode, confirm); !st) {
      o << fmt::format("✗ Erro: {}\n", ui::Visible(st.error().message));
    } else {
      const std::string shown = ui::Visible(*skillName);
      o << fmt::format("\n✓ Skill '{}' criada em:\n  {}/\n  ├── SKILL.yaml\n  └── SKILL.md\n\n",
                       shown, ui::Visible((fs::path(root) / ".solvaren" / "skills" / *skillName).string()));
      o << fmt::format("Use /skill md {} para editar as instruções\n", shown);
    }
  } else {
    executeSkill(*mgr, words);
  }
  o << std::flush;
}

// Needs at least one word, as words[0] is the skill's name; the caller ensures it by listing
// skills when there are none. Closing messages are left unflushed for the caller's final flush.
void Console::executeSkill(skills::Manager& mgr, const std::vector<std::string>& words) {
  auto& o = out();
  const std::string root = engine_->services().workspacePath();
  auto skill = findSkill(mgr, words[0]);
  if (!skill) {
    o << fmt::format("Skill '{}' não encontrada\nUse /skill list para ver skills disponíveis\n", ui::Visible(words[0]));
    return;
  }
  bool dryRun = false;
  util::Json args = skillArguments(*skill, std::vector<std::string>(words.begin() + 1, words.end()), &dryRun);
  const std::string shownName = ui::Visible(skill->Name);
  // Refused before the executor is built, so a skill that cannot simulate is not run for real when
  // the user asked for a dry run.
  if (dryRun && !skill->SupportsDryRun) {
    o << fmt::format("⚠ Skill '{}' não suporta --dry-run\n", shownName);
    return;
  }

  skills::Executor exec(root, level(), skills::HistoryLogger(root), skills::VariableResolver(root));
  o << fmt::format("\n[Skill: {}] {}\n{}\n", shownName, ui::Visible(skill->Description), repeat("─", 37)) << std::flush;
  auto onOutput = [&](const std::string& text) { o << ui::Visible(text) << std::flush; };
  auto onConfirm = [&](const std::string& question) {
    // A cancelled question yields nullopt, which becomes "" and so counts as no.
    return isYes(readAnswer(util::escapeHidden(question, U"\n") + " (s/n): ").value_or(""));
  };
  // Ctrl+C stops the skill's programs (each with its whole process group).
  auto [ctx, stop] = util::Context::withCancel(util::Context::background());
  // The callback holds its own copy of stop. The registration is dropped right after Execute, so a
  // later Ctrl+C no longer reaches this run's context.
  auto interruptScope = onInterrupt([stop = stop] { stop(); });
  auto [result, err] = exec.Execute(ctx, skill, dryRun, &args, onOutput, onConfirm);
  interruptScope.reset();
  if (err) {
    o << fmt::format("✗ Erro: {}\n", ui::Visible(err->message));
    return;
  }
  if (result.WasCancelled) {
    o << "○ Execução cancelada\n";
    return;
  }
  // A dry run or an unsuccessful one ends here: no completion line, and its text does not reach
  // the conversation.
  if (result.WasDryRun || !result.Success) return;
  const auto took = std::chrono::round<std::chrono::milliseconds>(result.Duration);
  o << fmt::format("\n✓ Skill concluída em {}\n", util::formatDuration(took));
  // Only tests whether the skill has instructions at all; the text handed on is the run's output.
  if (skill->GetInstructions().empty()) return;
  // The run's own filled text: what the user agreed to, with nothing resolved a second time.
  injectSkillInstructions(*skill, result.Output);
}

void Console::injectSkillInstructions(const skills::Skill& skill, const std::string& instructions) {
  std::string text = fmt::format("[SKILL ATIVA: {}]\n\n", skill.Name) + instructions;
  // Only documents that are files in the skill's folder are named: a compiled-in skill's
  // documents live in the program and may have no file there.
  std::vector<std::string> docs;
  if (!skill.SourceDir.empty()) {
    for (const auto& [file, content] : skill.SupplementaryFiles) {
      // The error_code overload keeps an unreadable path from throwing; such a document is just
      // left out of the list.
      std::error_code ec;
      std::string path = skill.SourceDir + "/" + file;
      if (fs::is_regular_file(path, ec)) docs.push_back(std::move(path));
    }
  }
  if (!docs.empty()) {
    text += "\n\n## Documentação Complementar Disponível\n\n";
    text += "Use Read para consultar estes arquivos conforme necessário:\n\n";
    for (const auto& d : docs) text += fmt::format("- `{}`\n", d);
    text += "\nIMPORTANTE: Leia RULES.md e PATTERNS.md antes de começar a implementar.\n";
    text += "Consulte EXAMPLES.md para exemplos de código e ANTI_PATTERNS.md para evitar erros comuns.\n";
  }
  text += "\n\n[Execute os passos acima. Quando terminar, informe o resultado.]";
  // The instructions join the console's system text (which keeps the tool-call format) for the
  // skill's run: the next turn. A message of their own would replace that text in the request.
  skillText_ = std::move(text);
  restoreSystemMessage();

  auto& o = out();
  o << fmt::format("\n[Instruções da skill '{}' carregadas no contexto]\n", ui::Visible(skill.Name));
  if (!docs.empty()) o << fmt::format("[{} docs complementares disponíveis para leitura sob demanda]\n", docs.size());
  o << "O agente agora seguirá os passos definidos na skill.\n";
}

}  // namespace solvaren::console
