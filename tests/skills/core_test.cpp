/*
 * Tests skills whose instructions are compiled into the program and which a project or home folder
 * switches on with a small SKILL.yaml. A loader reads that file and ties its name to a registered
 * provider; the first request for the instructions then does the remaining work, such as comparing
 * versions and writing the provider's files into the skill folder. For that reason the tests often
 * look at the folder or the log both before and after that request. Providers are registered by
 * name for the whole process, so tests that add their own use names that no other test uses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "rationalizer/rationalizer.h"
#include "skills/core/core_skills.h"
#include "skills/core_registry.h"
#include "skills/skill.h"
#include "support/bash_words.h"
#include "support/scratch.h"
#include "util/log.h"
#include "util/strings.h"
#include "workspace/workspace.h"

namespace solvaren::skills {
namespace {

using testing::bashWords;
using testing::ScratchDir;
using testing::ScratchHome;

// Gives each test an empty home and project folder, so the skills found are those the test writes
// and those the program brings along.
struct CoreFixture : ::testing::Test {
  ScratchHome home;
  ScratchDir project;
  // Runs before each test, so the same skills may be registered several times in one process and
  // this has to be accepted.
  void SetUp() override { core::RegisterCoreSkills(); }
  void projectSkill(const std::string& folder, const std::string& yaml) {
    project.write(".solvaren/skills/" + folder + "/SKILL.yaml", yaml);
  }
  std::string skillDir(const std::string& folder) const { return project.path + "/.solvaren/skills/" + folder; }
  // Lists files and folders at all depths, relative to the folder and sorted, so that one
  // comparison also reveals files that should not be there.
  std::vector<std::string> folderEntries(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      out.push_back(std::filesystem::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(CoreFixture, StrategyFrameworkLoadsFromTheProgramAndWritesNothing) {
  projectSkill("strategy", "name: strategy_framework\ntype: core_go\ndescription: Frameworks de estratégia\n");
  Loader loader(project.path);
  auto s = loader.LoadAll().at("strategy_framework");
  EXPECT_TRUE(s->IsCore);
  const std::string& guide = s->GetInstructions();
  // Asked for after the instructions, because it tells how their loading went.
  EXPECT_FALSE(s->GetInstructionsError());
  EXPECT_NE(guide.find("## Your Role"), std::string::npos);
  EXPECT_NE(guide.find("## How to Select a Framework"), std::string::npos);
  EXPECT_NE(guide.find("## 🧭 [Framework Name]"), std::string::npos);
  EXPECT_NE(guide.find("*Framework: [Name] | Category: [Category]*"), std::string::npos);
  EXPECT_NE(guide.find("## Framework Reference Files"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& [name, text] : s->SupplementaryFiles) {
    names.push_back(name);
    EXPECT_FALSE(text.empty()) << name;
  }
  // The names are compared without sorting them first, so the test also relies on the files coming
  // in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"CATALOG.md", "FRAMEWORKS_COMMUNICATION.md", "FRAMEWORKS_DECISION.md",
                                             "FRAMEWORKS_EXECUTION.md", "FRAMEWORKS_MARKET.md", "FRAMEWORKS_PROBLEM.md",
                                             "FRAMEWORKS_PRODUCT.md", "FRAMEWORKS_STRATEGY.md"}));
  EXPECT_NE(s->SupplementaryFiles.at("CATALOG.md").find("## Selection Quick Reference"), std::string::npos);
  EXPECT_NE(s->SupplementaryFiles.at("FRAMEWORKS_MARKET.md").find("# Market Analysis Frameworks"), std::string::npos);
  // This skill has no files to write: its guide and reference texts stay in memory, and loading
  // them leaves the folder as it was.
  EXPECT_EQ(folderEntries(skillDir("strategy")), std::vector<std::string>{"SKILL.yaml"});

  // The engine's skill list shows it as a project skill.
  auto engine = rationalizer::Rationalizer::New(std::make_shared<config::Config>());
  engine->services().setWorkspace(workspace::New(project.path).value());
  EXPECT_NE(engine->GetSkillsList().find("  • strategy_framework (projeto) - Frameworks de estratégia\n"),
            std::string::npos)
      << engine->GetSkillsList();
}

TEST_F(CoreFixture, AVersionDifferenceWarnsOnceAtTheFirstInstructionLoad) {
  projectSkill("strategy", "name: strategy_framework\ntype: core_go\nversion: \"2.0\"\n");
  // Must exist before the skill is loaded, so that a warning given too early would be caught as
  // well.
  util::LogCapture logs;
  // The loader is a temporary, gone after this line; the test relies on the copied pointer to keep
  // the skill alive.
  auto s = Loader(project.path).LoadAll().at("strategy_framework");
  EXPECT_FALSE(logs.contains("provider version"));  // listing reads the metadata only
  // Called twice on purpose: the count below shows that the second call does not warn again.
  s->GetInstructions();
  s->GetInstructions();
  const std::string line = "[WARN] core_go skill 'strategy_framework': provider version \"1.0\" != yaml version \"2.0\"";
  EXPECT_TRUE(logs.contains(line)) << logs.text();
  EXPECT_EQ(util::countSubstr(logs.text(), line), 1u);
  EXPECT_FALSE(s->GetInstructions().empty());
}

// Reads a script from the source tree, byte for byte, to compare with what the program wrote. A
// file that cannot be opened gives an empty string and no error.
std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(SOLVAREN_CORE_SKILLS) + "/" + path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The scripts as the program writes them: the absolute path of the program's zip package in place
// of the marker they carry.
std::string installedScript(const std::string& path) {
  std::string text = sourceFile(path);
  // The quotes are part of the marker and are put back around the path, so the script's whole
  // string literal is exchanged.
  const std::string marker = "'@SOLVAREN_JSZIP@'";
  auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << path;
  // The check above lets the test go on after a miss, and replace would throw on npos, so the text
  // is left unchanged in that case.
  if (at != std::string::npos)
    text.replace(at, marker.size(), "'" + std::string(SOLVAREN_THIRD_PARTY) + "/pptx/node_modules/jszip'");
  return text;
}

// The line of a guide that ends with the given text, empty when none does.
std::string guideLine(const std::string& guide, const std::string& end) {
  // The first matching line wins. Callers pass an end that starts with a space, so it matches
  // right after the path of Node.js, whatever that path is.
  for (const auto& line : util::lines(guide))
    if (line.ends_with(end)) return line;
  ADD_FAILURE() << "no line ends with \"" << end << "\"";
  return "";
}

// The presentation skills carry their Node.js scripts: the first instruction load writes them
// into the skill folder with the path of the program's zip package filled in, beside a
// package.json that keeps them CommonJS; their guides name the program's Node.js, quoted as
// bash reads it whatever its path holds.
TEST_F(CoreFixture, PresentationSkillsWriteTheirScriptsIntoTheirFolders) {
  // The two versions differ on purpose: "1.0.0" equals the provider's and must stay quiet, while
  // "2.0" does not and must warn once.
  projectSkill("digest", "name: ppt_template_digest\ntype: core_go\nversion: \"1.0.0\"\n");
  projectSkill("fill", "name: ppt_from_template\ntype: core_go\nversion: \"2.0\"\n");
  util::LogCapture logs;
  Loader loader(project.path);
  // A reference into the loader's own table, so here the loader has to be a named object that
  // lives as long as the test uses it.
  const auto& t = loader.LoadAll();
  EXPECT_EQ(loader.GetErrors(), std::vector<std::string>{});
  ASSERT_TRUE(t.contains("ppt_template_digest"));
  ASSERT_TRUE(t.contains("ppt_from_template"));
  // Listing the skills has written nothing yet; the scripts appear only after the first request
  // for the instructions below.
  EXPECT_EQ(folderEntries(skillDir("digest")), std::vector<std::string>{"SKILL.yaml"});

  auto digest = t.at("ppt_template_digest");
  EXPECT_TRUE(digest->GetInstructions().starts_with("# PPT Template Digest\n")) << digest->GetInstructions();
  EXPECT_FALSE(digest->GetInstructionsError());
  EXPECT_TRUE(digest->SupplementaryFiles.empty());
  EXPECT_EQ(folderEntries(skillDir("digest")),
            (std::vector<std::string>{"SKILL.yaml", "scripts", "scripts/catalog.js", "scripts/digest.js",
                                      "scripts/package.json", "scripts/package_reader.js"}));
  EXPECT_EQ(project.read(".solvaren/skills/digest/scripts/digest.js"), installedScript("ppt_template_digest/digest.js"));
  EXPECT_EQ(project.read(".solvaren/skills/digest/scripts/catalog.js"), installedScript("ppt_template_digest/catalog.js"));
  EXPECT_EQ(project.read(".solvaren/skills/digest/scripts/package.json"), "{\"type\": \"commonjs\"}\n");
  const std::string node = std::string(SOLVAREN_THIRD_PARTY) + "/node/bin/node";
  // Split the way bash would do it, so a quoted path with spaces still comes out as one word equal
  // to node.
  EXPECT_EQ(bashWords(guideLine(digest->GetInstructions(), " scripts/catalog.js templates --output templates.yaml")),
            (std::vector<std::string>{node, "scripts/catalog.js", "templates", "--output", "templates.yaml"}))
      << digest->GetInstructions();

  auto fill = t.at("ppt_from_template");
  EXPECT_TRUE(fill->GetInstructions().starts_with("# PPT From Template\n"));
  // A repeated call, which must not add a second version warning to the one counted at the end.
  fill->GetInstructions();
  EXPECT_FALSE(fill->GetInstructionsError());
  EXPECT_EQ(folderEntries(skillDir("fill")),
            (std::vector<std::string>{"SKILL.yaml", "scripts", "scripts/fill.js", "scripts/package.json",
                                      "scripts/package_reader.js"}));
  // Both skills carry the same bounded package reader.
  for (const std::string skill : {"digest", "fill"}) {
    EXPECT_EQ(project.read(".solvaren/skills/" + skill + "/scripts/package_reader.js"),
              sourceFile("presentation_common/package_reader.js"))
        << skill;
  }
  const std::string script = project.read(".solvaren/skills/fill/scripts/fill.js");
  EXPECT_EQ(script, installedScript("ppt_from_template/fill.js"));
  EXPECT_EQ(bashWords(guideLine(fill->GetInstructions(), " scripts/fill.js --template source.pptx --spec "
                                                          "template_spec.json --data content.json --output output.pptx")),
            (std::vector<std::string>{node, "scripts/fill.js", "--template", "source.pptx", "--spec", "template_spec.json",
                                      "--data", "content.json", "--output", "output.pptx"}))
      << fill->GetInstructions();
  // The scripts hold the full path of the zip package, so the guides need not tell anyone to set a
  // search path.
  for (const auto& text : {digest->GetInstructions(), fill->GetInstructions()})
    EXPECT_EQ(text.find("NODE_PATH"), std::string::npos);
  // The first line has to survive the filling in of the path, since a script's interpreter line
  // only counts at the very start.
  for (const std::string& s : {script, project.read(".solvaren/skills/digest/scripts/digest.js"),
                               project.read(".solvaren/skills/digest/scripts/catalog.js")})
    EXPECT_TRUE(s.starts_with("#!/usr/bin/env node\n")) << s.substr(0, 40);

  const std::string warning = "[WARN] core_go skill 'ppt_from_template': provider version \"1.0.0\" != yaml version \"2.0\"";
  EXPECT_EQ(util::countSubstr(logs.text(), warning), 1u) << logs.text();
  EXPECT_FALSE(logs.contains("core_go skill 'ppt_template_digest'")) << logs.text();
}

TEST_F(CoreFixture, CoreSkillsInTheListAndOnTheCard) {
  projectSkill("strategy", "name: strategy_framework\ntype: core_go\nversion: \"1.0\"\ndescription: Estratégia\n");
  // A core skill switched on from the home folder, as opposed to the project one above; the card
  // shows the two origins differently.
  home.dir.write(".solvaren/skills/pc/SKILL.yaml", "name: personal_core\ntype: core_go\n");
  // The smallest possible provider: no files to write and no reference texts, only instructions
  // and a version.
  struct Empty : CoreSkillProvider {
    std::optional<std::map<std::string, std::string>> Assets() const override { return std::nullopt; }
    std::string Instructions() const override { return "x"; }
    std::optional<std::map<std::string, std::string>> Supplementary() const override { return std::nullopt; }
    std::string Version() const override { return "1"; }
  };
  RegisterCoreProvider("personal_core", std::make_shared<Empty>());
  Manager m(project.path);
  std::string list = m.FormatList();
  EXPECT_NE(list.find("  strategy_framework   Estratégia                     [routine] [core]\n"), std::string::npos)
      << list;
  // Five are the three built-in skills plus the two core ones. A core skill counts as "core"
  // alone, so the project and personal counts stay 0 although the YAML files lie in those folders.
  EXPECT_NE(list.find("  5 skills (0 projeto, 0 pessoal, 3 built-in, 2 core)\n"), std::string::npos) << list;
  std::string card = m.FormatInfo("strategy_framework");
  const std::string divider = "╠" + util::repeat("═", 55) + "╣\n";
  EXPECT_NE(card.find("║  Tipo: core_go                                         ║\n"), std::string::npos) << card;
  EXPECT_NE(card.find("║  Origem: core_go (compiled in binary)                  ║\n" + divider +
                      "║  Instruções: compiled (not viewable)                  ║\n"
                      "║  Atualização: requer rebuild do binário Solvaren      ║\n"
                      "╚" + util::repeat("═", 55) + "╝\n"),
            std::string::npos)
      << card;
  EXPECT_NE(m.FormatInfo("personal_core").find("║  Origem: pessoal (~/.solvaren/skills/)                 ║\n"),
            std::string::npos);
  // Deleting is refused with an error, and the skill's YAML file must still be there afterwards.
  EXPECT_EQ(m.Delete("strategy_framework").error().message, "não é possível deletar core skill (compilada no binário)");
  EXPECT_TRUE(std::filesystem::exists(skillDir("strategy") + "/SKILL.yaml"));
}

// A provider with a given set of files: the key is the path below the skill folder, the value the
// content to be written.
struct AssetProvider : CoreSkillProvider {
  std::map<std::string, std::string> files;
  explicit AssetProvider(std::map<std::string, std::string> f) : files(std::move(f)) {}
  std::optional<std::map<std::string, std::string>> Assets() const override { return files; }
  std::string Instructions() const override { return "with assets"; }
  std::optional<std::map<std::string, std::string>> Supplementary() const override { return std::nullopt; }
  std::string Version() const override { return "1.0.0"; }
};

// Used to tell whether a file was left alone. A file replaced by renaming a new one over it gets
// another inode, even if the content is the same. lstat looks at the path itself and does not
// follow a link.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

TEST_F(CoreFixture, AssetsAreWrittenAtTheFirstLoadAndNotRewrittenAfter) {
  // One file in a subfolder and one at the top, so the writing also has to create a folder.
  RegisterCoreProvider("with_assets", std::make_shared<AssetProvider>(std::map<std::string, std::string>{
                                          {"scripts/digest.js", "console.log(1)\n"}, {"top.txt", "top"}}));
  projectSkill("wa", "name: with_assets\ntype: core_go\n");
  auto first = Loader(project.path).LoadAll().at("with_assets");
  EXPECT_FALSE(std::filesystem::exists(skillDir("wa") + "/top.txt"));  // not before instructions are asked for
  EXPECT_EQ(first->GetInstructions(), "with assets");
  EXPECT_FALSE(first->GetInstructionsError());
  EXPECT_EQ(project.read(".solvaren/skills/wa/scripts/digest.js"), "console.log(1)\n");
  EXPECT_EQ(project.read(".solvaren/skills/wa/top.txt"), "top");
  EXPECT_EQ(project.mode(".solvaren/skills/wa/scripts"), 0755u);
  ino_t before = inodeOf(skillDir("wa") + "/scripts/digest.js");

  // A new loader gives a new skill object, so the first-load work runs again and finds the files
  // already in place.
  auto second = Loader(project.path).LoadAll().at("with_assets");
  second->GetInstructions();
  EXPECT_FALSE(second->GetInstructionsError());
  EXPECT_EQ(inodeOf(skillDir("wa") + "/scripts/digest.js"), before);
  EXPECT_EQ(folderEntries(skillDir("wa")),
            (std::vector<std::string>{"SKILL.yaml", "scripts", "scripts/digest.js", "top.txt"}));

  // A changed file is replaced; a link standing at a file's place is replaced, not written through.
  ScratchDir outside;
  outside.write("victim.txt", "untouched");
  // Spoils both files in different ways: one gets other content, the other becomes a link to a
  // file outside the project.
  project.write(".solvaren/skills/wa/scripts/digest.js", "edited");
  // The file has to go first, since symlink fails when the name is already taken.
  std::filesystem::remove(skillDir("wa") + "/top.txt");
  ASSERT_EQ(::symlink((outside.path + "/victim.txt").c_str(), (skillDir("wa") + "/top.txt").c_str()), 0);
  auto third = Loader(project.path).LoadAll().at("with_assets");
  third->GetInstructions();
  EXPECT_FALSE(third->GetInstructionsError());
  EXPECT_EQ(project.read(".solvaren/skills/wa/scripts/digest.js"), "console.log(1)\n");
  EXPECT_FALSE(std::filesystem::is_symlink(skillDir("wa") + "/top.txt"));
  EXPECT_EQ(project.read(".solvaren/skills/wa/top.txt"), "top");
  // Had the content been written through the link, this file would now hold "top".
  EXPECT_EQ(outside.read("victim.txt"), "untouched");
}

// A "scripts" link pointing elsewhere must not receive the assets.
TEST_F(CoreFixture, ALinkOnTheWayFailsAndNothingIsWrittenOutside) {
  RegisterCoreProvider("linked_assets", std::make_shared<AssetProvider>(std::map<std::string, std::string>{
                                            {"scripts/fill.js", "fill"}}));
  projectSkill("la", "name: linked_assets\ntype: core_go\n");
  ScratchDir outside;
  // Works because projectSkill has already made the skill folder, while "scripts" does not exist
  // before the first load.
  ASSERT_EQ(::symlink(outside.path.c_str(), (skillDir("la") + "/scripts").c_str()), 0);
  util::LogCapture logs;
  auto s = Loader(project.path).LoadAll().at("linked_assets");
  EXPECT_EQ(s->GetInstructions(), "with assets");  // the instructions stay usable
  auto err = s->GetInstructionsError();
  ASSERT_TRUE(err);
  // The same cause appears in the returned error and in the log, each with its own words in front.
  const std::string cause = "mkdir " + skillDir("la") + "/scripts: " + skillDir("la") + "/scripts is a symbolic link";
  EXPECT_EQ(err->message, "materializeAssets for linked_assets: " + cause);
  EXPECT_TRUE(logs.contains("[WARN] materializeAssets failed for 'linked_assets': " + cause)) << logs.text();
  EXPECT_TRUE(std::filesystem::is_empty(outside.path));
}

// A target the rename cannot replace (a folder): the write fails in words, the folder stays, and
// no temporary file is left.
TEST_F(CoreFixture, AFailedFallbackWriteIsReportedAndLeavesNoTemporaryFile) {
  RegisterCoreProvider("blocked_assets", std::make_shared<AssetProvider>(std::map<std::string, std::string>{
                                             {"scripts/catalog.js", "catalog"}}));
  projectSkill("ba", "name: blocked_assets\ntype: core_go\n");
  // Writing a file below catalog.js makes catalog.js a folder, and a folder with content cannot be
  // replaced by renaming a file over it.
  project.write(".solvaren/skills/ba/scripts/catalog.js/inside.txt", "a folder where the file goes");
  auto s = Loader(project.path).LoadAll().at("blocked_assets");
  s->GetInstructions();
  // Asked for after GetInstructions, which is the call that tries to write the file and records
  // the failure.
  auto err = s->GetInstructionsError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "materializeAssets for blocked_assets: write scripts/catalog.js: rename " + skillDir("ba") +
                              "/scripts/catalog.js: Is a directory");
  // The list is complete, so a temporary file left beside the folder would make it differ.
  EXPECT_EQ(folderEntries(skillDir("ba")),
            (std::vector<std::string>{"SKILL.yaml", "scripts", "scripts/catalog.js", "scripts/catalog.js/inside.txt"}));
}

}  // namespace
}  // namespace solvaren::skills
