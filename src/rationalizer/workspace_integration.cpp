// The engine's services around the project folder: the workspace info box, the skills list of
// the window's skills panel, and the init command ("default" writes the default project folder,
// "this" drives the project analysis one phase per call). Every outcome, failures included, is a
// ready-made text for the user; nothing is raised to the caller.
#include <fmt/format.h>

#include "rationalizer/rationalizer.h"
#include "skills/skill.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {
namespace {

// The path and the project name are both cut and padded with this one width, so the two rows line
// up with each other.
constexpr size_t kInfoValueWidth = 33;

// Pads by runes, not bytes, because accented letters take more than one byte in UTF-8: "ação" is 6
// bytes but 4 runes, so a width of 10 adds 6 spaces. Text already at or over the width comes back
// whole, so callers that need a limit cut it first.
std::string padRunes(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = util::runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The pieces are strings rather than single chars because each box-drawing sign takes three bytes
// in UTF-8.
std::string boxRule(const char* left, const char* fill, const char* right) {
  return std::string(left) + util::repeat(fill, 42) + right;
}

// The working folder's workspace when the engine holds none; it is kept.
util::Result<std::shared_ptr<workspace::Workspace>> ensureWorkspace(Rationalizer& r) {
  if (auto ws = r.services().workspace()) return ws;
  auto opened = workspace::New("");
  if (!opened) return util::fail(opened.error());
  // Stored only after a successful opening, so a failure leaves the services as they were and the
  // next command tries again.
  r.services().setWorkspace(*opened);
  return std::shared_ptr<workspace::Workspace>(*opened);
}

// Refuses when the folder already exists, before InitDefault is reached. The list of files in the
// answer is fixed text and is not taken from InitDefault, so a change to what that writes has to
// be repeated here.
std::string handleInitDefaultForTUI(Rationalizer& r) {
  auto ws = ensureWorkspace(r);
  if (!ws) return "✗ Erro: " + ws.error().message;
  if ((*ws)->Exists()) return "✗ Workspace já existe neste diretório\n  Path: " + (*ws)->Dir();
  if (auto st = (*ws)->InitDefault(); !st) return "✗ Erro ao criar workspace: " + st.error().message;
  return "✓ Workspace criado: " + (*ws)->Dir() +
         "\n"
         "  Arquivos criados:\n"
         "    .solvaren/PROJECT.md\n"
         "    .solvaren/RULES.yaml\n"
         "    .solvaren/MEMORY.md\n"
         "    .solvaren/.todo.md\n"
         "    .solvaren/skills/example/SKILL.md\n"
         "    .solvaren/hooks/README.md\n"
         "    .solvaren/.gitignore";
}

// Builds the status report without moving the analysis on. Lines whose value is empty are left
// out, and framework and database appear only under a known language.
std::string initThisStatusText(const workspace::InitState& s) {
  std::string out = "📊 Status do /init this\n";
  out += fmt::format("   Status: {}\n", s.Status);
  out += fmt::format("   Fase: {}/{}\n", s.Phase, s.TotalPhases);
  out += fmt::format("   Arquivos scaneados: {}\n", s.ScannedFiles);
  out += fmt::format("   Arquivos analisados: {}\n", s.AnalyzedFiles);
  if (!s.LastFile.empty()) out += fmt::format("   Último arquivo: {}\n", s.LastFile);
  if (s.Discoveries_ && !s.Discoveries_->Language.empty()) {
    out += fmt::format("   Linguagem: {}\n", s.Discoveries_->Language);
    if (!s.Discoveries_->Framework.empty()) out += fmt::format("   Framework: {}\n", s.Discoveries_->Framework);
    if (!s.Discoveries_->Database.empty()) out += fmt::format("   Database: {}\n", s.Discoveries_->Database);
  }
  if (!s.Error.empty()) out += fmt::format("   ⚠ Erro: {}", s.Error);
  return out;
}

// Turns the state reached by one InitThis call into text. The unfinished phases end by asking the
// user to run the command again, since each call does one phase. A status not listed here gives an
// empty text.
std::string initThisStepText(const workspace::InitState& s) {
  const std::string again = "   Execute /init this novamente para continuar";
  if (s.Status == "scanning") return fmt::format("📁 Fase 1/3: Scanning... ({} arquivos)\n", s.ScannedFiles) + again;
  if (s.Status == "analyzing") {
    std::string out = fmt::format("🔎 Fase 2/3: Analyzing... ({} arquivos)\n", s.AnalyzedFiles);
    // With language "Go" and framework "Gin" this line reads "Detectado: Go + Gin"; with no
    // framework it ends after the language, and with no language it is left out.
    if (s.Discoveries_ && !s.Discoveries_->Language.empty()) {
      out += "   Detectado: " + s.Discoveries_->Language;
      if (!s.Discoveries_->Framework.empty()) out += " + " + s.Discoveries_->Framework;
      out += "\n";
    }
    return out + again;
  }
  if (s.Status == "generating") return "📝 Fase 3/3: Generating...\n" + again;
  if (s.Status == "done")
    return "✅ Workspace analisado e .solvaren/ criado!\n\n"
           "   Arquivos gerados:\n"
           "   - .solvaren/PROJECT.md\n"
           "   - .solvaren/RULES.yaml\n"
           "   - .solvaren/MEMORY.md\n"
           "   - .solvaren/.todo.md\n\n"
           "   Revise e ajuste conforme necessário.";
  if (s.Status == "error") return fmt::format("✗ Erro: {}\n", s.Error) + "   Use /init this reset para recomeçar";
  return {};
}

// Here args holds what followed "this", and only its first word is read. "reset" and "status"
// return before InitThis is called, so neither runs a phase; any other word, or none, runs the
// next one.
std::string handleInitThisForTUI(Rationalizer& r, const std::vector<std::string>& args) {
  auto ws = ensureWorkspace(r);
  if (!ws) return "✗ Erro: " + ws.error().message;
  const std::string first = args.empty() ? "" : args[0];
  if (first == "reset") {
    if (auto reset = (*ws)->InitThisReset(); !reset) return "✗ Erro: " + reset.error().message;
    return "✓ Estado do /init this limpo";
  }
  if (first == "status") {
    // An empty result means that no analysis is under way, which is answered as plain information
    // and not as an error.
    auto state = (*ws)->InitThisStatus();
    if (!state) return "Nenhum /init this em andamento";
    return initThisStatusText(*state);
  }
  auto state = (*ws)->InitThis();
  if (!state) return "✗ Erro: " + state.error().message;
  return initThisStepText(*state);
}

}  // namespace

// Reads the workspace the services already hold and does not go through ensureWorkspace, so asking
// for the box never opens one. The text is empty when there is no workspace or its folder does not
// exist.
std::string Rationalizer::GetWorkspaceInfo() {
  auto ws = services_.workspace();
  if (!ws || !ws->Exists()) return {};
  std::vector<std::string> lines = {
      boxRule("╔", "═", "╗"),
      "║           WORKSPACE INFO                 ║",
      boxRule("╠", "═", "╣"),
      "║  Path: " + padRunes(truncateStr(ws->Path, kInfoValueWidth), kInfoValueWidth) + "║",
      "║  ID: " + padRunes(ws->ID, 35) + "║",
  };
  // The name row depends on a loaded project with a name; without it the box goes straight from
  // the ID to the separator.
  if (ws->Project && !ws->Project->Name.empty())
    lines.push_back("║  Nome: " + padRunes(truncateStr(ws->Project->Name, kInfoValueWidth), kInfoValueWidth) + "║");
  lines.push_back(boxRule("╠", "─", "╣"));
  lines.push_back("║  Arquivos:                               ║");
  lines.push_back("║    .solvaren/PROJECT.md                  ║");
  lines.push_back("║    .solvaren/RULES.yaml                  ║");
  lines.push_back("║    .solvaren/MEMORY.md                   ║");
  lines.push_back(boxRule("╚", "═", "╝"));
  return util::join(lines, "\n");
}

// Builds a new manager from the current workspace path on each call, so the list follows a change
// of workspace. No skills gives an empty text rather than a lone heading.
std::string Rationalizer::GetSkillsList() {
  auto mgr = skills::NewManager(services_.workspacePath());
  auto list = mgr->List();
  if (list.empty()) return {};
  std::string out = "Skills disponíveis:\n";
  for (const auto& s : list) {
    // The built-in mark is tested first, so a skill carrying both marks is shown as "builtin"; one
    // with neither counts as the project's own.
    const char* origin = s->IsBuiltIn ? "builtin" : s->IsPersonal ? "pessoal" : "projeto";
    out += fmt::format("  • {} ({}) - {}\n", s->Name, origin, s->Description);
  }
  return out;
}

// Chooses the handler by the first word. "this" passes on the words after it, so {"this", "reset"}
// reaches its handler as {"reset"}; words after "default" are ignored.
std::string Rationalizer::HandleInit(const std::vector<std::string>& args) {
  if (args.empty()) return "Use: /init default ou /init this";
  if (args[0] == "this") return handleInitThisForTUI(*this, std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "default") return handleInitDefaultForTUI(*this);
  return "Parâmetro desconhecido: " + args[0] + "\nUse: /init default ou /init this";
}

}  // namespace solvaren::rationalizer
