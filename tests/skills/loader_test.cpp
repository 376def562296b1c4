/*
 * Checks how skill folders on disk become the table of skills. Built-ins, personal skills from the
 * home folder and project skills are merged by name, and folders that cannot be loaded are left
 * out with a reason kept by the loader. Instructions come later, on first request, either from
 * markdown files or from a registered provider. Other tests pin the metadata defaults, the limits
 * on YAML aliases, and the metadata kept between loaders, which has to follow a changed file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "skills/core_registry.h"
#include "skills/skill.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::skills {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;

// The folder name and the skill's own name are separate inputs to these helpers, because several
// tests need them to differ.
struct LoaderFixture : ::testing::Test {
  ScratchHome home;
  ScratchDir project;
  void personal(const std::string& folder, const std::string& yaml) {
    home.dir.write(".solvaren/skills/" + folder + "/SKILL.yaml", yaml);
  }
  void projectSkill(const std::string& folder, const std::string& file, const std::string& text) {
    project.write(".solvaren/skills/" + folder + "/" + file, text);
  }
  std::string projectDir(const std::string& folder) const { return project.path + "/.solvaren/skills/" + folder; }
};

TEST_F(LoaderFixture, OnlyBuiltInsWhenNoFolderHoldsSkills) {
  auto mgr = NewManager(project.path);
  auto list = mgr->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Name, "explore");
  EXPECT_EQ(list[1]->Name, "plan");
  EXPECT_EQ(list[2]->Name, "review");
  for (const auto& s : list) {
    EXPECT_TRUE(s->IsBuiltIn);
    // Built-ins have no folder on disk, so their instructions must be available without one.
    EXPECT_TRUE(s->SourceDir.empty());
    EXPECT_FALSE(s->GetInstructions().empty());
    ASSERT_TRUE(s->AutoInvoke);
    EXPECT_TRUE(s->AutoInvoke->Enabled);
  }
  EXPECT_EQ(list[0]->AutoInvoke->Cooldown, 120);
  EXPECT_TRUE(list[1]->GetArgument("task")->Required);
  EXPECT_EQ(list[2]->Mode, "routine");
}

TEST_F(LoaderFixture, ProjectSkillsReplacePersonalOnesAndBuiltIns) {
  personal("shared", "name: shared\ndescription: pessoal\n");
  personal("mine", "name: mine\n");
  projectSkill("shared", "SKILL.yaml", "name: shared\ndescription: do projeto\n");
  // The folder is called exp but the metadata says explore. The metadata name is the key in the
  // table, so this replaces the built-in.
  projectSkill("exp", "SKILL.yaml", "name: explore\ndescription: minha exploração\n");
  Loader loader(project.path);
  const auto& t = loader.LoadAll();
  EXPECT_EQ(t.at("shared")->Description, "do projeto");
  EXPECT_FALSE(t.at("shared")->IsPersonal);
  EXPECT_EQ(t.at("shared")->SourceDir, projectDir("shared"));
  // A personal skill stays in the table as long as no project skill has its name. The order of
  // precedence is project, then personal, then built-in.
  EXPECT_TRUE(t.at("mine")->IsPersonal);
  EXPECT_EQ(t.at("mine")->SourceDir, home.dir.path + "/.solvaren/skills/mine");
  EXPECT_EQ(t.at("explore")->Description, "minha exploração");
  EXPECT_FALSE(t.at("explore")->IsBuiltIn);
  EXPECT_TRUE(t.at("plan")->IsBuiltIn);
}

TEST_F(LoaderFixture, LaterFolderWinsAndLowerCaseMetadataLoads) {
  projectSkill("a", "SKILL.yaml", "name: same\ndescription: first\n");
  // Folder b is read after a, so its skill takes the shared name. It also shows that the
  // lower-case file name is accepted.
  projectSkill("b", "skill.yaml", "name: same\ndescription: second\n");
  // Metadata lying directly in the skills folder belongs to no skill folder and is ignored without
  // an error.
  project.write(".solvaren/skills/loose.yaml", "name: ignored\n");
  Loader loader(project.path);
  const auto& t = loader.LoadAll();
  EXPECT_EQ(t.at("same")->Description, "second");
  EXPECT_EQ(t.at("same")->SourceDir, projectDir("b"));
  EXPECT_FALSE(t.contains("ignored"));
}

TEST_F(LoaderFixture, FailingFoldersAreLeftOutWithTheirReasons) {
  projectSkill("bad", "SKILL.yaml", "name: [unclosed\n");
  projectSkill("noname", "SKILL.yaml", "description: sem nome\n");
  projectSkill("typed", "SKILL.yaml", "name: t\ntimeout: soon\n");
  // This type needs a provider registered under the same name, so not_compiled must stay
  // unregistered in the whole test program.
  projectSkill("core", "SKILL.yaml", "name: not_compiled\ntype: core_go\n");
  project.mkdir(".solvaren/skills/empty");
  Loader loader(project.path);
  const auto& t = loader.LoadAll();
  EXPECT_EQ(t.size(), 3u);  // the built-ins only
  const auto& errs = loader.GetErrors();
  // Errors come in order of folder name (bad, core, empty, noname, typed), not in the order the
  // folders were written above. Where the message ends in parser or path details, just its start
  // is compared.
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_TRUE(errs[0].starts_with("skill bad: SKILL.yaml inválido: ")) << errs[0];
  EXPECT_EQ(errs[1],
            "skill core: core_go skill 'not_compiled' declared in metadata but not compiled into this Solvaren build");
  EXPECT_TRUE(errs[2].starts_with("skill empty: SKILL.yaml não encontrado: ")) << errs[2];
  EXPECT_EQ(errs[3], "skill noname: campo 'name' obrigatório");
  EXPECT_TRUE(errs[4].starts_with("skill typed: SKILL.yaml inválido: ")) << errs[4];
}

TEST(SkillYaml, DefaultsAndTypedValues) {
  // The zero-like values matter here: a timeout of 0 comes back as 300 and supports_dry_run: false
  // comes back as true, so both are treated as if the key had not been given.
  auto s = parseSkillYaml(
      "name: s\nsupports_dry_run: false\ntimeout: 0\nauto_invoke:\n  enabled: true\n  trigger_patterns: [deploy]\n"
      "arguments:\n  - name: n\n    default: 3\n  - name: q\n    default: \"3\"\n  - name: f\n    default: true\n"
      "  - name: none\nhooks: {pre: a.sh, on_cancel: c.sh}\ntags: [x, y]\n");
  ASSERT_TRUE(s) << s.error().message;
  const Skill& k = **s;
  EXPECT_EQ(k.Mode, "routine");
  EXPECT_EQ(k.Timeout, 300);
  EXPECT_TRUE(k.SupportsDryRun);
  ASSERT_TRUE(k.AutoInvoke);
  // The block is present but names no cooldown, so 60 is filled in. Without the block, as in the
  // plain skill below, AutoInvoke stays empty.
  EXPECT_EQ(k.AutoInvoke->Cooldown, 60);
  EXPECT_EQ(k.AutoInvoke->TriggerPatterns, std::vector<std::string>{"deploy"});
  // Defaults keep their YAML type: a bare 3 is a number, a quoted "3" is a string. An argument
  // without a default holds none at all, which differs from holding an empty value.
  EXPECT_EQ(*k.GetArgument("n")->Default, util::Json(3));
  EXPECT_EQ(*k.GetArgument("q")->Default, util::Json("3"));
  EXPECT_EQ(*k.GetArgument("f")->Default, util::Json(true));
  EXPECT_FALSE(k.GetArgument("none")->Default);
  // An unknown argument gives a null pointer, so callers must check before using it.
  EXPECT_EQ(k.GetArgument("missing"), nullptr);
  EXPECT_TRUE(k.HasHook("pre"));
  EXPECT_FALSE(k.HasHook("post"));
  EXPECT_TRUE(k.HasHook("on_cancel"));
  EXPECT_FALSE(k.HasHook("other"));
  EXPECT_EQ(k.Tags, (std::vector<std::string>{"x", "y"}));

  auto plain = parseSkillYaml("name: p\n");
  EXPECT_FALSE((*plain)->AutoInvoke);
  EXPECT_TRUE((*plain)->IsStandard());
  auto core = parseSkillYaml("name: c\ntype: core_go\n");
  EXPECT_TRUE((*core)->IsCore);
}

TEST(SkillFrontMatter, CutOnlyALeadingBlock) {
  // Once a block is cut, blank lines around the remaining text go too. The inputs below have no
  // closed block at the start and come back unchanged, trailing newline included.
  EXPECT_EQ(cutFrontMatter("---\ntitle: x\n---\n\n# Body\n\n"), "# Body");
  EXPECT_EQ(cutFrontMatter("# Body\n---\nx\n---\n"), "# Body\n---\nx\n---\n");
  EXPECT_EQ(cutFrontMatter("---\nunclosed\n"), "---\nunclosed\n");
  // Shorter than the marker itself, which guards the comparison at the start of the text.
  EXPECT_EQ(cutFrontMatter("--"), "--");
}

TEST_F(LoaderFixture, InstructionsAndSupplementaryFilesLoadOnFirstRequest) {
  projectSkill("doc", "SKILL.yaml", "name: doc\n");
  projectSkill("doc", "SKILL.md", "---\nk: v\n---\n# Doc\n");
  projectSkill("doc", "GUIDE.MD", "---\na: b\n---\nguide");
  // Left out of the supplementary files because it differs from SKILL.md in case alone. The text
  // file and the markdown in a sub-folder are left out as well, while GUIDE.MD counts despite its
  // upper-case extension.
  projectSkill("doc", "skill.md", "lower-case twin");
  projectSkill("doc", "notes.txt", "not markdown");
  projectSkill("doc", "sub/deep.md", "in a sub-folder");
  Loader loader(project.path);
  auto s = loader.LoadAll().at("doc");
  EXPECT_EQ(s->Instructions, "");  // not read until asked
  EXPECT_EQ(s->GetInstructions(), "# Doc");
  // Read after GetInstructions on purpose, since the same first request fills this map. Front
  // matter is cut from these files too.
  EXPECT_EQ(s->SupplementaryFiles, (std::map<std::string, std::string>{{"GUIDE.MD", "guide"}}));
  EXPECT_FALSE(s->GetInstructionsError());

  projectSkill("bare", "SKILL.yaml", "name: bare\n");
  Loader again(project.path);
  // A skill without SKILL.md is still valid and has empty instructions.
  EXPECT_EQ(again.LoadAll().at("bare")->GetInstructions(), "");
}

TEST(SkillInstructions, TheLoadActionRunsOnceUnderConcurrentCallers) {
  Skill s;
  std::atomic<int> runs{0};
  s.setLoadAction([&](Skill& k) -> std::optional<util::Error> {
    runs++;
    // Keeps the action running long enough for other threads to call in while it is unfinished.
    // They have to wait for the text, not see it empty or start a second load.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    k.Instructions = "loaded";
    // The action sets the text and also reports an error. Both are kept: callers get the text, and
    // the error can be asked for afterwards.
    return util::Error("recorded");
  });
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (s.GetInstructions() == "loaded") seen++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(s.GetInstructionsError()->message, "recorded");
}

// Supplies text directly from code, so the skill folder in the test below needs no SKILL.md.
struct FakeProvider : CoreSkillProvider {
  std::optional<std::map<std::string, std::string>> Assets() const override { return std::nullopt; }
  std::string Instructions() const override { return "from the provider"; }
  std::optional<std::map<std::string, std::string>> Supplementary() const override {
    return std::map<std::string, std::string>{{"A.md", "a"}};
  }
  std::string Version() const override { return "1.0.0"; }
};

TEST_F(LoaderFixture, RegisteredCoreProviderSuppliesInstructions) {
  // Has to happen before loading, because a core skill without a provider is refused. The
  // registration outlives this test, so the name must not clash with those used elsewhere.
  RegisterCoreProvider("test_core", std::make_shared<FakeProvider>());
  projectSkill("c", "SKILL.yaml", "name: test_core\ntype: core_go\nversion: \"1.0.0\"\n");
  Loader loader(project.path);
  auto s = loader.LoadAll().at("test_core");
  EXPECT_TRUE(s->IsCore);
  EXPECT_EQ(s->GetInstructions(), "from the provider");
  EXPECT_EQ(s->SupplementaryFiles.at("A.md"), "a");
}

// A skills folder is project content: a cloned repository can carry a SKILL.yaml whose alias
// holds itself, or a few hundred bytes that expand to hundreds of millions of nodes. Such a file
// is refused with an error naming it, and every other skill still loads.
TEST_F(LoaderFixture, CyclicAndAliasBombDefinitionsAreRefusedAndTheRestLoads) {
  // The fixture folder is set by the build. value() throws if a file is missing, so the test
  // cannot pass with an empty definition.
  for (const char* name : {"cyclic", "bomb"})
    projectSkill(name, "SKILL.yaml", util::readFile(std::string(SOLVAREN_SKILL_FIXTURES) + "/" + name + "/SKILL.yaml").value());
  // An ordinary alias must keep working: m refers to the list given for n and ends up with its own
  // [1,2]. The limits concern size and depth, not aliases as such.
  projectSkill("ok", "SKILL.yaml", "name: ok\narguments:\n  - name: n\n    default: &d [1, 2]\n  - name: m\n    default: *d\n");
  // Capture starts before the first load, because a refusal is logged just the first time and
  // would otherwise be missed.
  util::LogCapture logs;
  Loader loader(project.path);
  const auto& t = loader.LoadAll();
  ASSERT_TRUE(t.contains("ok"));
  EXPECT_EQ(t.at("ok")->GetArgument("m")->Default->dump(), "[1,2]");
  EXPECT_FALSE(t.contains("cyclic"));
  EXPECT_FALSE(t.contains("bomb"));
  EXPECT_TRUE(t.contains("explore"));
  const auto& errs = loader.GetErrors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], "skill bomb: SKILL.yaml inválido: " + projectDir("bomb") +
                         "/SKILL.yaml: yaml: more than 100000 nodes once aliases are expanded");
  // The self-reference is stopped by the depth limit: following the alias nests one level deeper
  // each time until it passes 64.
  EXPECT_EQ(errs[1], "skill cyclic: SKILL.yaml inválido: " + projectDir("cyclic") +
                         "/SKILL.yaml: yaml: nesting deeper than 64 levels (line 5, column 14)");
  EXPECT_TRUE(logs.contains("[skills] refused " + errs[0].substr(std::string("skill bomb: ").size()))) << logs.text();

  // The list is rebuilt on every turn: the refusal is logged once per file, not every time.
  Loader again(project.path);
  again.LoadAll();
  // The second loader still reports both errors to its caller. Just the log line is held back.
  EXPECT_EQ(again.GetErrors().size(), 2u);
  std::string text = logs.text();
  size_t count = 0;
  // Each search starts one character past the last match, so every occurrence is counted once. Two
  // files over two loads must give 2, not 4.
  for (size_t at = text.find("[skills] refused"); at != std::string::npos; at = text.find("[skills] refused", at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace solvaren::skills

namespace solvaren::skills {
namespace {

// The table is rebuilt for every turn's skill list, from metadata kept while its file stays the
// same: a change is seen at the next rebuild, and the unchanged files keep what they held.
TEST_F(LoaderFixture, AChangedMetadataFileIsSeenAtTheNextRebuild) {
  // Long tag lists make each file costly to parse, and 24 of them stand in one folder, so repeated
  // rebuilds really lean on the kept metadata.
  std::string tags = "tags:\n";
  for (int i = 0; i < 6000; ++i) tags += "  - tag" + std::to_string(i) + "\n";
  for (int i = 0; i < 24; ++i)
    projectSkill("s" + std::to_string(i), "SKILL.yaml", "name: s" + std::to_string(i) + "\n" + tags);
  // Each round uses a new Loader, so whatever is kept between rebuilds must live outside the
  // loader object.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Loader(project.path).LoadAll().at("s3")->Tags.size(), 6000u);

  projectSkill("s3", "SKILL.yaml", "name: s3\ndescription: mudou\n");
  Loader after(project.path);
  EXPECT_EQ(after.LoadAll().at("s3")->Description, "mudou");
  // The new s3 has no tags. A count of 6000 here would mean that the old metadata was reused or
  // merged with the new.
  EXPECT_EQ(after.skills().at("s3")->Tags.size(), 0u);
  // The neighbour's file was not touched, so replacing s3 must leave its tags complete.
  EXPECT_EQ(after.skills().at("s4")->Tags.size(), 6000u);
}

}  // namespace
}  // namespace solvaren::skills
