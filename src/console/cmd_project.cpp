// The console's commands about the project folder: "/project" (info box, default folder,
// reload), "/init" (default folder or the project analysis, one phase per call) and "/rules".
// The work is the engine's and the workspace's; these handlers choose it and print the outcome.
#include <fmt/format.h>

#include <ostream>

#include "console/console.h"
#include "rationalizer/records.h"
#include "util/utf8.h"
#include "workspace/workspace.h"

namespace solvaren::console {

namespace {

// s cut to `width` bytes ("..." in its last three) and padded with spaces to `width` characters.
std::string boxValue(std::string_view s, size_t width) {
  // The cut counts bytes but the padding counts characters, and only after Visible, since the
  // printed form is what fills the box. "ação" is 6 bytes and 4 characters, so a width of 33 adds
  // 29 spaces.
  std::string v = ui::Visible(rationalizer::truncateStr(s, width));
  const size_t n = util::runeCount(v);
  // The sizes are unsigned: without this test a text longer than width would make width - n wrap
  // to a huge count.
  if (n < width) v.append(width - n, ' ');
  return v;
}

}  // namespace

// Each known subcommand returns from its own block, so the command list at the end is reached only
// by an unknown word. No word at all means info.
void Console::projectCommand(const std::vector<std::string>& args) {
  auto& o = out();
  const std::string sub = args.empty() ? "info" : args[0];
  if (sub == "info") {
    auto ws = engine_->services().workspace();
    // Both a null workspace and one that does not exist on its own account end here, so ws can be
    // dereferenced freely below.
    if (!ws || !ws->Exists()) {
      o << "Nenhum workspace ativo\nUse /project init <nome> para criar um\n" << std::flush;
      return;
    }
    o << "\n"
      << "╔══════════════════════════════════════════╗\n"
      << "║           WORKSPACE INFO                 ║\n"
      << "╠══════════════════════════════════════════╣\n";
    o << "║  Path: " << boxValue(ws->Path, 33) << "║\n";
    o << "║  ID: " << boxValue(ws->ID, 35) << "║\n";
    // The project record may be absent; the box is then drawn without its name row.
    if (ws->Project) o << "║  Nome: " << boxValue(ws->Project->Name, 33) << "║\n";
    o << "╠──────────────────────────────────────────╣\n"
      << "║  Arquivos:                               ║\n"
      << "║    .solvaren/PROJECT.md                  ║\n"
      << "║    .solvaren/RULES.yaml                  ║\n"
      << "║    .solvaren/MEMORY.md                   ║\n"
      << "╚══════════════════════════════════════════╝\n"
      << std::flush;
    return;
  }
  if (sub == "init") {
    if (args.size() >= 2 && args[1] == "default") {
      // HandleInit does the work and returns the text to show. "/init default" arrives here as
      // well, through initCommand.
      o << ui::Visible(engine_->HandleInit({"default"})) << "\n" << std::flush;
    } else {
      o << "Uso: /project init default [nome]\n  ou: /init default\n" << std::flush;
    }
    return;
  }
  if (sub == "reload") {
    if (auto ws = engine_->services().workspace()) {
      // Reloaded into a copy that then replaces it: nothing else reads a workspace while it changes.
      auto fresh = std::make_shared<workspace::Workspace>(*ws);
      // A failed load returns before setWorkspace, so the services keep the workspace they had and
      // only the copy is dropped.
      if (auto loaded = fresh->Load(); !loaded) {
        o << fmt::format("✗ Erro ao recarregar o workspace: {}\n", ui::Visible(loaded.error().message)) << std::flush;
        return;
      }
      // Hands the copy over to the services; fresh is empty after the move and must not be used
      // again.
      engine_->services().setWorkspace(std::move(fresh));
      o << "✓ Workspace recarregado\n" << std::flush;
    }
    return;
  }
  o << "Comandos disponíveis:\n"
    << "  /project init default [nome] - Criar workspace com exemplos\n"
    << "  /project info                - Info do workspace\n"
    << "  /project reload              - Recarregar workspace\n"
    << "\n"
    << "Atalhos:\n"
    << "  /init default  - Criar workspace padrão\n"
    << "  /init this     - Analisar projeto e gerar .solvaren/\n"
    << std::flush;
}

// Only routes: "this" goes to initThis and "default" to projectCommand, each of which does its own
// printing and flushing.
void Console::initCommand(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << "Uso:\n"
      << "  /init default       - Criar workspace com estrutura e exemplos\n"
      << "  /init this          - Analisar projeto existente e gerar .solvaren/\n"
      << "  /init this status   - Ver progresso da análise\n"
      << "  /init this reset    - Recomeçar análise\n"
      << std::flush;
  } else if (args[0] == "this") {
    // Drops the word "this", so that initThis finds its own subcommand in args[0]: {"this",
    // "reset"} becomes {"reset"}. With "this" alone the range is empty, which starts or continues
    // the analysis.
    initThis(std::vector<std::string>(args.begin() + 1, args.end()));
  } else if (args[0] == "default") {
    // Sent through the /project handler with fixed words, so both spellings of the command share
    // one path.
    projectCommand({"init", "default"});
  } else {
    o << "Parâmetro desconhecido: " << ui::Visible(args[0]) << "\n"
      << "Use: /init default ou /init this\n"
      << std::flush;
  }
}

