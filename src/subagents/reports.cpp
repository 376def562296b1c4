// The manager's reports: the list of types and active subagents, the status box of one subagent,
// the metrics and the cost boxes.
#include <algorithm>

#include <fmt/format.h>

#include "subagents/manager.h"
#include "subagents/text_format.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::subagents {

namespace {

// The frame is 57 columns wide, 55 bars and two corners. The literal 55 here and kRowText belong
// together, so a change to one needs the other changed too.
std::string top() { return "\n╔" + util::repeat("═", 55) + "╗\n"; }
std::string sep() { return "╠" + util::repeat("═", 55) + "╣\n"; }
std::string bottom() { return "╚" + util::repeat("═", 55) + "╝\n"; }
// Every row of a box meets its frame: the 55 columns between the bars are its text padded to 54
// and a blank before the right bar. A longer text is left whole.
constexpr size_t kRowText = 54;
// Any padding must be counted in displayed characters, since the labels hold accents and box
// glyphs of several bytes.
std::string row(const std::string& text) { return "║" + padRight(text, kRowText) + " ║\n"; }
std::string heading(const std::string& label) { return row("  " + label); }
// A content line: prefix + value, the value padded so the row meets the frame.
std::string line(const std::string& prefix, const std::string& value) { return row(prefix + value); }
// A limit of zero or less yields 0.0, which avoids a division by zero; 64000 used of 256000 yields
// 25.0. Nothing caps the result, so usage beyond the limit shows more than 100.
double percentOf(int64_t used, int64_t limit) {
  return limit > 0 ? static_cast<double>(used) * 100.0 / static_cast<double>(limit) : 0.0;
}

}  // namespace

// Builds the text from two lists, the known types and the active instances, and returns a single
// sentence only when both are empty. The vector of types is a local one, so sorting it by type
// name changes the order of this output alone.
std::string Manager::FormatList() const {
  std::vector<SubagentPtr> defs = ListTypes();
  std::vector<SubagentPtr> active = List();
  if (defs.empty() && active.empty()) return "Nenhum subagent disponível.";
  std::sort(defs.begin(), defs.end(), [](const SubagentPtr& a, const SubagentPtr& b) { return a->Type < b->Type; });
  // The 57 columns equal the full width of the boxes, corners included.
  const std::string separator = util::repeat("─", 57) + "\n";
  std::string out = "\nSubagents Disponíveis:\n" + separator;
  int builtIn = 0, project = 0, personal = 0;
  for (const auto& d : defs) {
    // Built-in is tested before personal, here and in the counting below, so a definition with
    // both flags counts once, as built-in. One with neither flag is a project type and has an
    // empty tag. The three counts therefore add up to the number of types.
    const char* tag = d->IsBuiltIn ? "[built-in]" : (d->IsPersonal ? "[pessoal]" : "");
    if (d->IsBuiltIn) ++builtIn;
    else if (d->IsPersonal) ++personal;
    else ++project;
    out += fmt::format("  {} {} [{}] {}\n", padRight(d->Type, 12), padRight(cutWithDots(d->Description, 30, 27), 30),
                       d->Mode, tag);
  }
  out += separator;
  out += fmt::format("  {} tipos ({} built-in, {} projeto, {} pessoal)\n", defs.size(), builtIn, project, personal);
  if (!active.empty()) {
    out += "\nSubagents Ativos:\n" + separator;
    for (const auto& s : active) {
      // Progress is read once, so the bar and the percentage beside it show the same value even
      // while the subagent is advancing.
      const int64_t progress = s->GetProgress();
      out += fmt::format("  [{}] {} │ {} {}% │ {}\n", s->GetStatus(), padRight(s->ID, 15),
                         formatProgressBar(static_cast<int>(progress), 10), progress, cutWithDots(s->Task, 25, 22));
    }
    out += separator;
  }
  return out;
}

