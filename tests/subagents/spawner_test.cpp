// Spawning under the concurrency limit and the token budget, depth, dependencies, rollbacks and
// cost estimates.
#include <gtest/gtest.h>

#include <regex>

#include "subagents/spawner.h"
#include "subagents_fixture.h"

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

// Checks how the spawner turns definitions into active instances and when it refuses to. Each test
// builds a Spawner over the fixture's project and a shared registry; a successful spawn places the
// instance there as active, and the tests count the registry to see that a refusal left nothing
// behind. Used tokens are charged to a spawner through UpdateBudget. Dependencies end through the
// registry: the finished instance is completed, then its waiters are notified.
class SpawnerTest : public SubagentsTest {
 protected:
  std::shared_ptr<Registry> registry = std::make_shared<Registry>("");
  SpawnOptions task(std::string t) {
    SpawnOptions o;
    o.Task = std::move(t);
    return o;
  }
};

TEST_F(SpawnerTest, AnInstanceIsACopyWithAFreshId) {
  Spawner sp(project, registry, SpawnerLimits{8, 512000});
  auto s = sp.Spawn("explorer", task("find x"));
  ASSERT_TRUE(s) << s.error().message;
  // The id is the type, a hyphen and six lowercase hex digits. The short ids used further down are
  // cut from its end.
  EXPECT_TRUE(std::regex_match((*s)->ID, std::regex("explorer-[0-9a-f]{6}"))) << (*s)->ID;
  EXPECT_EQ((*s)->GetStatus(), "pending");
  EXPECT_EQ((*s)->Task, "find x");
  EXPECT_NE((*s)->StartedAt(), util::WallTime{});
  // The registry holds the very object that was returned, not a copy, so a status set through this
  // pointer is seen there too.
  EXPECT_EQ(registry->Get((*s)->ID), *s);
  // Spawned explorers keep their silent communication record; an analyzer reports every 30 s.
  EXPECT_FALSE((*s)->Communication->ReportProgress);
  EXPECT_EQ((*s)->Communication->ReportInterval, 0);
  auto a = sp.Spawn("analyzer", task("t"));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Communication->ReportInterval, 30);
  EXPECT_NE((*a)->ID, (*s)->ID);

  SpawnOptions o = task("t");
  // A model given in the options replaces the "inherit" of the built-in definition.
  o.Model = "other-model";
  auto m = sp.Spawn("analyzer", o);
  EXPECT_EQ((*m)->Model, "other-model");
  EXPECT_EQ(sp.Spawn("nope", task("t")).error().message, "tipo de subagent não encontrado: nope");
}

