// The console's governor report and switches ("/governor"), the memory report and search
// ("/memory", "/search") and the synchronisation notice ("/sync").
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ostream>

#include "console/console.h"
#include "governor/auditor.h"
#include "governor/governor.h"
#include "i18n/i18n.h"
#include "memory/memory.h"
#include "util/gofmt.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::console {

namespace {

// Written without row(), so nothing fits it to the box: it must be kept as wide as the top and
// bottom lines typed in the status branch.
const char* kBoxRule = "╠═══════════════════════════════════════════════════════════╣";

// The first n bytes of s and "..." when s is longer, never splitting a character.
std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[n] exists because s is longer than n. Bytes of the form 10xxxxxx continue a character, so
  // end steps back to the byte that starts it: "ação" with n = 2 lands inside the "ç", moves back
  // to 1 and gives "a...". The dots come on top of n, so the result can be n + 3 bytes long.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

// The leading decimal number of s, or `def` when s does not start with one.
int leadingNumber(const std::string& s, int def) {
  // Stops after nine digits, so the value fits an int and atoi cannot overflow: "1234567890" gives
  // 123456789. Signs are not accepted, so "-5" gives def, while "15x" gives 15.
  size_t i = 0;
  while (i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return def;
  return std::atoi(s.substr(0, i).c_str());
}

}  // namespace

// The first word picks the branch by exact match, and no word means status. The limits, worker
// counts and kill state belong to the shared global governor; the session counters and log entries
// are read through an auditor obtained for this call.
void Console::governorCommand(const std::vector<std::string>& args) {
  auto& o = out();
  const std::string sub = args.empty() ? "status" : args[0];
  auto gov = governor::Global();
  if (sub == "status") {
    auto auditor = governor::NewAuditor();
    const auto stats = auditor.GetStats();
    // A counter that the auditor has not recorded is absent from the map and reads as zero. The
    // map is const, so operator[] could not be used here.
    auto count = [&](const char* k) {
      auto it = stats.find(k);
      return it == stats.end() ? int64_t{0} : it->second;
    };
    const std::string status = gov->IsKilled() ? "PARADO (" + gov->GetKillReason() + ")" : "ATIVO";
    const auto usage = gov->GetTokenUsage();
    const auto [active, maxWorkers] = gov->GetWorkerUsage();
    const std::string tokens = fmt::format("{}/{}", usage.used, usage.limit);
    const std::string workers = fmt::format("{}/{}", active, maxWorkers);
    // Rounded to the nearest second rather than cut, so 59.6 seconds shows as a full minute.
    const auto resetIn = std::chrono::round<std::chrono::seconds>(usage.resetIn);

    // Every row meets the borders: its text fitted to the columns between the bars, less a margin.
    const std::string top = "╔═══════════════════════════════════════════════════════════╗";
    const int inner = ui::Columns(top) - 2;
    // Writes straight to the stream instead of returning text, so the order of the calls is the
    // order on screen.
    auto row = [&](const std::string& text) { o << "║" << ui::PadColumns(text, inner - 1) << " ║\n"; };
    o << "\n" << top << "\n";
    row("  GOVERNOR STATUS");
    o << kBoxRule << "\n";
    row("  Status: " + ui::Visible(status));
    row("  Modo: " + ui::Visible(level()));
    o << kBoxRule << "\n";
    row("  Rate Limits:");
    row(fmt::format("    Tokens: {} (reset em {})", tokens, util::formatDuration(resetIn)));
    row(fmt::format("    Workers: {} ativos", workers));
    o << kBoxRule << "\n";
    row("  Sessão:");
    row(fmt::format("    Comandos: {}", count("command")));
    row(fmt::format("    Arquivos editados: {}", count("file_edit")));
    row(fmt::format("    Skills: {}", count("skill")));
    row(fmt::format("    Erros: {}", count("errors")));
    o << kBoxRule << "\n";
    // Kept in a variable because its width is tested again once the box is closed. That test uses
    // the same inner - 1 that row() pads to; if one changes alone, a cut path is no longer
    // repeated, or a whole one is printed twice.
    const std::string logRow = "  Auditoria: " + ui::Visible(auditor.GetLogPath());
    row(logRow);
    // Converted to double before dividing, so 1536 bytes print as 1.50 and not 1.00.
    row(fmt::format("  Tamanho: {:.2f} KB", static_cast<double>(auditor.GetLogSize()) / 1024));
    o << "╚═══════════════════════════════════════════════════════════╝\n";
    // A path cut in its row is shown whole below the box.
    if (ui::Columns(logRow) > inner - 1) o << logRow << "\n";
    o << std::flush;
  } else if (sub == "audit") {
    // A missing count, or a word that does not start with a digit, falls back to 10.
    const int n = args.size() >= 2 ? leadingNumber(args[1], 10) : 10;
    auto auditor = governor::NewAuditor();
    const std::string rule = util::repeat("─", 61);
    // The heading shows the number asked for, which can be more than the entries that follow.
    o << fmt::format("\nÚltimas {} Entradas de Auditoria:\n", n) << rule << "\n";
    const auto entries = auditor.GetEntries(n, "", "");
    if (entries.empty()) o << "  Nenhuma entrada registrada.\n";
    for (const auto& e : entries) {
      // Levels other than WARN and ERROR are printed in white.
      const char* colour = e.Level == "WARN" ? "\033[33m" : e.Level == "ERROR" ? "\033[31m" : "\033[37m";
      // The format widths pad but never cut. An action longer than 20 bytes becomes up to 23 with
      // its dots, which pushes the status to the right by as much.
      o << fmt::format("  {}  {}[{}]\033[0m  {:<12} {:<20} {}\n", util::formatLocal(e.Timestamp, "%H:%M:%S"), colour,
                       ui::Visible(e.Level), ui::Visible(e.Category), ui::Visible(cutBytes(e.Action, 20)),
                       ui::Visible(e.Status));
    }
    o << rule << "\n" << std::flush;
  } else if (sub == "pause") {
    // A pause is a kill with a reason; the status branch reads both back through IsKilled and
    // GetKillReason.
    gov->Kill("Pausado pelo usuário");
    o << "✓ Governor pausado\n" << std::flush;
  } else if (sub == "reset") {
    gov->Reset();
    o << "✓ Rate limits resetados\n" << std::flush;
  } else if (sub == "resume") {
    // The same call as for reset; only the printed line differs, so a change to what Reset does
    // reaches both commands.
    gov->Reset();
    o << "✓ Governor retomado\n" << std::flush;
  } else {
    o << "Comando não reconhecido.\n"
      << "Comandos disponíveis:\n"
      << "  /governor status  - Status do governor\n"
      << "  /governor audit [n] - Últimas n entradas\n"
      << "  /governor reset   - Reseta rate limits\n"
      << "  /governor pause   - Pausa enforcement\n"
      << "  /governor resume  - Retoma enforcement\n"
      << std::flush;
  }
}

// With no memory service the map stays empty and the report prints zeros, where searchMemory
// prints an error instead.
void Console::memoryStats() {
  auto mem = engine_->services().memory();
  std::map<std::string, int64_t> st;
  if (mem) st = mem->Stats();
  // Looks up with find because operator[] would insert each missing key into st.
  auto v = [&](const char* k) {
    auto it = st.find(k);
    return it == st.end() ? int64_t{0} : it->second;
  };
  out() << "\n=== Memória do Solvaren ===\n"
        << fmt::format("Hot (sessão atual):  {} entradas, {} tokens\n", v("hot_entries"), v("hot_tokens"))
        << fmt::format("Warm (resumos):      {} entradas, {} tokens\n", v("warm_entries"), v("warm_tokens"))
        << fmt::format("Cold (arquivo):      {} entradas\n", v("cold_entries"))
        << fmt::format("Exchange (persistente): {} entradas\n", v("exchange_entries")) << std::flush;
}

void Console::searchMemory(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << "Uso: /search <termo>\n" << std::flush;
    return;
  }
  // The words are joined again, so a phrase can be searched without quotes.
  const std::string query = util::join(args, " ");
  auto mem = engine_->services().memory();
  if (!mem) {
    o << "Erro na busca: memory not initialized\n" << std::flush;
    return;
  }
  auto hits = mem->Search(query, 5);
  // A failed search and a search without matches are separate outcomes. The error must be tested
  // first, since hits holds no list to look into when the call failed.
  if (!hits) {
    o << "Erro na busca: " << ui::Visible(hits.error().message) << "\n" << std::flush;
    return;
  }
  if (hits->empty()) {
    o << "Nenhum resultado encontrado.\n" << std::flush;
    return;
  }
  o << "\n=== Resultados para '" << ui::Visible(query) << "' ===\n";
  int i = 0;
  // The content is cut before it goes through Visible, so the 100-byte limit applies to the stored
  // text and not to its displayed form.
  for (const auto& h : *hits)
    o << ++i << ". [" << util::formatLocal(h.CreatedAt, "%Y-%m-%d %H:%M") << "] " << ui::Visible(cutBytes(h.Content, 100))
      << "\n";
  o << std::flush;
}

// Uses neither the engine nor the memory. Both lines come from the i18n texts, unlike the
// Portuguese literals in the handlers above.
void Console::syncMemory() {
  // Memory is never sent anywhere: the notice says so.
  auto t = i18n::T();
  out() << "\n  " << t->SyncTitle << "\n  " << t->SyncUnavailable << "\n" << std::flush;
}

}  // namespace solvaren::console
