// The subagent record, the built-in definitions and the agent types.
#include <gtest/gtest.h>

#include <thread>

#include "subagents/builtin.h"
#include "subagents/subagent.h"

namespace solvaren::subagents {
namespace {

// Checks the subagent record on its own, then the built-in definitions and the table of agent
// types, all in memory and without a project folder. The record tests build a Subagent by hand,
// change its run state through the setters and read it back through the getters. Cancel, pause and
// resume go through channels that exist only after InitChannels. The definitions and agent types
// are compared with literal tables, so a changed limit, name or prompt length has to be changed
// here too.
TEST(SubagentRecord, DefaultsFillWhatIsUnset) {
  Subagent s;
  s.Type = "x";
  s.ApplyDefaults();
  EXPECT_EQ(s.Mode, "routine");
  EXPECT_EQ(s.Model, "inherit");
  EXPECT_EQ(s.ModelTier, "standard");
  EXPECT_EQ(s.MaxTokens, 4000);
  EXPECT_EQ(s.Timeout, 600);
  EXPECT_EQ(s.MaxDepth, 2);
  // Communication is a pointer that ApplyDefaults fills in. The ASSERT ends the test here if it is
  // null, because the next lines dereference it.
  ASSERT_TRUE(s.Communication);
  EXPECT_TRUE(s.Communication->ReportProgress);
  EXPECT_EQ(s.Communication->ReportInterval, 30);
  EXPECT_TRUE(s.Communication->CanRequestHelp);
  // No capability at all: reading and skills are switched on.
  EXPECT_TRUE(s.Capabilities.ReadFiles);
  EXPECT_TRUE(s.Capabilities.ExecuteSkills);
  EXPECT_FALSE(s.Capabilities.WriteFiles);

  // One capability set by hand keeps the default ones out. With only WriteFiles on, reading and
  // skills stay off, so a definition that wants them beside writing has to name them itself.
  Subagent w;
  w.Capabilities.WriteFiles = true;
  w.ApplyDefaults();
  EXPECT_TRUE(w.Capabilities.WriteFiles);
  EXPECT_FALSE(w.Capabilities.ReadFiles);
  EXPECT_FALSE(w.Capabilities.ExecuteSkills);
}

TEST(SubagentRecord, ValidationProblemsInOrder) {
  // Each row holds the fields and the whole list Validate must return, so both order and number of
  // problems count. Empty mode and tier pass, which lets Validate run before ApplyDefaults. The
  // depth range includes its ends: 0 and 5 pass, 6 and -1 do not. Modes are case-sensitive, so
  // "Routine" is refused, and the last row shows that one problem does not hide the others.
  struct Case {
    std::string type, mode, tier;
    int64_t maxDepth;
    std::vector<std::string> problems;
  } cases[] = {
      {"x", "", "", 0, {}},
      {"x", "routine", "premium", 5, {}},
      {"x", "", "", 6, {"max_depth deve ser entre 0 e 5"}},
      {"x", "", "", -1, {"max_depth deve ser entre 0 e 5"}},
      {"x", "Routine", "", 2, {"mode inválido: Routine"}},
      {"x", "fast", "", 2, {"mode inválido: fast"}},
      {"x", "", "gold", 2, {"model_tier inválido: gold"}},
      {"", "fast", "gold", 9,
       {"name ou type é obrigatório", "mode inválido: fast", "model_tier inválido: gold",
        "max_depth deve ser entre 0 e 5"}},
  };
  for (const auto& c : cases) {
    Subagent s;
    s.Type = c.type;
    s.Mode = c.mode;
    s.ModelTier = c.tier;
    s.MaxDepth = c.maxDepth;
    // A failed EXPECT does not end the loop, so the mode, tier and depth are printed to tell which
    // row went wrong.
    EXPECT_EQ(s.Validate(), c.problems) << c.mode << " " << c.tier << " " << c.maxDepth;
  }
}

TEST(SubagentRecord, RunStateOperations) {
  Subagent s;
  // Progress out of range is clamped to 0..100, not refused: 150 reads back as 100 and -3 as 0.
  s.SetProgress(150);
  EXPECT_EQ(s.GetProgress(), 100);
  s.SetProgress(-3);
  EXPECT_EQ(s.GetProgress(), 0);

  EXPECT_EQ(s.Duration(), util::Duration(0));  // a definition never started
  // Setting the start five seconds back gives a known lower bound without sleeping. The comparison
  // is >= because the clock moves on between the two calls.
  s.SetStartedAt(now() - std::chrono::seconds(5));
  EXPECT_GE(s.Duration(), std::chrono::seconds(5));  // not ended: the time since the start
  s.SetStatus("paused");
  EXPECT_EQ(s.EndedAt(), util::WallTime{});
  // SetStatus stamps the end time itself when the status is a final one. "paused" above is not
  // final and leaves EndedAt at its zero value.
  s.SetStatus("cancelled");
  EXPECT_NE(s.EndedAt(), util::WallTime{});
  EXPECT_EQ(s.GetStatus(), "cancelled");
  const util::Duration ended = s.Duration();
  EXPECT_EQ(s.Duration(), ended);  // fixed once ended

  s.AddAction("a", "in_progress");
  s.AddAction("b", "done");
  auto actions = s.GetActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].Description, "b");
  EXPECT_EQ(actions[1].Status, "done");
}

