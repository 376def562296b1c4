// The manager's Portuguese reports, the progress bar and word wrapping.
#include <gtest/gtest.h>

#include "subagents/manager.h"
#include "subagents/text_format.h"
#include "util/columns.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "subagents_fixture.h"

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

// Checks the text the manager prints: the list, the status box, the cost and metrics boxes, and
// the two helpers for bars and wrapping. The report tests spawn through a Manager, change the
// returned record directly and then format. The manager reads that same record, so each change
// shows in the next report. Wording and padding are compared literally and box rows must be 57
// columns wide, so a change of layout has to be made here as well.
TEST(ReportHelpers, BarsAndWrapping) {
  // The number of filled cells is rounded down: 37% of 10 cells is 3.7, which shows as 3.
  EXPECT_EQ(formatProgressBar(37, 10), "███░░░░░░░");
  EXPECT_EQ(formatProgressBar(100, 10), "██████████");
  EXPECT_EQ(formatProgressBar(0, 3), "░░░");
  // "a bb" takes 4 columns; adding a space and "ccc" would make 8, over the limit of 5, so "ccc"
  // starts a new line.
  EXPECT_EQ(wrapText("a bb ccc", 5), (std::vector<std::string>{"a bb", "ccc"}));
  // A word exactly as wide as the limit still fits and leaves no empty line behind it.
  const std::string exact(53, 'x');
  EXPECT_EQ(wrapText(exact, 53), std::vector<std::string>{exact});
  // A word longer than the limit is not split: the 12 letters of "enormousword" stay whole on
  // their own line. A caller with a fixed frame has to handle such a line itself.
  EXPECT_EQ(wrapText("tiny enormousword end", 6), (std::vector<std::string>{"tiny", "enormousword", "end"}));
}

class ReportsTest : public SubagentsTest {
 protected:
  // Without an argument the manager is given no limits. Tests that depend on a budget or a
  // concurrency limit pass their own.
  std::shared_ptr<Manager> manager(std::optional<SpawnerLimits> limits = std::nullopt) {
    return NewManager(project, limits, nullptr, nullptr, nullptr);
  }
};

TEST_F(ReportsTest, ListShowsTheBuiltInsByteForByte) {
  auto m = manager();
  const std::string list = m->FormatList();
  const std::string sep = "─────────────────────────────────────────────────────────";
  EXPECT_TRUE(list.starts_with("\nSubagents Disponíveis:\n" + sep + "\n")) << list;
  // Descriptions fill 30 columns. This one is cut to 27 characters plus three dots, so only the
  // single separating space follows. The documenter's 28 characters fit uncut and get two spaces
  // of padding before that separator. Padding counts characters, not bytes, or the accented rows
  // would shift.
  EXPECT_NE(list.find("\n  analyzer     Analisa arquitetura e estru... [platform] [built-in]\n"), std::string::npos)
      << list;
  EXPECT_NE(list.find("\n  documenter   Gera e atualiza documentação   [routine] [built-in]\n"), std::string::npos)
      << list;
  EXPECT_NE(list.find("\n  explorer     Busca rápida em arquivos e...  [routine] [built-in]\n"), std::string::npos)
      << list;
  EXPECT_TRUE(list.ends_with(sep + "\n  7 tipos (7 built-in, 0 projeto, 0 pessoal)\n")) << list;
  EXPECT_LT(list.find("  analyzer"), list.find("  documenter"));

  auto s = m->Spawn("tester", "write the tests for the parser module").value();
  s->SetProgress(37);
  const std::string withActive = m->FormatList();
  // The task column is narrower than the description column: 22 characters and three dots, 25 in
  // all.
  EXPECT_NE(withActive.find("\nSubagents Ativos:\n" + sep + "\n  [pending] " + s->ID +
                            "   │ ███░░░░░░░ 37% │ write the tests for th...\n" + sep + "\n"),
            std::string::npos)
      << withActive;
}

