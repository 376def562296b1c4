// The console's status report, model switch, display and behaviour modes, language, kill switch
// and the two read-only safety reports (audit trail, firewall rules).
#include <fmt/format.h>

#include <ostream>

#include "audit/trail.h"
#include "console/console.h"
#include "firewall/firewall.h"
#include "governor/governor.h"
#include "i18n/i18n.h"
#include "llm/client.h"
#include "llm/thinking.h"
#include "util/gofmt.h"
#include "util/lookup.h"
#include "util/strings.h"

namespace solvaren::console {

namespace {

// Resets colour and weight; each coloured piece below ends with it so the style does not run into
// the following text.
const std::string R = "\033[0m";

// The status report and the /verbose command name the same number differently: level 1 is "normal"
// here and "medium" in verboseCommandName. Values outside 0 to 2 fall to the nearest end.
std::string verboseStatusName(int v) {
  if (v <= 0) return "minimal";
  if (v == 1) return "normal";
  return "debug";
}

std::string verboseCommandName(int v) {
  if (v <= 0) return "low";
  if (v == 1) return "medium";
  return "high";
}

// Any mode other than the quiet and compact constants is reported as VERBOSE.
std::string thinkingName(int m) {
  if (m == llm::thinking::kQuiet) return "QUIET";
  if (m == llm::thinking::kCompact) return "COMPACT";
  return "VERBOSE";
}

// Returns a copy made under the shared lock, so callers can print it without holding the mutex
// while writing to the terminal.
std::string autonomyOf(ui::State& s) {
  std::shared_lock lk(s.mu);
  return s.Autonomy;
}

}  // namespace

// Replaces the content of the first message and leaves the rest of the conversation alone. If the
// session is empty or does not start with a system message, nothing is inserted. Model and level
// switches and a skill run call this to put the console's own text back in place.
void Console::restoreSystemMessage() {
  // Built before edit is entered, so the text is not composed while the session is being edited.
  const std::string text = systemMessage();
  engine_->session().edit([&](std::vector<types::Message>& m) {
    if (!m.empty() && m[0].Role == "system") m[0].Content = text;
  });
}

// Reads from several places: model, workspace and governor from the engine's services, autonomy
// from the shared UI state, verbosity from the global ui::VerboseLevel. Sections whose source is
// absent are skipped rather than shown empty.
void Console::statusCommand() {
  auto& sv = engine_->services();
  auto& o = out();
  o << "\n\033[1m=== SOLVAREN STATUS ===" << R << "\n";
  o << "\n\033[35mWorkspace:" << R << " " << ui::Visible(sv.workspacePath()) << "\n";
  const std::string model = sv.modelName();
  o << "\n\033[94mModelo:" << R << " " << ui::Visible(model) << "\n";
  // A model missing from the table has no row, so only its name is shown. The context size uses
  // integer division: 128500 prints as 128K.
  if (const auto* row = llm::GetModel(model))
    o << fmt::format("  Provider: {} | Context: {}K\n", row->Provider, row->MaxContext / 1000);

  const std::string lv = level();
  // The starting values serve as the fallback, so a level other than routine or platform gets the
  // blue diamond.
  std::string icon = "◆", lc = "\033[34m";
  if (lv == "routine") icon = "▼", lc = "\033[36m";
  else if (lv == "platform") icon = "▲", lc = "\033[35m";
  o << "\n\033[33mNível:" << R << " " << lc << icon << " " << lv << R << "\n";

  const std::string a = autonomyOf(ui_->state);
  // Same pattern: "medium" and any unexpected value show as the middle setting, and only low and
  // high override it.
  std::string aIcon = "◐", ac = "\033[33m", desc = "confirma sensíveis";
  if (a == "low") aIcon = "◯", ac = "\033[31m", desc = "confirma tudo";
  else if (a == "high") aIcon = "●", ac = "\033[32m", desc = "executa tudo";
  o << "\n\033[32mAutonomia:" << R << " " << ac << aIcon << " " << ui::Visible(a) << R << " (" << desc << ")\n";

  if (auto gov = sv.governor()) {
    auto st = gov->Stats();
    // The defaults are typed int64_t because value() returns the type of its default; a plain 0
    // would read the counters as int.
    const int64_t used = st.value("tokens_used", int64_t{0}), limit = st.value("tokens_limit", int64_t{0});
    const int64_t cents = st.value("cost_cents", int64_t{0});
    // A limit of zero would divide by zero, so it shows 0%. With 2500 used of 10000 the result is
    // 25.0.
    const double pct = limit > 0 ? static_cast<double>(used) / static_cast<double>(limit) * 100 : 0;
    // Cost is kept in whole cents and divided by 100 for display, so 1234 cents prints as
    // $12.3400.
    o << fmt::format("\n\033[36mTokens:{} {} / {} ({:.1f}%) | Custo: ${:.4f}\n", R, used, limit, pct,
                     static_cast<double>(cents) / 100);
  }
  o << "\n\033[90mVerbose:" << R << " " << verboseStatusName(ui::VerboseLevel) << "\n\n" << std::flush;
}

// Without arguments it only reports. Otherwise the word must resolve to a row of the model table
// before anything changes, so a mistyped name leaves the current model in use and prints the
// available keys.
void Console::modelCommand(const std::vector<std::string>& args) {
  auto& sv = engine_->services();
  auto& o = out();
  if (args.empty()) {
    const std::string model = sv.modelName();
    o << "\n\033[1m=== Modelo Atual ===" << R << "\n";
    o << "Nome: \033[94m" << ui::Visible(model) << R << "\n";
    if (const auto* row = llm::GetModel(model)) {
      o << fmt::format("Provider: {}\n", row->Provider);
      o << fmt::format("Context:  {} tokens\n", row->MaxContext);
      // Prices are shown only when the input price is above zero.
      if (row->PriceIn > 0)
        o << fmt::format("Pricing:  ${:.2f}/MTok in · ${:.2f}/MTok out\n", row->PriceIn, row->PriceOut);
    }
    o << "\nPara trocar: /model [1|2|3]\n" << std::flush;
    return;
  }
  std::string word = args[0];
  // The digits are shorthand for table keys and are resolved here, so the lookup below deals with
  // keys alone. Other words pass through unchanged, in the case they were typed.
  if (word == "1") word = "kordexis";
  else if (word == "2") word = "kordexis-r1";
  else if (word == "3") word = "kordexis-code";
  const auto* row = llm::GetModel(word);
  if (!row) {
    o << ui::Color(31, "Modelo desconhecido: " + util::quote(word)) << "\n";
    o << "Modelos disponíveis:\n";
    for (const auto& m : llm::Models()) o << fmt::format("  /model {:<12} — {}\n", m.Key, m.DisplayName);
    o << std::flush;
    return;
  }
  // The engine is switched first, then the system message is rebuilt, and last the display state
  // is updated. The state takes the name read back from the services, not the typed word, so the
  // screen follows what the engine reports.
  engine_->SetModel(row->Key);
  restoreSystemMessage();
  {
    // The block limits the exclusive lock to the one assignment; it is released before anything is
    // printed.
    std::unique_lock lk(ui_->state.mu);
    ui_->state.Model = sv.modelName();
  }
  o << ui::Color(32, fmt::format("✓ Modelo: {} ({})", row->DisplayName, row->Key)) << "\n" << std::flush;
}

// Accepts the word in any case, its abbreviations or its number, so "HIGH", "h" and "2" all set
// autonomy 2. An unknown word prints the usage and changes nothing.
void Console::autoCommand(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << "Autonomia atual: " << ui::Visible(autonomyOf(ui_->state)) << "\n"
      << "  /auto low    - Confirma todas as operações\n"
      << "  /auto medium - Confirma operações sensíveis\n"
      << "  /auto high   - Executa tudo automaticamente\n"
      << std::flush;
    return;
  }
  const std::string w = util::toLower(args[0]);
  // The engine's autonomy follows the state: the tool round clears calls by it.
  if (util::oneOf(w, {"low", "l", "0"})) {
    engine_->SetAutonomy(0);
    o << "Autonomia: \033[31m◯ low" << R << " (confirma tudo)\n";
  } else if (util::oneOf(w, {"medium", "med", "m", "1"})) {
    engine_->SetAutonomy(1);
    o << "Autonomia: \033[33m◐ medium" << R << " (confirma sensíveis)\n";
  } else if (util::oneOf(w, {"high", "h", "2"})) {
    engine_->SetAutonomy(2);
    o << "Autonomia: \033[32m● high" << R << " (executa tudo)\n";
  } else {
    o << "Use: /auto [low|medium|high]\n";
  }
  o << std::flush;
}

