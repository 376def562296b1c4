// The console's slash-command dispatcher and help.
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <ostream>
#include <sstream>

#include "console/console.h"
#include "i18n/i18n.h"

namespace solvaren::console {

namespace {

// Splits on runs of whitespace, so "/model  2 " gives "/model" and "2", and a blank line gives no
// words. Quotes have no meaning: a quoted phrase arrives as separate words.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Each alias stands for a whole line, possibly with an argument: "v0" becomes "/verbose 0". The
// expansions all begin with a slash and must name an entry of commands(), or the alias would end
// in the unrecognised-command message.
const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> m{
      {"m", "/model"},         {"m1", "/model 1"},      {"m2", "/model 2"},          {"m3", "/model 3"},
      {"a", "/auto"},          {"al", "/auto low"},     {"am", "/auto medium"},      {"ah", "/auto high"},
      {"l", "/level"},         {"lp", "/level platform"}, {"lm", "/level module"},   {"lr", "/level routine"},
      {"s", "/status"},        {"v", "/verbose"},       {"v0", "/verbose 0"},        {"v1", "/verbose 1"},
      {"v2", "/verbose 2"},    {"h", "/help"},          {"?", "/help"},              {"q", "/quit"}};
  return m;
}

// Every command word and the name it runs as.
const std::map<std::string, std::string>& commands() {
  // Built once, on first use. The value is the name runCommand compares with, so a new command
  // needs both an entry here and a branch there, while a new synonym needs only an entry: "/q" and
  // "/quit" both run as "/exit".
  static const std::map<std::string, std::string> m{
      {"/help", "/help"},       {"/h", "/help"},          {"/status", "/status"},   {"/s", "/status"},
      {"/model", "/model"},     {"/m", "/model"},         {"/auto", "/auto"},       {"/autonomy", "/auto"},
      {"/level", "/level"},     {"/l", "/level"},         {"/verbose", "/verbose"}, {"/v", "/verbose"},
      {"/think", "/think"},     {"/t", "/think"},         {"/debug", "/debug"},     {"/learn", "/learn"},
      {"/lang", "/lang"},       {"/clear", "/clear"},     {"/save", "/save"},       {"/exit", "/exit"},
      {"/quit", "/exit"},       {"/q", "/exit"},          {"/kill", "/kill"},       {"/resume", "/resume"},
      {"/audit", "/audit"},     {"/firewall", "/firewall"}, {"/context", "/context"}, {"/ctx", "/context"},
      {"/project", "/project"}, {"/init", "/init"},       {"/rules", "/rules"},     {"/governor", "/governor"},
      {"/gov", "/governor"},    {"/memory", "/memory"},   {"/mem", "/memory"},      {"/search", "/search"},
      {"/sync", "/sync"},       {"/hooks", "/hooks"},     {"/skill", "/skill"},     {"/agent", "/agent"}};
  return m;
}

}  // namespace

