// The context dashboard: an estimate, in tokens, of what the next model request carries (a fixed
// allowance for the system prompt, the warm memory context, the workspace context and the
// conversation) against the history limit. It only reads.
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

constexpr int64_t kBasePrompt = 1500;
constexpr int kWarmBudget = 4000;
constexpr int64_t kWorkspaceTipAbove = 3000;

}  // namespace

void Console::contextDashboard() {
  auto& sv = engine_->services();
  ContextFigures f;
  if (auto sc = sv.smartContext()) {
    if (auto got = sc->GetSmartContext(kWarmBudget)) f.warm = got->Tokens;
  }
  auto ws = sv.workspace();
  f.projectFiles = ws && ws->Exists();
  f.workspace = f.projectFiles ? static_cast<int64_t>(ws->GetContext().size()) / 4 : 0;
  const auto hist = rationalizer::getMessagesStats(engine_->session().snapshot());
  f.messages = hist.count;
  f.historyTokens = hist.tokens;
  f.limit = hist.limit;
  f.percent = hist.percent;
  f.model = sv.modelName();
  out() << contextDashboardText(f) << std::flush;
}

std::string contextDashboardText(const ContextFigures& f) {
  const std::string B = "\033[1m", BB = "\033[94m", G = "\033[90m", Y = "\033[33m", C = "\033[36m", R = "\033[0m";
  const int64_t total = kBasePrompt + f.warm + f.workspace + f.historyTokens;
  const double cost = estimateCost(f.model, static_cast<int>(std::min<int64_t>(total, INT32_MAX)), 0);
  const std::string usage = f.percent > 80 ? "\033[31m" : f.percent > 60 ? "\033[33m" : "\033[32m";
  const int cells = static_cast<int>(std::clamp(f.percent / 100 * 20, 0.0, 20.0));
  const std::string bar = "[" + util::repeat("█", static_cast<size_t>(cells)) +
                          util::repeat("░", static_cast<size_t>(20 - cells)) + "]";
  const bool large = f.workspace > kWorkspaceTipAbove;
  const std::string mark = large ? " ⚠️" : "";
  const std::string rule = "├─────────────────────────────────────────────────────────────┤";
  const std::string blank = "│                                                              │\n";

  std::string o;
  o += "\n" + B + "┌─────────────────────────────────────────────────────────────┐" + R + "\n";
  o += B + "│                    CONTEXTO ATUAL                            │" + R + "\n";
  o += B + rule + R + "\n";
  o += BB + "│  SYSTEM PROMPT                                               │" + R + "\n";
  o += fmt::format("│  ├── Base system prompt:        {}{:5d} tokens{}                │\n", G, kBasePrompt, R);
  o += fmt::format("│  ├── Previous context (warm):   {}{:5d} tokens{}                │\n", G, f.warm, R);
  o += fmt::format("│  └── Workspace context:         {}{:5d} tokens{}{}                │\n", G, f.workspace, mark, R);
  if (f.projectFiles) {
    o += "│      ├── .solvaren/PROJECT.md" + R + "                              │\n";
    o += "│      ├── .solvaren/RULES.yaml" + R + "                              │\n";
    o += "│      └── .solvaren/MEMORY.md" + R + "                               │\n";
  }
  o += blank;
  o += Y + "│  HISTÓRICO DE MENSAGENS                                      │" + R + "\n";
  o += fmt::format("│  ├── Total mensagens:              {}{:3d}{}                        │\n", G, f.messages, R);
  o += fmt::format("│  ├── Tokens:                   {}{:5d} tokens{}                │\n", G, f.historyTokens, R);
  o += fmt::format("│  └── Limite:                   {}{:6d} tokens{} ({}{:.0f}%{} usado)  │\n", G, f.limit, R, usage,
                   f.percent, R);
  o += fmt::format("│      {}{}{}                                     │\n", usage, bar, R);
  o += blank;
  o += B + rule + R + "\n";
  o += fmt::format("│  {}TOTAL:{}                        {}{:6d} tokens{}                │\n", B, R, C, total, R);
  o += fmt::format("│  Custo estimado/chamada:       {}${:.4f}{} ({})        │\n", G, cost, R, ui::Visible(f.model));
  o += B + "└─────────────────────────────────────────────────────────────┘" + R + "\n";
  if (large) {
    o += "\n" + Y + " Dicas para reduzir tokens:" + R + "\n";
    o += "   - Resuma o MEMORY.md\n   - Simplifique o PROJECT.md\n   - Remova rules desnecessárias do RULES.yaml\n";
  }
  return o;
}

}  // namespace solvaren::console