// Only the no-argument report is handled here; checking the word and applying it belong to
// setLevel.
void Console::levelCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    out() << "Nível atual: " << level() << "\n"
          << "Uso: /level [platform|module|routine]\n"
          << std::flush;
    return;
  }
  setLevel(args[0]);
}

// Several words map to one stored name: "module", "m", "a" and "architecture" all become
// "architecture". The stored name is what is compared, passed to the engine and shown, so "/level
// module" confirms with "architecture".
void Console::setLevel(const std::string& word) {
  const std::string w = util::toLower(word);
  std::string lv;
  if (util::oneOf(w, {"default", "d"})) lv = "default";
  else if (util::oneOf(w, {"routine", "r"})) lv = "routine";
  else if (util::oneOf(w, {"architecture", "module", "a", "m"})) lv = "architecture";
  else if (util::oneOf(w, {"platform", "p"})) lv = "platform";
  // lv stays empty when no group matched; the return comes before the engine or the state is
  // touched.
  if (lv.empty()) {
    out() << "Nível inválido. Use: default, routine, architecture, platform\n" << std::flush;
    return;
  }
  // The engine reloads the project configuration and rewrites the system message whenever its
  // level is set, so an unchanged level is not set again.
  if (lv != level()) {
    engine_->SetLevel(lv);
    restoreSystemMessage();
  }
  {
    std::unique_lock lk(ui_->state.mu);
    ui_->state.Level = lv;
  }
  out() << "Nível alterado para: " << lv << "\n" << std::flush;
}