TEST(SubagentRecord, SignalsAreClosedOnceAndHoldOneRequest) {
  Subagent s;
  s.Cancel();  // before InitChannels: nothing to close, nothing fails
  s.Pause();
  EXPECT_EQ(s.CancelChan(), nullptr);
  s.InitChannels();
  s.Cancel();
  s.Cancel();
  EXPECT_TRUE(s.CancelChan()->closed());
  // Nobody reads the channel in this test, so the second Pause finds the first request still
  // there. It must return without blocking or queueing another, which leaves the size at 1.
  s.Pause();
  s.Pause();
  EXPECT_EQ(s.PauseChan()->size(), 1u);
  s.Resume();
  EXPECT_EQ(s.ResumeChan()->size(), 1u);
  // A closed channel cannot signal again, so a second InitChannels has to provide an open one
  // before the record can be cancelled anew.
  s.InitChannels();
  EXPECT_FALSE(s.CancelChan()->closed());
}

TEST(SubagentRecord, ChildrenNeedTheFlagAndRoomBelowTheDepth) {
  Subagent s;
  // Two conditions must hold together: the capability flag and Depth below MaxDepth. With MaxDepth
  // 2, depth 1 is refused without the flag and allowed with it, while depth 2 is refused even with
  // it.
  s.MaxDepth = 2;
  s.Depth = 1;
  EXPECT_FALSE(s.CanSpawnChild());
  s.Capabilities.SpawnSubagents = true;
  EXPECT_TRUE(s.CanSpawnChild());
  s.Depth = 2;
  EXPECT_FALSE(s.CanSpawnChild());
}

TEST(SubagentRecord, RunStateIsSafeFromSeveralTasks) {
  Subagent s;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        s.AddFileChanged("f" + std::to_string(t));
        s.AddTokens(1);
        // Values over 100 are clamped on the way. This write and the two reads after it only mix
        // access between the threads; their results are not checked, since the interleaving
        // differs from run to run.
        s.SetProgress(i);
        (void)s.GetActions();
        (void)s.GetStatus();
      }
    });
  // Destroying a jthread joins it, so all four threads have finished before the totals are read.
  ts.clear();
  // 4 threads times 200 rounds make 800. Each thread adds the same name 200 times, so the list
  // keeps duplicates.
  EXPECT_EQ(s.FilesChanged().size(), 800u);
  EXPECT_EQ(s.TokensUsed(), 800);
}