// Each call without a subcommand makes one InitThis call and reports the state it returns; the
// user repeats the command until that state is "done". Only "reset" and "status" are special, so
// any other word also runs the analysis.
void Console::initThis(const std::vector<std::string>& args) {
  auto& o = out();
  auto& sv = engine_->services();
  auto ws = sv.workspace();
  // Comes before the subcommands, so even status and reset create a workspace when there is none.
  // It is registered with the services so that the next call finds this same object instead of
  // making another.
  if (!ws) {
    auto made = workspace::New(opts_.workDir);
    if (!made) {
      o << "✗ Erro: " << ui::Visible(made.error().message) << "\n" << std::flush;
      return;
    }
    ws = *made;
    sv.setWorkspace(ws);
  }
  const std::string first = args.empty() ? "" : args[0];
  if (first == "reset") {
    if (auto reset = ws->InitThisReset(); !reset) {
      o << fmt::format("✗ Erro: {}\n", ui::Visible(reset.error().message)) << std::flush;
      return;
    }
    o << "✓ Estado do /init this limpo\n" << std::flush;
    return;
  }
  if (first == "status") {
    // An empty result means that no analysis has been started, and is reported as such rather than
    // as an error.
    auto st = ws->InitThisStatus();
    if (!st) {
      o << "Nenhum /init this em andamento\n" << std::flush;
      return;
    }
    o << "\n📊 Status do /init this\n";
    o << "   Status: " << ui::Visible(st->Status) << "\n";
    o << fmt::format("   Fase: {}/{}\n", st->Phase, st->TotalPhases);
    o << fmt::format("   Arquivos scaneados: {}\n", st->ScannedFiles);
    o << fmt::format("   Arquivos analisados: {}\n", st->AnalyzedFiles);
    if (!st->LastFile.empty()) o << "   Último arquivo: " << ui::Visible(st->LastFile) << "\n";
    // The language decides whether the whole group is shown: without it, a framework or database
    // already found is not printed.
    if (st->Discoveries_ && !st->Discoveries_->Language.empty()) {
      o << "   Linguagem: " << ui::Visible(st->Discoveries_->Language) << "\n";
      if (!st->Discoveries_->Framework.empty()) o << "   Framework: " << ui::Visible(st->Discoveries_->Framework) << "\n";
      if (!st->Discoveries_->Database.empty()) o << "   Database: " << ui::Visible(st->Discoveries_->Database) << "\n";
    }
    if (!st->Error.empty()) o << "   ⚠ Erro: " << ui::Visible(st->Error) << "\n";
    o << std::flush;
    return;
  }

  // Flushed before the work starts, so the user sees the message while InitThis is still running.
  o << "🔍 Analisando workspace...\n" << std::flush;
  auto st = ws->InitThis();
  // Here the call itself failed and there is no state to show. An analysis that returns a state
  // with Status "error" is handled at the end of the chain below.
  if (!st) {
    o << "✗ Erro: " << ui::Visible(st.error().message) << "\n" << std::flush;
    return;
  }
  // Shared by the three unfinished states. "done" and "error" leave it out, since running the
  // command again is not the next step there.
  const char* again = "   Execute /init this novamente para continuar\n";
  // The chain has no final else, so a status not named in it prints nothing beyond the opening
  // message.
  if (st->Status == "scanning") {
    o << fmt::format("📁 Fase 1/3: Scanning... ({} arquivos)\n", st->ScannedFiles) << again;
  } else if (st->Status == "analyzing") {
    o << fmt::format("🔎 Fase 2/3: Analyzing... ({} arquivos)\n", st->AnalyzedFiles);
    if (st->Discoveries_ && !st->Discoveries_->Language.empty()) {
      // The line is built in pieces: the language alone, or the language, " + " and the framework,
      // with the line break added in either case.
      o << "   Detectado: " << ui::Visible(st->Discoveries_->Language);
      if (!st->Discoveries_->Framework.empty()) o << " + " << ui::Visible(st->Discoveries_->Framework);
      o << "\n";
    }
    o << again;
  } else if (st->Status == "generating") {
    o << "📝 Fase 3/3: Generating...\n" << again;
  } else if (st->Status == "done") {
    // This list is fixed text, not taken from the returned state, so it has to be edited by hand
    // if the generated files change.
    o << "✅ Workspace analisado e .solvaren/ criado!\n"
      << "\n"
      << "   Arquivos gerados:\n"
      << "   - .solvaren/PROJECT.md\n"
      << "   - .solvaren/RULES.yaml\n"
      << "   - .solvaren/MEMORY.md\n"
      << "   - .solvaren/.todo.md\n"
      << "\n"
      << "   Revise e ajuste conforme necessário.\n";
  } else if (st->Status == "error") {
    // The message comes from the state, not from a failed call, and the advice names the
    // subcommand that clears that state.
    o << "✗ Erro: " << ui::Visible(st->Error) << "\n   Use /init this reset para recomeçar\n";
  }
  o << std::flush;
}

// Prints only and changes no setting: "on" and "off" get the same notice, which points to the
// rules file.
void Console::rulesCommand(const std::vector<std::string>& args) {
  auto& o = out();
  if (args.empty()) {
    o << "Use: /rules on|off\n  ou /project rules para listar rules\n";
  } else if (args[0] == "on" || args[0] == "off") {
    o << "Rules são gerenciadas via .solvaren/RULES.yaml\nUse /project init para criar o workspace\n";
  } else {
    o << "Use: /rules on|off\n";
  }
  o << std::flush;
}

}  // namespace solvaren::console