// Sets the length of the answers through the engine, while the report reads the global
// ui::VerboseLevel. Words are lowercased first, so "MED" and "1" both select the middle level.
void Console::verboseCommand(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << "Verbose: " << verboseCommandName(ui::VerboseLevel) << " (tamanho das respostas)\n"
      << "  /verbose low   ou /v 0  - respostas curtas\n"
      << "  /verbose med   ou /v 1  - respostas normais\n"
      << "  /verbose high  ou /v 2  - respostas detalhadas\n"
      << std::flush;
    return;
  }
  const std::string w = util::toLower(args[0]);
  if (util::oneOf(w, {"low", "l", "0"})) {
    engine_->SetVerbose(0);
    o << ui::Color(32, "✓ Verbose: low (respostas curtas)") << "\n";
  } else if (util::oneOf(w, {"medium", "med", "m", "1"})) {
    engine_->SetVerbose(1);
    o << ui::Color(32, "✓ Verbose: medium (respostas normais)") << "\n";
  } else if (util::oneOf(w, {"high", "h", "2"})) {
    engine_->SetVerbose(2);
    o << ui::Color(32, "✓ Verbose: high (respostas detalhadas)") << "\n";
  } else {
    o << "Use: /verbose [low|medium|high] ou [0|1|2]\n";
  }
  o << std::flush;
}

// The mode lives in llm::thinking, not in the console or the engine, so this method only
// translates words into mode constants.
void Console::thinkCommand(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << "Modo thinking atual: " << thinkingName(llm::thinking::GetMode()) << "\n"
      << "Uso: /think [off|compact|verbose]\n"
      << std::flush;
    return;
  }
  // Unlike the neighbouring commands there is no lowercasing: "off" matches, "OFF" prints the
  // usage.
  const std::string& w = args[0];  // compared as typed
  if (util::oneOf(w, {"q", "off", "quiet"})) {
    llm::thinking::SetMode(llm::thinking::kQuiet);
    o << "Modo thinking: QUIET (silencioso)\n";
  } else if (util::oneOf(w, {"c", "compact"})) {
    llm::thinking::SetMode(llm::thinking::kCompact);
    o << "Modo thinking: COMPACT (resumido)\n";
  } else if (util::oneOf(w, {"v", "on", "verbose"})) {
    llm::thinking::SetMode(llm::thinking::kVerbose);
    o << "Modo thinking: VERBOSE (detalhado)\n";
  } else {
    o << "Uso: /think [off|compact|verbose]\n";
  }
  o << std::flush;
}

// Toggles the console's own debugTools flag; the engine is not told.
void Console::debugCommand(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << (debugTools ? "Debug: ON (mostra tools)\n" : "Debug: OFF (oculta tools)\n")
      << "  /debug on  - mostra execução de tools\n"
      << "  /debug off - oculta tools (default)\n"
      << std::flush;
    return;
  }
  const std::string w = util::toLower(args[0]);
  if (util::oneOf(w, {"1", "on", "true"})) {
    debugTools = true;
    o << ui::Color(32, "✓ Debug: ON (mostra tools)") << "\n";
  } else if (util::oneOf(w, {"0", "off", "false"})) {
    debugTools = false;
    o << ui::Color(32, "✓ Debug: OFF (oculta tools)") << "\n";
  } else {
    o << "Use: /debug [on|off]\n";
  }
  o << std::flush;
}