// Draws the box from one status record fetched at the start. A failed lookup comes back as
// ordinary text beginning with "Erro:", so a caller can't tell it from a report by type. The
// sections for actions, files, dependencies and error each bring their own separator and appear
// only when they have content.
std::string Manager::FormatStatus(const std::string& id) const {
  auto info = GetStatus(id);
  if (!info) return "Erro: " + info.error().message;
  const SubagentStatusInfo& s = *info;
  std::string out = top();
  out += line("  SUBAGENT: ", s.ID);
  out += sep();
  out += line("  Tipo: ", s.Type);
  out += line("  Modo: ", s.Mode);
  out += line("  Status: ", s.Status);
  out += line("  Progresso: ",
              fmt::format("{} {}%", formatProgressBar(static_cast<int>(s.Progress), 20), s.Progress));
  // A default WallTime means that no start was recorded; the row is then left out.
  if (s.StartedAt != util::WallTime{}) out += line("  Iniciado: ", timeOfDay(s.StartedAt));
  out += line("  Duração: ", wholeSeconds(s.Duration));
  out += sep();
  out += heading("Tarefa:");
  // Wrapping at 52 leaves room for the two-blank prefix within the 54 columns of a row.
  for (const auto& l : wrapText(s.Task, 52)) out += line("  ", l);
  if (!s.Actions.empty()) {
    out += sep();
    out += heading("Ações realizadas:");
    for (const auto& a : s.Actions) {
      // A status other than "done" or "pending" gets the arrow.
      const char* mark = a.Status == "done" ? "✓" : (a.Status == "pending" ? "○" : "→");
      // The prefix takes 4 columns (two blanks, mark, blank), so a description of up to 50 fills
      // the row exactly. The file rows below use the same split.
      out += line(fmt::format("  {} ", mark), cutWithDots(a.Description, 50, 47));
    }
  }
  if (!s.FilesChanged.empty()) {
    out += sep();
    out += heading("Arquivos modificados:");
    for (const auto& f : s.FilesChanged) out += line("  ~ ", cutWithDots(f, 50, 47));
  }
  if (!s.DependsOn.empty()) {
    out += sep();
    out += line("  Aguardando: ", util::join(s.DependsOn, ", "));
  }
  if (!s.Error.empty()) {
    out += sep();
    // The label takes 8 columns, which leaves 46 for the message.
    out += line("  Erro: ", cutWithDots(s.Error, 46, 43));
  }
  out += bottom();
  return out;
}

// Combines the registry statistics with the spawner's budget. Unlike the other boxes, every text
// row goes through cutRow, so long type names or large numbers can't push the right bar out.
std::string Manager::FormatMetrics() const {
  const RegistryStats st = Stats();
  const Spawner::BudgetStatus budget = CostStatus();
  // A row too long for the box is cut at its right bar.
  auto cutRow = [](const std::string& text) { return row(std::string(util::firstRunes(text, kRowText))); };
  std::string out = top();
  out += cutRow("  MÉTRICAS DE SUBAGENTS");
  out += sep();
  out += cutRow("  Sessão atual:");
  // Active instances and recorded results are separate tables, so their sum is the number of
  // subagents known.
  out += cutRow("    Subagents criados: " + std::to_string(st.ActiveCount + st.CompletedCount));
  out += cutRow("    Ativos: " + std::to_string(st.ActiveCount));
  out += cutRow("    Concluídos: " + std::to_string(st.SuccessCount));
  out += cutRow("    Erros: " + std::to_string(st.ErrorCount));
  out += cutRow("    Cancelados: " + std::to_string(st.CancelledCount));
  out += sep();
  // This total is summed from instances and results, while the budget row shows the spawner's own
  // counter. The two can differ, for instance after ResetBudget.
  out += cutRow("  Tokens consumidos: " + std::to_string(st.TotalTokens));
  out += cutRow("  Budget: " +
             fmt::format("{} / {} ({:.1f}%)", budget.used, budget.limit, percentOf(budget.used, budget.limit)));
  if (!st.ByType.empty()) {
    out += sep();
    out += cutRow("  Por tipo:");
    for (const auto& [type, t] : st.ByType) {
      // Count includes instances that are still active, so 3 successes beside 1 running subagent
      // show 75%. The guard keeps a zero count from dividing.
      const double rate = t.Count < 1 ? 0.0 : static_cast<double>(t.Success) / static_cast<double>(t.Count) * 100.0;
      out += cutRow(fmt::format("    {} │ {} exec │ {:.0f}% sucesso │ {} tokens", padRight(type, 12), t.Count, rate,
                             t.Tokens));
    }
  }
  out += bottom();
  return out;
}

// Shows the budget first, then one row per listed subagent with its tokens priced by model tier.
std::string Manager::FormatCost() const {
  const Spawner::BudgetStatus budget = CostStatus();
  const RegistryStats st = Stats();
  std::string out = top();
  out += heading("CUSTO DE SUBAGENTS - Sessão Atual");
  out += sep();
  out += line("  Budget total: ", fmt::format("{} tokens", budget.limit));
  out += line("  Consumido: ", fmt::format("{} tokens ({:.1f}%)", budget.used, percentOf(budget.used, budget.limit)));
  // Can be negative: the budget is checked before a spawn, not during a run, so 260000 used of
  // 256000 shows -4000.
  out += line("  Restante: ", fmt::format("{} tokens", budget.limit - budget.used));
  if (!st.ByType.empty()) {
    out += sep();
    out += heading("Por subagent:");
    for (const auto& s : List()) {
      const int64_t tokens = s->TokensUsed();
      // Other tiers get no label and are priced at the middle rate of costPerToken. At the economy
      // rate, 12000 tokens show as $0.0060. With up to six token digits and a cost below $10, the
      // row takes at most 53 columns and fits the frame.
      const char* label = s->ModelTier == kTierEconomy ? "(economy)" : (s->ModelTier == kTierPremium ? "(premium)" : "");
      out += row(fmt::format("  {} │ {:>6} tokens │ ${:.4f} {}", padRight(cutWithDots(s->ID, 15, 12), 15), tokens,
                             static_cast<double>(tokens) * costPerToken(s->ModelTier), label));
    }
  }
  out += bottom();
  return out;
}

}  // namespace solvaren::subagents
