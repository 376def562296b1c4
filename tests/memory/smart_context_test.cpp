/*
 * Checks how a manager turns saved conversation entries into a context text that fits a token
 * budget, and how it shrinks entries that are too large. Entries and summaries live in JSON files
 * under a base folder, in "global" when no project is set and in "projects/<name>" otherwise.
 * Tests save entries, read them back or build a context, and compare exact text and counts. A
 * summarize function set on the manager stands in for a language model; SummarizeAndStore fails
 * without one, while CleanLargeEntries then cuts the text.
 */
#include "memory/smart_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "util/clock.h"
#include "util/json.h"
#include "support/scratch.h"

namespace solvaren::memory {
namespace {

using testing::ScratchDir;
using namespace std::chrono_literals;

// Tokens is left unset: the counts expected below follow from the content at 3.5 bytes per token,
// so 35 bytes make 10 tokens.
std::shared_ptr<MemoryEntry> savedEntry(std::string content, util::WallTime at) {
  auto e = std::make_shared<MemoryEntry>();
  e->ID = "e";
  e->Layer = "exchange";
  e->Content = std::move(content);
  e->CreatedAt = at;
  return e;
}

struct SmartFixture : ::testing::Test {
  ScratchDir base;
  // A day in the past, so the minutes that tests add to it never reach into the future.
  util::WallTime t0 = util::WallClock::now() - 24h;
  std::string stamp(util::WallTime t) { return util::formatLocal(t, "%Y-%m-%d %H:%M"); }
};

TEST_F(SmartFixture, NewestEntriesThatFitOldestFirst) {
  SmartContextManager m(base.path);
  ASSERT_TRUE(m.saveProjectEntries("", {savedEntry(std::string(35, 'a'), t0), savedEntry(std::string(70, 'b'), t0 + 1min),
                            savedEntry(std::string(35, 'c'), t0 + 2min)}));
  // The walk goes from the newest back, but the text runs oldest first. A total equal to the
  // budget still fits.
  auto ctx = *m.GetSmartContext(30);  // 10 + 20 fit, the oldest 10 does not
  EXPECT_EQ(ctx.Tokens, 30);
  EXPECT_EQ(ctx.Text, "## Sessões Anteriores (Recentes)\n[" + stamp(t0 + 1min) + "] " + std::string(70, 'b') + "\n\n[" +
                          stamp(t0 + 2min) + "] " + std::string(35, 'c') + "\n\n");
  // A budget of zero or less means 10,240 tokens.
  EXPECT_EQ(m.GetSmartContext(0)->Tokens, 40);
  EXPECT_EQ(m.GetSmartContext(-1)->Tokens, 40);
}

TEST_F(SmartFixture, WhenTheNewestEntryDoesNotFitNothingOlderIsTried) {
  SmartContextManager m(base.path);
  // The newest entry has 350 / 3.5 = 100 tokens against a budget of 50. "small" would fit, but the
  // walk ends at the first entry that does not, so no gap is left in the conversation, and even
  // the heading is omitted.
  ASSERT_TRUE(m.saveProjectEntries("", {savedEntry("small", t0), savedEntry(std::string(350, 'x'), t0 + 1min)}));
  auto ctx = *m.GetSmartContext(50);
  EXPECT_EQ(ctx.Text, "");
  EXPECT_EQ(ctx.Tokens, 0);
}

TEST_F(SmartFixture, LargeEntriesAreCutOrSkipped) {
  SmartContextManager m(base.path);
  // 17,501 bytes round down to 5,000 tokens, which is still allowed, but pass the 17,500 bytes
  // shown for one entry. Two thirds (11,666) are kept from the front and one third (5,833) from
  // the end, so the "m" and one "t" disappear.
  std::string shown = std::string(11666, 'h') + std::string(1, 'm') + std::string(5834, 't');
  ASSERT_EQ(shown.size(), 17501u);
  // 17,504 bytes make 5,001 tokens, so the newer entry is left out altogether. Being too large by
  // itself does not end the walk, unlike failing to fit the budget, and the older entry is still
  // reached.
  ASSERT_TRUE(m.saveProjectEntries("", {savedEntry(shown, t0), savedEntry(std::string(17504, 'n'), t0 + 1min)}));
  auto ctx = *m.GetSmartContext(20000);
  EXPECT_EQ(ctx.Tokens, 5000);
  EXPECT_EQ(ctx.Text, "## Sessões Anteriores (Recentes)\n[" + stamp(t0) + "] " + std::string(11666, 'h') +
                          "\n\n[... conteúdo truncado ...]\n\n" + std::string(5833, 't') + "\n\n");
}

TEST_F(SmartFixture, WarmSummaryShowsOnlyForAProject) {
  base.write("global/warm_summary.json", R"({"project_id":"","summary":"global","tokens":7})");
  base.write("projects/app/warm_summary.json", R"({"project_id":"app","summary":"resumo do app","tokens":9})");
  SmartContextManager m(base.path);
  EXPECT_EQ(m.GetSmartContext(100)->Text, "");
  ASSERT_TRUE(m.SetProject("app"));
  auto ctx = *m.GetSmartContext(100);
  EXPECT_EQ(ctx.Text, "## Contexto do Projeto (Resumo)\nresumo do app\n\n");
  // The count is the one stored in the file; 13 bytes of summary would come to 3.
  EXPECT_EQ(ctx.Tokens, 9);
}

TEST_F(SmartFixture, ProjectNamesThatWouldLeaveTheBaseFolderAreRefused) {
  SmartContextManager m(base.path);
  // The name becomes part of a path, so separators of both kinds are refused, and two dots even
  // inside a name. The empty name stays valid and selects the global folder.
  for (const char* bad : {"../x", "a/b", "a\\b", "..", "x..y"}) {
    auto st = m.SetProject(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().message.starts_with("invalid project name")) << bad;
  }
  EXPECT_TRUE(m.SetProject("proj"));
  EXPECT_TRUE(m.SetProject(""));
}

TEST_F(SmartFixture, SummarizeAndStoreShrinksLargeEntriesAndRefreshesTheSummary) {
  SmartContextManager m(base.path);
  EXPECT_EQ(m.SummarizeAndStore().error().message, "summarize function not set");
  ASSERT_TRUE(m.SetProject("app"));
  ASSERT_TRUE(m.saveProjectEntries("app", {savedEntry(std::string(20000, 'L'), t0), savedEntry("small", t0 + 1min)}));
  std::vector<std::string> prompts;
  m.SetSummarizeFunc([&](const std::string& prompt, int maxTokens) -> util::Result<std::string> {
    prompts.push_back(prompt);
    // The token limit tells the two kinds of request apart: 5,000 when shrinking one entry, 8,000
    // for the summary of the whole project.
    if (maxTokens == 5000) return std::string(700, 's');
    return std::string("resumo executivo");
  });
  ASSERT_TRUE(m.SummarizeAndStore());
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0].starts_with("Resuma o seguinte conteúdo em no máximo 5000 tokens.\n"));
  EXPECT_TRUE(prompts[0].ends_with(std::string(20000, 'L') + "\n\nRESUMO:"));
  EXPECT_TRUE(prompts[1].starts_with("Crie um resumo executivo do seguinte contexto de projeto.\n\nREGRAS:\n1. Máximo 8000 tokens\n"));
  EXPECT_NE(prompts[1].find("CONTEÚDO:\nsmall\n\n" + std::string(700, 's') + "\n\n"), std::string::npos);

