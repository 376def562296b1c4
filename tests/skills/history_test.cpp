/*
 * Checks the execution log from writing to display. The first test sends a skill through Loader
 * and Executor, then reads the same log three ways: as raw lines, as entries, and as the table and
 * statistics built from them. The others open a logger at a chosen path and append to it directly,
 * which lets them fix times and durations or plant lines the logger would not write.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "skills/executor.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/strings.h"

namespace solvaren::skills {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;

const std::string kRule61 = util::repeat("─", 61);

TEST(SkillHistory, ASuccessfulRunWritesTwoLinesAndCounts) {
  ScratchHome home;
  ScratchDir project;
  project.write(".solvaren/skills/s/SKILL.yaml", "name: s\n");
  project.write(".solvaren/skills/s/SKILL.md", "hi");
  Loader l(project.path);
  auto skill = l.LoadAll().at("s");
  HistoryLogger history(project.path);
  // The log lives under the home folder, in a directory named after the project folder, so running
  // skills adds no log to the project itself.
  EXPECT_EQ(history.logPath(),
            home.dir.path + "/.solvaren/projects/" + util::baseName(project.path) + "/skill_history.log");
  Executor ex(project.path, "low", history, VariableResolver(project.path));
  auto [r, err] = ex.Execute(util::Context::background(), skill, false, nullptr, nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Output, "hi");
  auto lines = util::lines(home.dir.read(".solvaren/projects/" + util::baseName(project.path) + "/skill_history.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The file is appended to, never rewritten: the start line stays as it was and the outcome
  // follows as a second line.
  EXPECT_NE(lines[0].find("\"status\":\"running\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"status\":\"success\""), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("{\"timestamp\":")) << lines[1];
  auto h = history.GetHistory(0);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Status, "running");  // the closing line carries the run's start time
  Manager m(project.path);
  auto table = m.FormatHistory("", 0);
  EXPECT_LT(table.find("running"), table.find("success"));
  EXPECT_EQ(m.FormatHistory("never", 10), "Nenhuma execução de 'never' encontrada");
  auto stats = history.GetStats().Format();
  // Two lines in the log make one execution. The "running" line is not counted, otherwise the
  // total would be 2 and the success rate 50%.
  EXPECT_NE(stats.find("Total: 1\nSucesso: 1 (100.0%)\nErro: 0\nCancelado: 0\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\nPor Skill:\n  s: 1 exec, 1 ok, 0 err\n"), std::string::npos);
}

TEST(SkillHistory, TableLines) {
  ScratchDir dir;
  auto h = HistoryLogger::AtPath(dir.path + "/log/h.log");
  util::WallTime t;
  ASSERT_TRUE(util::parseRfc3339("2024-03-05T07:08:09.5+02:00", t));
  ASSERT_TRUE(h.Log(t, "fast", util::Json::object(), "success", std::chrono::milliseconds(350), "", "u"));
  // Covers the shortened forms: "target=all-the-things" is cut to 12 characters plus "..." to fit
  // 15 columns, and 2460 ms is shown as 2.5s while 350 ms stays in milliseconds.
  ASSERT_TRUE(h.Log(t - std::chrono::hours(1), "slow", util::Json{{"target", "all-the-things"}}, "error",
                    std::chrono::milliseconds(2460), "boom", "u"));
  EXPECT_EQ(dir.mode("log/h.log"), 0644u);
  std::string table = formatHistoryTable(h.GetHistory(0), "");
  // Expected times go through formatLocal, so the test holds in any time zone.
  EXPECT_EQ(table, "\nHistórico de Execuções:\n" + kRule61 + "\n" +
                       "  " + util::formatLocal(t, "%Y-%m-%d %H:%M") + "  fast         -               ✓ success  (350ms)\n" +
                       "  " + util::formatLocal(t - std::chrono::hours(1), "%Y-%m-%d %H:%M") +
                       "  slow         target=all-t... ✗ error  (2.5s)\n" + kRule61 + "\n");
  EXPECT_EQ(formatHistoryTable({}, ""), "Nenhuma execução registrada");
  EXPECT_EQ(HistoryStats{}.Format(), "Nenhuma execução registrada");
}

TEST(SkillHistory, BadLinesAreSkippedAndAnOverlongLineEndsTheReading) {
  ScratchDir dir;
  auto h = HistoryLogger::AtPath(dir.path + "/h.log");
  ASSERT_TRUE(h.LogStart("one", util::Json::object()));
  {
    // The inner scope closes the stream, which flushes these lines before the logger appends
    // again. The first three are skipped one by one. The last, 66560 characters long, ends the
    // reading, so the valid entry "after" behind it is not returned.
    std::ofstream f(dir.path + "/h.log", std::ios::app);
    f << "not json\n\n{\"status\":1}\n" << std::string(65 * 1024, 'x') << "\n";
  }
  ASSERT_TRUE(h.LogStart("after", util::Json::object()));
  auto entries = h.GetHistory(0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].SkillName, "one");
  auto none = HistoryLogger::AtPath("");
  EXPECT_TRUE(none.Log(util::WallClock::now(), "s", {}, "success", {}, "", "u"));
  EXPECT_TRUE(none.GetHistory(0).empty());
}

}  // namespace
}  // namespace solvaren::skills