TEST_F(ReportsTest, StatusOfAnUnknownIdIsOneErrorLine) {
  // The error comes back as the report text itself, without a box or a newline, so the caller
  // needs no separate error path.
  EXPECT_EQ(manager()->FormatStatus("x"), "Erro: subagent não encontrado: x");
}

TEST_F(ReportsTest, StatusBoxOfAWaitingSubagent) {
  auto m = manager();
  auto dep = m->Spawn("tester", "first").value();
  // Options are functions that edit the SpawnOptions. The dependency is still active, which is
  // what puts the new subagent into "waiting".
  auto s = m->Spawn("reviewer", "check it", {[&](SpawnOptions& o) { o.DependsOn = {dep->ID}; }}).value();
  s->AddAction("Iniciando subagent", "in_progress");
  const std::string box = m->FormatStatus(s->ID);
  EXPECT_TRUE(box.starts_with("\n╔═══════════════════════════════════════════════════════╗\n║  SUBAGENT: " + s->ID))
      << box;
  // The padding follows from the frame: border, two spaces, "Tipo: " and "reviewer" take 17
  // columns, 38 spaces bring it to 55, and the closing space and border make 57.
  EXPECT_NE(box.find("║  Tipo: reviewer" + std::string(38, ' ') + " ║\n"), std::string::npos) << box;
  EXPECT_NE(box.find("║  Status: waiting" + std::string(37, ' ') + " ║\n"), std::string::npos) << box;
  EXPECT_NE(box.find("║  Progresso: ░░░░░░░░░░░░░░░░░░░░ 0%" + std::string(18, ' ') + " ║\n"), std::string::npos) << box;
  EXPECT_NE(box.find("║  Tarefa:" + std::string(46, ' ') + "║\n║  check it"), std::string::npos) << box;
  EXPECT_NE(box.find("║  → Iniciando subagent"), std::string::npos) << box;
  EXPECT_NE(box.find("║  Aguardando: " + dep->ID), std::string::npos) << box;
  EXPECT_TRUE(box.ends_with("╚═══════════════════════════════════════════════════════╝\n")) << box;
}

// Every line of a report box, borders included, is as wide as its top and bottom: 57 columns.
void expectBoxLinesOf57Columns(const std::string& box, size_t atLeast) {
  size_t rows = 0;
  for (size_t p = 0; p < box.size();) {
    size_t e = box.find('\n', p);
    const std::string l = box.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (!l.empty()) {
      // Counts characters, because the border signs take several bytes each. This equals the width
      // on screen only for text without wide characters.
      EXPECT_EQ(util::runeCount(l), 57u) << l;
      ++rows;
    }
    if (e == std::string::npos) break;
    p = e + 1;
  }
  // Without a minimum, an empty report would pass, since no row would have been compared.
  EXPECT_GE(rows, atLeast) << box;
}