  auto stats = m.GetStats();
  EXPECT_EQ(stats.EntriesSummarized, 1);
  EXPECT_EQ(stats.TotalSummarizations, 2);
  // 20,000 bytes are 5,714 tokens and the 700-byte answer is 200, so 5,514 are saved. The project
  // summary counts as a summarization but not as a summarized entry.
  EXPECT_EQ(stats.TokensSaved, 5714 - 200);

  auto saved = m.loadProjectEntries("app");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]->Content, "small");  // large entries end up after the small ones
  EXPECT_EQ(saved[1]->Content, std::string(700, 's'));
  auto summary = util::parseJson(base.read("projects/app/warm_summary.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["summary"], "resumo executivo");
  EXPECT_EQ((*summary)["entries_used"], 2);

  // The next context opens with the new summary.
  EXPECT_TRUE(m.GetSmartContext(10000)->Text.starts_with("## Contexto do Projeto (Resumo)\nresumo executivo\n\n"));

  // Both files hold the user's conversation: private to the user, also when they were not before.
  EXPECT_EQ(base.mode("projects/app/exchange.json"), 0600u);
  EXPECT_EQ(base.mode("projects/app/warm_summary.json"), 0600u);
  ::chmod((base.path + "/projects/app/exchange.json").c_str(), 0644);
  // Replaces a file that others could read, so the save must set the mode itself and not inherit
  // the old one.
  ASSERT_TRUE(m.saveProjectEntries("app", {savedEntry("again", t0)}));
  EXPECT_EQ(base.mode("projects/app/exchange.json"), 0600u);
}

TEST_F(SmartFixture, AFailingWarmSummaryLeavesTheEntriesUnsaved) {
  SmartContextManager m(base.path);
  ASSERT_TRUE(m.saveProjectEntries("", {savedEntry(std::string(20000, 'L'), t0)}));
  m.SetSummarizeFunc([](const std::string&, int maxTokens) -> util::Result<std::string> {
    // Shrinking the entry works and only the project summary fails. The entries must not be
    // written before both have succeeded, or the original text would be lost in a failed run.
    if (maxTokens == 5000) return std::string("short");
    return util::fail("gateway down");
  });
  auto st = m.SummarizeAndStore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "gateway down");
  EXPECT_EQ(m.loadProjectEntries("")[0]->Content.size(), 20000u);
}