// Builds the whole screen as one string and prints nothing. The translated texts are fetched on
// each call, so help follows a language change made in the same session; the literal lines stay as
// written.
std::string helpText() {
  auto t = i18n::T();
  const std::string R = "\033[0m";
  // Wraps a title in its colour and the reset code, so the colour ends with the heading line.
  auto head = [&](const char* c, const std::string& title) { return std::string(c) + title + R + "\n"; };
  std::string s = "\n";
  s += head("\033[33m", t->KeyboardShortcuts);
  s += fmt::format("  Ctrl+B  {}        Ctrl+G  {}\n", t->ModelBrain, t->LevelGrade);
  s += fmt::format("  Ctrl+T  {}\n", t->ThinkingMode);
  s += fmt::format("  Ctrl+X  {}       Ctrl+O  Orchestrator\n", t->VerboseInfo);
  s += fmt::format("  Ctrl+F  {}        Ctrl+Y  Help\n", t->FindSearch);
  s += "  Ctrl+Q  Quit\n  \n  Verbose: v, v0, v1, v2 + Enter\n  Setas:   ←→ mover, ↑↓ histórico\n\n";
  s += head("\033[36m", t->QuickShortcuts);
  s += "  s       Status        m/m1/m2/m3  Model\n"
       "  a/al/am/ah  Autonomy      l/lp/lm/lr  Level\n"
       "  v/v0/v1/v2  Verbose       h ou ?      Help\n"
       "  q       Quit\n\n";
  s += head("\033[32m", t->Commands);
  s += "  /model [1-3]    /level [p|m|r]    /auto [l|m|h]\n"
       "  /verbose [0-2]  /think [0-2]      /status\n"
       "  /context        - Dashboard de tokens    /memory\n"
       "  /search <term>  /save /clear   /lang [en|pt]\n\n";
  s += head("\033[35m", t->Projects);
  // Iterates over pointers to the translated strings, which avoids copying each one into the list.
  for (const auto* p : {&t->ProjectList, &t->ProjectNew, &t->ProjectSwitch, &t->ProjectDelete, &t->ProjectInfo,
                        &t->SyncCloud})
    s += "  " + *p + "\n";
  s += "\n";
  s += head("\033[34m", "Skills");
  s += "  /skill list     - Lista skills disponíveis\n"
       "  /skill info <n> - Detalhes da skill\n"
       "  /skill <n>      - Executa skill (--dry-run para testar)\n"
       "  /skill create   - Cria nova skill\n"
       "  /skill history  - Histórico de execuções\n"
       "  /skill md <n>   - Edita instruções (SKILL.md)\n\n";
  s += head("\033[36m", "Subagents");
  s += "  /agent list     - Lista subagents\n"
       "  /agent spawn <t> <task> - Cria subagent\n"
       "  /agent status [id]      - Status do subagent\n"
       "  /agent pause/resume <id> - Controle\n"
       "  /agent compete <task>   - Competição multi-modelo\n"
       "  /agent metrics          - Estatísticas\n\n";
  s += head("\033[33m", "Hooks");
  s += "  /hooks list      - Lista hooks configurados\n"
       "  /hooks test <t>  - Testa hook\n"
       "  /hooks enable <t>  - Habilita tipo de hook\n"
       "  /hooks disable <t> - Desabilita tipo de hook\n"
       "  /hooks history   - Histórico de execuções\n\n";
  s += head("\033[35m", "Governor");
  s += "  /governor status - Status do governor\n"
       "  /governor audit [n] - Últimas n entradas\n"
       "  /governor reset  - Reseta rate limits\n"
       "  /governor pause  - Pausa enforcement\n"
       "  /governor resume - Retoma enforcement\n\n";
  s += head("\033[31m", t->Security);
  s += "  /kill <reason>  /resume  /governor  /audit  /firewall\n";
  return s;
}

void Console::printHelp() { out() << helpText() << std::flush; }

// Returns false only for a line with no words. An unknown command returns true as well, because it
// has been answered with a message, so the caller must not read true as success.
bool Console::handleCommand(const std::string& line) {
  auto w = words(line);
  if (w.empty()) return false;
  // A slash word skips the alias table. That also bounds the recursion: an expanded alias starts
  // with a slash, so the second call goes straight to the command lookup.
  if (w[0].size() <= 3 && !w[0].starts_with("/")) {
    if (auto it = aliases().find(w[0]); it != aliases().end()) return handleCommand(it->second);
  }
  auto it = commands().find(w[0]);
  if (it == commands().end()) {
    out() << "Comando não reconhecido. Use /help\n" << std::flush;
    return true;
  }
  // Passes the canonical name and the words after the command, so the handlers see only their
  // arguments and do not learn which synonym was typed.
  runCommand(it->second, std::vector<std::string>(w.begin() + 1, w.end()));
  return true;
}