TEST_F(ReportsTest, StatusAndCostBoxesAreAsWideAsTheirFrames) {
  auto m = manager(SpawnerLimits{5, 100000});
  auto dep = m->Spawn("tester", "first").value();
  auto s = m->Spawn("reviewer", "check the parser and every module that imports it, then the tests of both parts",
                    {[&](SpawnOptions& o) { o.DependsOn = {dep->ID}; }})
               .value();
  s->SetStartedAt(util::WallTime{} + std::chrono::hours(24 * 365 * 50));
  s->SetProgress(45);
  s->AddAction("Iniciando subagent", "done");
  // This action (60 characters), the first path (75) and the error (67) are each longer than a
  // row, so the box has to cut or wrap them to keep its width.
  s->AddAction(std::string(60, 'a'), "in_progress");
  s->AddFileChanged("src/parser/" + std::string(60, 'p') + ".cpp");
  s->AddFileChanged("src/x.cpp");
  s->SetError("o modelo recusou o pedido porque a tarefa era longa demais para ele");
  s->AddTokens(1234);
  struct Case {
    std::string name, box;
    size_t rows;
  };
  const std::vector<Case> cases{
      {"status", m->FormatStatus(s->ID), 22},
      {"status of a waiting one", m->FormatStatus(dep->ID), 12},
      {"cost", m->FormatCost(), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectBoxLinesOf57Columns(c.box, c.rows);
  }
}

// Accented and wide characters: what a row shows is whole characters, and the row still meets the
// frame on the screen (a wide character takes two columns).
TEST_F(ReportsTest, StatusBoxRowsOfAccentedAndWideTextMeetTheFrame) {
  auto m = manager(SpawnerLimits{5, 100000});
  auto s = m->Spawn("reviewer", "revisar o módulo 漢字 e 🚀 antes da entrega").value();
  // The 46 plain letters push the two-byte "ç" and "ã" towards the row's end, where a cut counted
  // in bytes could split a character. The UTF-8 check below would catch that.
  s->AddAction(std::string(46, 'a') + "ção final do módulo", "in_progress");
  s->AddAction("conferir 漢字漢字", "done");
  // This path is 38 columns wide but 68 bytes long, so measuring it in bytes would give the wrong
  // padding or an early cut.
  s->AddFileChanged("src/" + util::repeat("ã", 30) + ".cpp");
  s->SetError("falhou em 漢字");
  const std::string box = m->FormatStatus(s->ID);
  EXPECT_TRUE(util::validUtf8(box)) << box;
  size_t rows = 0;
  for (size_t p = 0; p < box.size();) {
    size_t e = box.find('\n', p);
    const std::string l = box.substr(p, e == std::string::npos ? std::string::npos : e - p);
    // The position moves on before empty lines are skipped; otherwise the continue would meet the
    // same empty line forever.
    p = e == std::string::npos ? box.size() : e + 1;
    if (l.empty()) continue;
    int cols = 0;
    for (size_t i = 0; i < l.size();) {
      size_t len = 1;
      // decodeRune sets len to the bytes it consumed, and the loop advances by that amount.
      cols += util::runeColumns(util::decodeRune(l, i, len));
      i += len;
    }
    EXPECT_EQ(cols, 57) << l;
    ++rows;
  }
  EXPECT_GE(rows, 14u) << box;
  EXPECT_NE(box.find("módulo 漢字 e 🚀"), std::string::npos) << box;
  EXPECT_NE(box.find("conferir 漢字漢字"), std::string::npos) << box;
}

TEST_F(ReportsTest, CostAndMetrics) {
  auto m = manager(SpawnerLimits{5, 0});
  auto s = m->Spawn("analyzer", "count").value();
  s->AddTokens(10000);
  const std::string cost = m->FormatCost();
  // The analyzer is in the economy tier: 10000 tokens at $0.0000005 each make $0.0050.
  EXPECT_NE(cost.find("│  10000 tokens │ $0.0050 (economy)  ║\n"), std::string::npos) << cost;
  EXPECT_NE(cost.find("║  Budget total: 0 tokens" + std::string(30, ' ') + " ║\n"), std::string::npos) << cost;
  const std::string metrics = m->FormatMetrics();
  // A budget of 0 shows 0.0% instead of dividing by zero. The used figure is 0 as well, because
  // tokens added to the record are not charged to the budget.
  EXPECT_NE(metrics.find("║  Budget: 0 / 0 (0.0%)" + std::string(32, ' ') + " ║\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("║    Ativos: 1" + std::string(41, ' ') + " ║\n"), std::string::npos) << metrics;
  // A subagent that is still active already counts as an execution, but not as a success.
  EXPECT_NE(metrics.find("║    analyzer     │ 1 exec │ 0% sucesso │ 10000 tokens"), std::string::npos) << metrics;
  // Every row meets the box's borders: 57 columns, as its top and bottom.
  size_t rows = 0;
  for (size_t p = 0; p < metrics.size();) {
    size_t e = metrics.find('\n', p);
    const std::string l = metrics.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (!l.empty()) {
      EXPECT_EQ(util::runeCount(l), 57u) << l;
      ++rows;
    }
    if (e == std::string::npos) break;
    p = e + 1;
  }
  EXPECT_GE(rows, 15u);
}

}  // namespace
}  // namespace solvaren::subagents