TEST_F(SmartFixture, CleanLargeEntriesCutsWithoutAModel) {
  SmartContextManager m(base.path);
  std::string content(10000, 'x');
  // A "y" at every hundredth byte makes a cut at the wrong offset visible, which uniform text
  // would hide.
  for (size_t i = 0; i < content.size(); i += 100) content[i] = 'y';
  ASSERT_TRUE(m.saveProjectEntries("", {savedEntry(content, t0), savedEntry("tiny", t0)}));
  EXPECT_EQ(*m.CleanLargeEntries(1000), 1);
  auto saved = m.loadProjectEntries("");
  // 1,000 tokens allow 3,500 bytes, split as above into 2,333 from the front and 1,166 from the
  // end. The entry keeps its place in the list, where SummarizeAndStore would move it behind the
  // small ones.
  EXPECT_EQ(saved[0]->Content, content.substr(0, 2333) + "\n\n[... conteúdo truncado ...]\n\n" + content.substr(10000 - 1166));
  EXPECT_EQ(saved[0]->Tokens, 1000);
  EXPECT_EQ(saved[1]->Content, "tiny");
}

TEST_F(SmartFixture, CleanLargeEntriesWithAModelCountsSavings) {
  SmartContextManager m(base.path);
  ASSERT_TRUE(m.saveProjectEntries("", {savedEntry(std::string(7000, 'z'), t0), savedEntry(std::string(3500000, 'w'), t0)}));
  int calls = 0;
  m.SetSummarizeFunc([&](const std::string& prompt, int) -> util::Result<std::string> {
    ++calls;
    if (prompt.find(std::string(7000, 'z')) != std::string::npos) return std::string(700, 'r');
    return std::string();
  });
  EXPECT_EQ(*m.CleanLargeEntries(100), 2);
  EXPECT_EQ(calls, 2);
  auto stats = m.GetStats();
  // 7,000 bytes shrink from 2,000 tokens to 200, saving 1,800. The empty answer counts as zero
  // tokens, so all 1,000,000 of the second entry count as saved.
  EXPECT_EQ(stats.TokensSaved, 1800 + 1000000);
  EXPECT_EQ(stats.EntriesSummarized, 0);
  // Priced at 3 dollars per million tokens: 1,001,800 tokens give 3.0054.
  EXPECT_DOUBLE_EQ(stats.EstimatedSavingsUSD, (1800 + 1000000) * 3 / 1000000.0);
}

TEST_F(SmartFixture, EntryFilesInBothFormsAndBrokenFilesReadAsEmpty) {
  base.write("global/exchange.json", R"({"entries":[{"id":"a","content":"from object","created_at":"2025-01-01T00:00:00Z"}]})");
  SmartContextManager m(base.path);
  ASSERT_EQ(m.loadProjectEntries("").size(), 1u);
  EXPECT_EQ(m.loadProjectEntries("")[0]->Content, "from object");
  // The file changes under a manager that has already read it, so each load has to go back to the
  // disk.
  base.write("global/exchange.json", "[broken");
  EXPECT_TRUE(m.loadProjectEntries("").empty());
  base.write("global/exchange.json", "[" + std::string(100'000, '[') + std::string(100'000, ']') + "]");
  EXPECT_TRUE(m.loadProjectEntries("").empty());
  EXPECT_EQ(m.GetSmartContext(100)->Text, "");
}

TEST(SmartContextDefaults, BaseFolderIsTheUserMemoryFolder) {
  // Must exist before the manager, which works out its default folder from the home directory.
  testing::ScratchHome home;
  SmartContextManager m("");
  EXPECT_EQ(m.baseDir(), home.dir.path + "/.solvaren/memory");
}

}  // namespace
}  // namespace solvaren::memory
