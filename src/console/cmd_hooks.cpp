// "/hooks": the configured hooks, a check of one type, the on/off switches and the run history,
// through a hooks manager made for this one command.
#include <charconv>
#include <climits>
#include <fmt/format.h>
#include <ostream>

#include "console/console.h"
#include "hooks/hooks.h"

namespace solvaren::console {

namespace {

// The number a word begins with (an optional sign, then digits), or `fallback` when it begins
// with none; a number too large for an int is clamped.
int leadingNumber(const std::string& word, int fallback) {
  // A view, so dropping the sign copies nothing; word outlives it. The governor command has its
  // own function of this name with other rules: it takes no sign and stops at nine digits.
  std::string_view s = word;
  bool negative = false;
  // from_chars takes a minus but not a plus, so either sign is removed by hand and applied at the
  // end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign, so "+", "--5" and "abc" all give the fallback. With a digit certain to
  // come first, being out of range is the only way the parse below can fail.
  if (s.empty() || s[0] < '0' || s[0] > '9') return fallback;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)end;
  // On this error from_chars leaves v untouched, at 0, so the clamped value has to be returned
  // from here.
  if (ec == std::errc::result_out_of_range) return negative ? INT_MIN : INT_MAX;
  // Capped before the sign is applied, so both v and -v fit an int: "3000000000" gives 2147483647
  // and "-3000000000" gives -2147483647.
  if (v > INT_MAX) v = INT_MAX;
  return negative ? static_cast<int>(-v) : static_cast<int>(v);
}

}  // namespace

// No branch returns early, so the single flush at the end serves them all; a new branch that
// returns must flush for itself.
void Console::handleHooksCommand(const std::vector<std::string>& words) {
  hooks::Manager mgr(engine_->services().workspacePath());
  const std::string sub = words.empty() ? "list" : words[0];
  const std::string arg = words.size() > 1 ? words[1] : "";
  auto& o = out();

  if (sub == "list" || sub == "ls") {
    o << ui::Visible(mgr.FormatList());
  } else if (sub == "test") {
    if (words.size() < 2) {
      o << "Use: /hooks test <tipo>\nTipos: pre_command, post_command, pre_skill, post_skill, etc.\n";
    } else {
      // An empty result is read as no hook of that type being configured.
      auto results = mgr.TestHook(arg);
      if (results.empty()) {
        o << fmt::format("Nenhum hook do tipo '{}' configurado\n", ui::Visible(arg));
      } else {
        std::string rule;
        // Appended as a string because the line character takes several bytes in UTF-8, which the
        // std::string fill constructor cannot repeat.
        for (int i = 0; i < 61; ++i) rule += "─";
        o << fmt::format("\nTestando hooks {}:\n{}\n", ui::Visible(arg), rule);
        int n = 0;
        for (const auto& r : results) {
          // The name wins over the script, and "inline" remains when both are empty or the result
          // carries no hook.
          std::string label = "inline";
          if (r.Hook && !r.Hook->Name.empty()) label = r.Hook->Name;
          else if (r.Hook && !r.Hook->Script.empty()) label = r.Hook->Script;
          o << fmt::format("  [{}] {} {}\n", ++n, r.Success ? "✓" : "✗", ui::Visible(label));
          // Depends on the error text alone, not on Success, so a passing hook that has one shows
          // it too.
          if (!r.Error.empty()) o << fmt::format("      └─ {}\n", ui::Visible(r.Error));
        }
      }
    }
  } else if (sub == "enable" || sub == "disable") {
    const bool on = sub == "enable";
    if (words.size() < 2) {
      o << (on ? "Use: /hooks enable <tipo>\n" : "Use: /hooks disable <tipo>\n");
    } else if (arg == "all") {
      // "all" is taken as a keyword before any type is considered, so it cannot serve as the name
      // of a single type.
      if (on) mgr.EnableAll();
      else mgr.DisableAll();
      o << (on ? "✓ Todos os hooks habilitados\n" : "✓ Todos os hooks desabilitados\n");
    } else {
      if (on) mgr.Enable(arg);
      else mgr.Disable(arg);
      o << "✓ Hook " << ui::Visible(arg) << (on ? " habilitado\n" : " desabilitado\n");
    }
  } else if (sub == "history") {
    // Without a number, or with a word such as "abc", 20 is used; "5x" asks for 5.
    o << ui::Visible(mgr.FormatHistory(words.size() > 1 ? leadingNumber(arg, 20) : 20));
  } else {
    o << "Comando não reconhecido.\n"
         "Comandos disponíveis:\n"
         "  /hooks list      - Lista hooks configurados\n"
         "  /hooks test <t>  - Testa hook\n"
         "  /hooks enable <t>  - Habilita tipo de hook\n"
         "  /hooks disable <t> - Desabilita tipo de hook\n"
         "  /hooks history   - Histórico de execuções\n";
  }
  o << std::flush;
}

}  // namespace solvaren::console
