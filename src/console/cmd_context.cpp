// The context dashboard: an estimate, in tokens, of what the next model request carries (a fixed
// allowance for the system prompt, the warm memory context, the workspace context and the
// conversation) against the engine's context limit for the model in use. It only reads.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "console/console.h"
#include "memory/smart_context.h"
#include "rationalizer/context/context_pressure.h"
#include "util/strings.h"
#include "workspace/workspace.h"

namespace solvaren::console {

namespace {

// Added to the total and printed as it stands. Nothing here measures the prompt, so a change in
// its length shows only if this figure is changed too.
constexpr int64_t kBasePrompt = 1500;
constexpr int kWarmBudget = 4000;
// Compared with a strict greater-than on bytes divided by four: 12,003 bytes give 3000 and no tip,
// 12,004 give 3001 and bring up both the mark and the tips.
constexpr int64_t kWorkspaceTipAbove = 3000;

}  // namespace

void Console::contextDashboard() {
  auto& sv = engine_->services();
  ContextFigures f;
  // Without the service, or when its call fails, f.warm keeps the value it was initialised with
  // and the dashboard is still drawn.
  if (auto sc = sv.smartContext()) {
    if (auto got = sc->GetSmartContext(kWarmBudget)) f.warm = got->Tokens;
  }
  auto ws = sv.workspace();
  f.projectFiles = ws && ws->Exists();
  // Four bytes count as one token, rounded down, so 10 bytes give 2. The size is in bytes, so
  // accented letters weigh more than plain ones. projectFiles already implies a non-null ws, which
  // makes the dereference valid.
  f.workspace = f.projectFiles ? static_cast<int64_t>(ws->GetContext().size()) / 4 : 0;
  // Only the messages and the limit go in, so hist.percent leaves out the base prompt, warm and
  // workspace figures that the TOTAL row adds.
  const auto hist = rationalizer::getMessagesStats(engine_->session().snapshot(), sv.contextLimits().limit);
  f.messages = hist.count;
  f.historyTokens = hist.tokens;
  f.limit = hist.limit;
  f.percent = hist.percent;
  f.model = sv.modelName();
  out() << contextDashboardText(f) << std::flush;
}

// Works from f alone and never reaches the engine, so the same figures give the same layout.
std::string contextDashboardText(const ContextFigures& f) {
  const std::string B = "\033[1m", BB = "\033[94m", G = "\033[90m", Y = "\033[33m", C = "\033[36m", R = "\033[0m";
  const int64_t total = kBasePrompt + f.warm + f.workspace + f.historyTokens;
  // The sum is 64-bit but the cast is to int, so it is capped first; a larger value would not
  // survive the narrowing.
  const double cost = estimateCost(f.model, static_cast<int>(std::min<int64_t>(total, INT32_MAX)), 0);
  const std::string usage = f.percent > 80 ? "\033[31m" : f.percent > 60 ? "\033[33m" : "\033[32m";
  // Truncated, not rounded: 47% is 9.4, so 9 dark cells and 11 light ones. The clamp also keeps 20
  // - cells from going negative, which the cast to size_t would turn into a huge repeat count.
  const int cells = static_cast<int>(std::clamp(f.percent / 100 * 20, 0.0, 20.0));
  const std::string bar = "[" + util::repeat("█", static_cast<size_t>(cells)) +
                          util::repeat("░", static_cast<size_t>(20 - cells)) + "]";
  const bool large = f.workspace > kWorkspaceTipAbove;
  const std::string mark = large ? " ⚠️" : "";
  const std::string top = "┌─────────────────────────────────────────────────────────────┐";
  const std::string rule = "├─────────────────────────────────────────────────────────────┤";
  const std::string bottom = "└─────────────────────────────────────────────────────────────┘";
  // Every row meets the borders: its text fitted to the columns between the bars, less a margin.
  const int inner = ui::Columns(top) - 2;
  // Width is measured in columns because box characters and accents take several bytes each, so
  // size() would misplace the right border.
  auto row = [&](const std::string& text) { return "│" + ui::PadColumns(text, inner - 1) + " │"; };
  const std::string blank = row("") + "\n";

  std::string o;
  o += "\n" + B + top + R + "\n";
  // The style is opened outside row(), so it covers the borders as well; rows that style only a
  // figure put the codes inside the text.
  o += B + row("                    CONTEXTO ATUAL") + R + "\n";
  o += B + rule + R + "\n";
  o += BB + row("  SYSTEM PROMPT") + R + "\n";
  o += row(fmt::format("  ├── Base system prompt:        {}{:5d} tokens{}", G, kBasePrompt, R)) + "\n";
  o += row(fmt::format("  ├── Previous context (warm):   {}{:5d} tokens{}", G, f.warm, R)) + "\n";
  o += row(fmt::format("  └── Workspace context:         {}{:5d} tokens{}{}", G, f.workspace, mark, R)) + "\n";
  if (f.projectFiles) {
    o += row("      ├── .solvaren/PROJECT.md" + R) + "\n";
    o += row("      ├── .solvaren/RULES.yaml" + R) + "\n";
    o += row("      └── .solvaren/MEMORY.md" + R) + "\n";
  }
  o += blank;
  o += Y + row("  HISTÓRICO DE MENSAGENS") + R + "\n";
  o += row(fmt::format("  ├── Total mensagens:              {}{:3d}{}", G, f.messages, R)) + "\n";
  o += row(fmt::format("  ├── Tokens:                   {}{:5d} tokens{}", G, f.historyTokens, R)) + "\n";
  // The number is rounded while colour and bar use the raw value: 59.6 prints as 60% but stays
  // green, with 11 cells filled.
  o += row(fmt::format("  └── Limite:                   {}{:6d} tokens{} ({}{:.0f}%{} usado)", G, f.limit, R, usage,
                       f.percent, R)) +
       "\n";
  o += row(fmt::format("      {}{}{}", usage, bar, R)) + "\n";
  o += blank;
  o += B + rule + R + "\n";
  o += row(fmt::format("  {}TOTAL:{}                        {}{:6d} tokens{}", B, R, C, total, R)) + "\n";
  o += row(fmt::format("  Custo estimado/chamada:       {}${:.4f}{} ({})", G, cost, R, ui::Visible(f.model))) + "\n";
  o += B + bottom + R + "\n";
  if (large) {
    o += "\n" + Y + " Dicas para reduzir tokens:" + R + "\n";
    o += "   - Resuma o MEMORY.md\n   - Simplifique o PROJECT.md\n   - Remova rules desnecessárias do RULES.yaml\n";
  }
  return o;
}

}  // namespace solvaren::console