// Expects a name from the value side of commands(); a synonym such as "/h" would fall to the last
// branch. Commands that take no arguments ignore any that were typed.
void Console::runCommand(const std::string& cmd, const std::vector<std::string>& args) {
  if (cmd == "/help") {
    printHelp();
  } else if (cmd == "/clear") {
    engine_->session().edit([](std::vector<types::Message>& m) {
      // Keeps the first message, which is where the system message sits, and drops the rest. The
      // size test matters for an empty session: resize(1) would otherwise add a blank message.
      if (m.size() > 1) m.resize(1);
    });
    out() << "Contexto da sessão limpo (memória persistente mantida)\n" << std::flush;
  } else if (cmd == "/save") {
    // Flushes the console's pending output before the save writes messages of its own.
    out() << std::flush;
    // The session goes on (its audit trail stays open); the save says what it could not write.
    util::ignoreResult(engine_->saveSessionContext(false), "the save says what it could not write");
  } else if (cmd == "/status") {
    statusCommand();
  } else if (cmd == "/model") {
    modelCommand(args);
  } else if (cmd == "/auto") {
    autoCommand(args);
  } else if (cmd == "/level") {
    levelCommand(args);
  } else if (cmd == "/verbose") {
    verboseCommand(args);
  } else if (cmd == "/think") {
    thinkCommand(args);
  } else if (cmd == "/debug") {
    debugCommand(args);
  } else if (cmd == "/learn") {
    learnCommand(args);
  } else if (cmd == "/lang") {
    langCommand(args);
  } else if (cmd == "/kill") {
    killCommand(args);
  } else if (cmd == "/resume") {
    resumeCommand();
  } else if (cmd == "/audit") {
    auditCommand();
  } else if (cmd == "/firewall") {
    firewallCommand();
  } else if (cmd == "/context") {
    contextDashboard();
  } else if (cmd == "/project") {
    projectCommand(args);
  } else if (cmd == "/init") {
    initCommand(args);
  } else if (cmd == "/rules") {
    rulesCommand(args);
  } else if (cmd == "/governor") {
    governorCommand(args);
  } else if (cmd == "/memory") {
    memoryStats();
  } else if (cmd == "/search") {
    searchMemory(args);
  } else if (cmd == "/sync") {
    syncMemory();
  } else if (cmd == "/hooks") {
    handleHooksCommand(args);
  } else if (cmd == "/skill") {
    handleSkillCommand(args);
  } else if (cmd == "/agent") {
    handleAgentCommand(args);
  } else if (cmd == "/exit") {
    // Runs before the farewell, because contextSaved_ is read after it. The two results serve
    // different ends: finish() decides the exit status, contextSaved_ only the wording.
    const bool saved = finish().has_value();
    // The conversation is remembered only when it was saved; what was not is said above.
    out() << (contextSaved_ ? "Até logo! Lembrarei de nossa conversa.\n" : "Até logo!\n") << std::flush;
    const int status = saved ? 0 : 1;
    // When the options supply an exit function, it receives the status and this method returns if
    // the function does. Otherwise the process is ended below.
    if (opts_.exit) {
      opts_.exit(status);
      return;
    }
    // End at once: the terminal back as it was, output flushed, and no destructor of a static
    // running while tasks (the governor's window, stream readers) may still be alive.
    input::TerminalGuard::Restore();
    // std::_Exit does not flush C streams, so buffered output would be lost without this call; the
    // null pointer means every open output stream. The terminal is restored by hand above for the
    // same reason, as no exit handlers or static destructors run.
    std::fflush(nullptr);
    std::_Exit(status);
  } else {
    // Reached only by a name that is in the command table but has no branch above.
    out() << fmt::format("O comando {} não está disponível nesta versão.\n", cmd) << std::flush;
  }
}

// Adds a newline only where one is missing: "a" becomes "a\n", while "a\n" and the empty string
// come back unchanged, so empty text does not print a blank line.
std::string lineEnded(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace solvaren::console