TEST(BuiltIns, SevenDefinitionsInOrder) {
  auto a = GetBuiltInSubagents();
  auto b = GetBuiltInSubagents();
  std::vector<std::string> types;
  for (auto& s : a) types.push_back(s->Type);
  EXPECT_EQ(types, (std::vector<std::string>{"explorer", "analyzer", "implementer", "tester", "reviewer",
                                             "refactorer", "documenter"}));
  ASSERT_EQ(b.size(), 7u);
  EXPECT_NE(a[0].get(), b[0].get());  // new records each call
  EXPECT_EQ(a[0]->Context->SystemPrompt, b[0]->Context->SystemPrompt);

  // promptBytes is a length in bytes, not characters: an accented letter in UTF-8 counts as two.
  struct Row {
    const char* name;
    const char* description;
    const char* mode;
    const char* tier;
    int64_t maxTokens, timeout, maxDepth;
    size_t promptBytes;
  } rows[] = {
      {"Explorer", "Busca rápida em arquivos e código do projeto", "routine", "economy", 2000, 120, 1, 404},
      {"Analyzer", "Analisa arquitetura e estrutura do código", "platform", "economy", 4000, 300, 1, 293},
      {"Implementer", "Implementa funcionalidades e features", "module", "standard", 8000, 600, 2, 333},
      {"Tester", "Cria e executa testes automatizados", "routine", "economy", 4000, 300, 1, 312},
      {"Reviewer", "Realiza code review focado em qualidade", "routine", "economy", 4000, 300, 1, 388},
      {"Refactorer", "Refatora código mantendo funcionalidade", "module", "standard", 6000, 600, 2, 344},
      {"Documenter", "Gera e atualiza documentação", "routine", "economy", 4000, 300, 1, 317},
  };
  for (size_t i = 0; i < 7; ++i) {
    const Subagent& s = *a[i];
    EXPECT_EQ(s.Name, rows[i].name);
    EXPECT_EQ(s.Description, rows[i].description);
    EXPECT_EQ(s.Mode, rows[i].mode);
    EXPECT_EQ(s.ModelTier, rows[i].tier);
    EXPECT_EQ(s.MaxTokens, rows[i].maxTokens);
    EXPECT_EQ(s.Timeout, rows[i].timeout);
    EXPECT_EQ(s.MaxDepth, rows[i].maxDepth);
    EXPECT_EQ(s.Version, "1.0");
    EXPECT_EQ(s.Model, "inherit");
    EXPECT_TRUE(s.IsBuiltIn);
    EXPECT_TRUE(s.SourceDir.empty());
    EXPECT_FALSE(s.Capabilities.WebSearch);
    EXPECT_EQ(s.Context->SystemPrompt.size(), rows[i].promptBytes) << s.Type;
    EXPECT_TRUE(s.Validate().empty());
  }
  // The explorer's communication record is there, all zero; the documenter does not compete.
  EXPECT_FALSE(a[0]->Communication->ReportProgress);
  // ApplyDefaults gives a record without communication settings an interval of 30. A record that
  // is present but all zero is how the explorer stays silent.
  EXPECT_EQ(a[0]->Communication->ReportInterval, 0);
  EXPECT_EQ(a[0]->Tools->Deny, (std::vector<std::string>{"Execute", "Create", "Edit", "Write"}));
  EXPECT_FALSE(a[6]->Competition->Eligible);
  EXPECT_EQ(a[6]->Competition->Strengths, (std::vector<std::string>{"documentation", "writing"}));
  EXPECT_TRUE(a[2]->Capabilities.SpawnSubagents);
  EXPECT_EQ(a[4]->Tools->Allow, (std::vector<std::string>{"Read", "Grep", "Glob"}));
}

TEST(AgentTypes, TheFiveTypes) {
  const auto& t = AgentTypes();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.at("Explore").MaxIterations, 3);
  EXPECT_EQ(t.at("Explore").DisallowedTools,
            (std::vector<std::string>{"Write", "Create", "Edit", "MultiEdit", "Append", "Delete", "Move", "Copy",
                                      "Mkdir", "BatchWrite", "Execute"}));
  EXPECT_EQ(t.at("Plan").MaxIterations, 5);
  EXPECT_EQ(t.at("Plan").DisallowedTools.size(), 10u);
  EXPECT_EQ(t.at("general-purpose").MaxIterations, 0);
  EXPECT_TRUE(t.at("general-purpose").DisallowedTools.empty());
  EXPECT_EQ(t.at("analyzer").DisallowedTools,
            (std::vector<std::string>{"Write", "Create", "Edit", "MultiEdit", "Delete"}));
  EXPECT_EQ(t.at("reviewer").SystemPrompt,
            "You are a code review specialist. Review the changes thoroughly. Check for correctness, style, "
            "performance, security, and completeness. Provide actionable feedback.");
  EXPECT_EQ(t.at("analyzer").WhenToUse, "Analyzes code for bugs, patterns, and improvements.");
  // The long texts are pinned by their byte length, so an edit that changes the length needs the
  // new number here.
  EXPECT_EQ(t.at("Explore").WhenToUse.size(), 484u);
  EXPECT_EQ(t.at("Explore").SystemPrompt.size(), 946u);
  EXPECT_EQ(t.at("general-purpose").WhenToUse.size(), 279u);
  EXPECT_EQ(t.at("general-purpose").SystemPrompt.size(), 907u);
  EXPECT_EQ(t.at("Plan").WhenToUse.size(), 226u);
  EXPECT_EQ(t.at("Plan").SystemPrompt.size(), 712u);
  EXPECT_NE(t.at("Explore").SystemPrompt.find("=== CRITICAL: READ-ONLY MODE - NO FILE MODIFICATIONS ==="),
            std::string::npos);
  EXPECT_NE(t.at("Plan").SystemPrompt.find("### Critical Files for Implementation"), std::string::npos);
  // Keys are case-sensitive and this table is separate from the built-in definitions: "Explore" is
  // an agent type, "explorer" a built-in subagent.
  EXPECT_FALSE(t.contains("explorer"));
}

}  // namespace
}  // namespace solvaren::subagents