TEST_F(SpawnerTest, TheNinthOfEightIsRefused) {
  Spawner sp(project, registry, SpawnerLimits{8, 512000});
  // None of these eight has started running: pending instances take up places under the limit as
  // well.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sp.Spawn("explorer", task("t")));
  auto ninth = sp.Spawn("explorer", task("t"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message, "limite de 8 subagents atingido");
  // CanSpawn only answers, it creates nothing, and its reason is worded differently from the error
  // of Spawn.
  EXPECT_EQ(sp.CanSpawn(), (std::pair<bool, std::string>{false, "limite de concorrência (8)"}));
  // Even a type that does not exist is refused by the limit first.
  EXPECT_EQ(sp.Spawn("nope", task("t")).error().message, "limite de 8 subagents atingido");
  EXPECT_EQ(registry->Count().first, 8);
}

TEST_F(SpawnerTest, TheBudgetRefusesOnceUsedUp) {
  Spawner sp(project, registry, SpawnerLimits{8, 512000});
  // UpdateBudget adds to what is used. A spawn compares only that sum with the limit, not what the
  // new subagent may spend: at 511999 of 512000 an explorer is still allowed, and one token more
  // makes the two equal and refuses it.
  sp.UpdateBudget(511999);
  ASSERT_TRUE(sp.Spawn("explorer", task("t")));
  sp.UpdateBudget(1);
  EXPECT_EQ(sp.Spawn("explorer", task("t")).error().message, "budget de tokens excedido (512000/512000)");
  EXPECT_EQ(sp.CanSpawn(), (std::pair<bool, std::string>{false, "budget excedido"}));
  auto b = sp.GetBudgetStatus();
  EXPECT_EQ(b.used, 512000);
  EXPECT_DOUBLE_EQ(b.percent, 100.0);
  sp.ResetBudget();
  EXPECT_TRUE(sp.Spawn("explorer", task("t")));

  // A budget limit of 0 means no limit, and the percentage stays at 0 however much is used.
  Spawner unlimited(project, registry, SpawnerLimits{100, 0});
  unlimited.UpdateBudget(1'000'000'000);
  EXPECT_TRUE(unlimited.Spawn("explorer", task("t")));
  EXPECT_DOUBLE_EQ(unlimited.GetBudgetStatus().percent, 0.0);

  // Without limits the defaults apply: 256000 tokens and 5 subagents at once. The separate
  // registry keeps the instances spawned above out of that count.
  Spawner defaults(project, std::make_shared<Registry>(""), std::nullopt);
  EXPECT_EQ(defaults.GetBudgetStatus().limit, 256000);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(defaults.Spawn("explorer", task("t")));
  EXPECT_EQ(defaults.Spawn("explorer", task("t")).error().message, "limite de 5 subagents atingido");
}

TEST_F(SpawnerTest, DepthAndInvalidDefinitions) {
  Spawner sp(project, registry, SpawnerLimits{8, 512000});
  SpawnOptions deep = task("t");
  // A depth equal to the definition's maximum is allowed, one above it is not: 2 exceeds the
  // explorer's 1 but equals the implementer's 2.
  deep.Depth = 2;
  EXPECT_EQ(sp.Spawn("explorer", deep).error().message, "profundidade máxima excedida (2 > 1)");
  EXPECT_TRUE(sp.Spawn("implementer", deep));  // implementer allows depth 2
  EXPECT_EQ(registry->Count().first, 1);

  auto explorer = sp.Spawn("explorer", task("t"));
  // There is room by depth here, 0 being below 1, so it is the missing capability to spawn that
  // causes the refusal, though the message names only the depths.
  EXPECT_EQ(sp.SpawnChild(**explorer, "explorer", "t").error().message,
            "subagent não pode criar filhos (depth=0, max=1)");
  auto impl = sp.Spawn("implementer", task("t"));
  auto child = sp.SpawnChild(**impl, "explorer", "sub");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ((*child)->ParentID, (*impl)->ID);
  // The child's depth is its parent's plus one: 0 + 1 = 1, which is just within the explorer's
  // maximum.
  EXPECT_EQ((*child)->Depth, 1);
}

TEST_F(SpawnerTest, DependenciesAreActiveSubagentsByFullOrShortId) {
  Spawner sp(project, registry, SpawnerLimits{8, 512000});
  auto first = sp.Spawn("explorer", task("a"));
  ASSERT_TRUE(first);
  const std::string shortID = (*first)->ID.substr((*first)->ID.size() - 4);
  auto waiter = sp.SpawnWithDependency("tester", "b", shortID);
  ASSERT_TRUE(waiter) << waiter.error().message;
  EXPECT_EQ((*waiter)->GetStatus(), "waiting");
  // The short id is resolved at spawn and the full id stored, so the later notification, which
  // names the full id, matches it.
  EXPECT_EQ((*waiter)->DependsOn, std::vector<std::string>{(*first)->ID});
  (*first)->SetStatus(kStatusCompleted);
  // Completing takes the instance out of the active ones, which is why the last spawn below can no
  // longer depend on it.
  registry->Complete(**first);
  registry->NotifyComplete((*first)->ID);
  EXPECT_EQ((*waiter)->GetStatus(), "pending");
  // Only active subagents can be waited for.
  EXPECT_EQ(sp.SpawnWithDependency("tester", "c", (*first)->ID).error().message,
            "dependência não encontrada: " + (*first)->ID);
}

TEST_F(SpawnerTest, AFailedBatchLeavesNothingBehind) {
  Spawner sp(project, registry, SpawnerLimits{2, 512000});
  // "a" and "b" fill both places and "c" is refused. The two already registered are then removed,
  // so the batch is created whole or not at all.
  auto many = sp.SpawnMultiple("explorer", {"a", "b", "c"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "limite de 2 subagents atingido");
  EXPECT_EQ(registry->Count().first, 0);

  EXPECT_EQ(sp.SpawnCompetition("t", {"only-one"}).error().message, "competição requer pelo menos 2 modelos");
  EXPECT_EQ(registry->Count().first, 0);
  // Both places must be free for this to succeed, so it also shows that the failed batch gave them
  // back. Each model gets one implementer, in the order given.
  auto race = sp.SpawnCompetition("t", {"m1", "m2"});
  ASSERT_TRUE(race);
  EXPECT_EQ((*race)[1]->Type, "implementer");
  EXPECT_EQ((*race)[1]->Model, "m2");
}

TEST_F(SpawnerTest, CostsAndTypesFollowTheDefinitionsOnDisk) {
  Spawner sp(project, registry, SpawnerLimits{8, 512000});
  CostEstimate c = sp.EstimateCost("implementer");
  EXPECT_EQ(c.TokensEstimate, 8000);
  EXPECT_EQ(c.ModelTier, "standard");
  // The estimate assumes the definition's full max_tokens: 8000 tokens at $0.000003 each for the
  // standard tier make $0.024.
  EXPECT_DOUBLE_EQ(c.CostEstimate, 0.024);
  // An unknown type gives an estimate of zero, not an error.
  EXPECT_EQ(sp.EstimateCost("nope").TokensEstimate, 0);
  EXPECT_EQ(sp.ListAvailableTypes().size(), 7u);

  // A definition written after the spawner was made is used at the next spawn.
  writeDefinition("fresh", "type: fresh\nmodel_tier: premium\nmax_tokens: 100\n");
  EXPECT_DOUBLE_EQ(sp.EstimateCost("fresh").CostEstimate, 100 * 0.00001);
  EXPECT_TRUE(sp.Spawn("fresh", task("t")));
  // An edit the loader refuses leaves the earlier definition in use.
  writeDefinition("fresh", "type: fresh\nmax_depth: 9\n");
  // A max_depth of 9 is outside 0..5, so the edited file is refused. The count is the 7 built-ins
  // plus the earlier "fresh".
  EXPECT_EQ(sp.ListAvailableTypes().size(), 8u);  // the earlier valid definition stays known
}

}  // namespace
}  // namespace solvaren::subagents