// Only the exact words "on" and "off" change anything. With no word or any other, the current
// setting is printed along with the usage.
void Console::learnCommand(const std::vector<std::string>& args) {
  auto& sv = engine_->services();
  auto& o = out();
  const std::string w = args.empty() ? "" : args[0];
  if (w == "off") {
    sv.setLearningEnabled(false);
    o << "Aprendizado DESLIGADO - modo neutro ativado\n";
  } else if (w == "on") {
    sv.setLearningEnabled(true);
    o << "Aprendizado LIGADO\n";
  } else {
    o << "Aprendizado: " << (sv.learningEnabled() ? "true" : "false") << "\n"
      << "Uso: /learn [on|off]\n";
  }
  o << std::flush;
}

void Console::langCommand(const std::vector<std::string>& args) {
  auto& o = out();
  auto usage = [&] {
    // Fetched on each call and held while both strings are read, so the usage appears in the
    // language in force at that moment.
    auto t = i18n::T();
    o << t->LanguageUsage << "\n" << t->AvailableLangs << "\n";
  };
  if (args.empty()) {
    o << "Current: " << (i18n::GetLanguage() == "pt" ? "Português" : "English") << "\n";
    usage();
    o << std::flush;
    return;
  }
  const std::string w = util::toLower(args[0]);
  std::string code, name;
  if (util::oneOf(w, {"en", "english"})) code = "en", name = "English";
  else if (util::oneOf(w, {"pt", "portugues", "portuguese"})) code = "pt", name = "Português";
  if (code.empty()) {
    usage();
    o << std::flush;
    return;
  }
  // Starts as ok and is filled in by SetLanguage, which separates a failure to save from the
  // switch itself: the confirmation is printed in both cases and the warning follows only on
  // failure.
  util::Status saved = util::ok();
  i18n::SetLanguage(code, &saved);
  // Read after the switch, so the confirmation is already in the new language.
  std::string text = i18n::T()->LanguageChanged;
  // Puts the language name where the translated text has its first "%s"; a text without the marker
  // is printed as it is.
  if (size_t p = text.find("%s"); p != std::string::npos) text.replace(p, 2, name);
  o << text << "\n";
  // In effect for this session; the next one starts in the old language.
  if (!saved) o << fmt::format("[Aviso: {}]\n", ui::Visible(saved.error().message));
  o << std::flush;
}

void Console::killCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    out() << "Uso: /kill <motivo>\n" << std::flush;
    return;
  }
  // The command line was split on blanks, so the reason is joined again with single spaces: the
  // words "runaway" and "loop" become "runaway loop".
  const std::string reason = util::join(args, " ");
  // The console's kill callback announces the switch; the command does only when no callback
  // did (no governor, or one the console did not set up).
  const uint64_t before = killsAnnounced_.load();
  if (auto gov = engine_->services().governor()) gov->Kill(reason);
  if (killsAnnounced_.load() == before) out() << "[KILL SWITCH ATIVADO: " << ui::Visible(reason) << "]\n" << std::flush;
}

void Console::resumeCommand() {
  if (auto gov = engine_->services().governor()) gov->Reset();
  out() << "[Kill switch desativado - execuções liberadas]\n" << std::flush;
}

void Console::auditCommand() {
  auto trail = engine_->services().audit();
  if (!trail) {
    out() << "Audit trail não ativo\n" << std::flush;
    return;
  }
  const auto st = trail->Stats();
  // Missing counters read as 0, so the report keeps its full set of lines whatever the trail
  // returns.
  auto num = [&](const char* k) { return st.value(k, int64_t{0}); };
  out() << "\n=== Audit Trail ===\n"
        << "Sessão: " << ui::Visible(st.value("session_id", std::string())) << "\n"
        << "Total eventos: " << num("total_events") << "\n"
        << "Tool calls: " << num("tool_calls") << "\n"
        << "LLM requests: " << num("llm_requests") << "\n"
        << "Erros: " << num("errors") << "\n"
        << "Duração total: " << num("total_duration") << "ms\n"
        << std::flush;
}

void Console::firewallCommand() {
  auto& o = out();
  o << "\n=== Firewall Rules ===\n";
  // Without a firewall the heading stands alone.
  if (!firewall_) {
    o << std::flush;
    return;
  }
  // One line per rule, in the order the firewall consults them.
  for (const auto& r : firewall_->Rules()) {
    std::string label;
    // The labels are padded to nine characters so the rule names line up. Both confirm permissions
    // share one label, and a rule with any other permission is left out of the list.
    if (r.Permission == firewall::kDeny) label = "DENY:    ";
    else if (r.Permission == firewall::kConfirm || r.Permission == firewall::kConfirmSensitive) label = "CONFIRM: ";
    else if (r.Permission == firewall::kAllow) label = "ALLOW:   ";
    else continue;
    o << label << ui::Visible(r.Name) << " (" << ui::Visible(util::join(r.Patterns, ", ")) << ")\n";
  }
  o << std::flush;
}

}  // namespace solvaren::console
