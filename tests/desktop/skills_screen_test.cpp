// The skills screen's page methods: the skills in use (the built-ins and the engine's list,
// without disabled ones) and the catalogue served on 127.0.0.1 with installed marks, installing
// and removing a catalogue skill in the active project.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "services_rig.h"
#include "support/scratch.h"
#include "util/files.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ServicesRig;

// Checks the skill lists the page receives and the folders that installing and removing leave
// behind. LoadSkills combines the built-ins with the text below, which the scripted engine returns
// for skills_list, while LoadSkillsCatalog combines them with a registry fetched from the rig's
// site. Expected entries are made with row() and compared as whole arrays, so their order counts
// too. serveCatalogue() sets its handlers and then starts the site itself, so a test that uses it
// does not call rig.serve().
const char* kEngineSkills =
    "Skills disponíveis:\n"
    "  • code-review (projeto) - Reviews code - carefully\n"
    "  • ppt-auto (builtin) - a second ppt-auto\n"
    "  • no parentheses here - skipped\n"
    "  • nodash (pessoal) without a hyphen\n"
    "  • strategy (builtin) - Strategy from the engine\n";

util::Json row(const std::string& name, const std::string& desc, const std::string& loc, const std::string& cat,
               bool installed) {
  return {{"name", name}, {"description", desc}, {"location", loc}, {"category", cat}, {"installed", installed}};
}
const util::Json kPptAuto = row("ppt-auto", "Generate presentations from 300+ templates", "core", "generation", true);
const util::Json kStrategy =
    row("strategy", "Strategic analysis using consulting frameworks", "core", "analysis", true);

std::string zipOf(const std::string& dir, const std::string& name, const std::string& data) {
  std::string path = dir + "/skill.zip";
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // The size has to be set before the header is written, because libarchive accepts no more data
  // for an entry than it declares.
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  // Closing writes the zip's central directory at the end of the file, so the bytes are read after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return util::readFile(path).value_or("");
}

// The catalogue: two skills, the first one downloadable.
void serveCatalogue(ServicesRig& rig) {
  // The archive is made once and copied into the handler, which goes on answering after this
  // function has returned.
  std::string zip = zipOf(rig.outer.path, "seo-audit/SKILL.md", "---\nname: seo-audit\n---\n# SEO\n");
  rig.site.srv.Get("/downloads/skills/registry.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1","skills":[
      {"name":"seo-audit","version":"1.0","description":"Audits pages","category":"marketing"},
      {"name":"pitch","version":"2.0","description":"Pitch decks","category":"generation"}]})",
                    "application/json");
  });
  rig.site.srv.Get("/downloads/skills/seo-audit.zip", [zip](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  rig.serve();
}

TEST(Skills, InUseListsBuiltinsAndTheEnginesSkillsWithoutDisabledOnes) {
  ServicesRig rig(true, true, util::Json{{"skills_list", kEngineSkills}});
  // Built-ins come first, then the engine's lines in their order. Its ppt-auto and strategy repeat
  // built-in names and are dropped, and the line without parentheses is skipped. The description
  // starts after the first " - ", so code-review keeps its second one, while nodash has none and
  // gets an empty description. The word in parentheses becomes the location.
  EXPECT_EQ(rig.call("LoadSkills").value(),
            util::Json::array({kPptAuto, kStrategy, row("code-review", "Reviews code - carefully", "projeto", "workspace", true),
                               row("nodash", "", "pessoal", "workspace", true)}));
  // With the built-in strategy disabled, the engine's line of the same name must not take its
  // place.
  ASSERT_TRUE(rig.store->SaveDisabledSkills({"strategy", "nodash"}));
  EXPECT_EQ(rig.call("LoadSkills").value(),
            util::Json::array({kPptAuto, row("code-review", "Reviews code - carefully", "projeto", "workspace", true)}));
}

TEST(Skills, WithoutAnEngineOnlyTheBuiltins) {
  ServicesRig rig;
  EXPECT_EQ(rig.call("LoadSkills").value(), util::Json::array({kPptAuto, kStrategy}));
  EXPECT_EQ(rig.call("LoadSkills", {1}).error().message, "LoadSkills: want 0 arguments, got 1");
}

TEST(Skills, CatalogueHasBothBuiltinsAndMarksWhatTheProjectHolds) {
  ServicesRig rig;
  // Disabling hides a skill from LoadSkills but not from the catalogue, where strategy is still
  // expected below.
  ASSERT_TRUE(rig.store->SaveDisabledSkills({"strategy"}));
  serveCatalogue(rig);
  // An empty folder with the skill's name is enough for the installed mark; no SKILL.md is needed.
  std::filesystem::create_directories(rig.in(".solvaren/skills/pitch"));
  EXPECT_EQ(rig.call("LoadSkillsCatalog").value(),
            util::Json::array({kPptAuto, kStrategy, row("seo-audit", "Audits pages", "", "marketing", false),
                               row("pitch", "Pitch decks", "", "generation", true)}));

  ASSERT_TRUE(rig.call("InstallSkill", {"seo-audit"}));
  EXPECT_EQ(ServicesRig::read(rig.in(".solvaren/skills/seo-audit/SKILL.md")), "---\nname: seo-audit\n---\n# SEO\n");
  // Index 2 is the first catalogue entry, after the two built-ins.
  EXPECT_EQ(rig.call("LoadSkillsCatalog").value()[2]["installed"], true);

  ASSERT_TRUE(rig.call("UninstallSkill", {"seo-audit"}));
  EXPECT_FALSE(std::filesystem::exists(rig.in(".solvaren/skills/seo-audit")));
  EXPECT_EQ(rig.call("UninstallSkill", {"seo-audit"}).error().message, "skill 'seo-audit' not found");
}

TEST(Skills, AnUnknownNameInstallsNothing) {
  ServicesRig rig;
  serveCatalogue(rig);
  // A name the catalogue lacks is answered as a success without any change. "../seo-audit" is such
  // a name too: it matches no entry as a whole and is not resolved as a path.
  ASSERT_TRUE(rig.call("InstallSkill", {"nope"}));
  ASSERT_TRUE(rig.call("InstallSkill", {"../seo-audit"}));
  // Not even the parent folder may be created.
  EXPECT_FALSE(std::filesystem::exists(rig.in(".solvaren/skills")));
  EXPECT_EQ(rig.call("InstallSkill", {nullptr}).error().message, "InstallSkill: argument 1: want string, got null");
}

TEST(Skills, WithoutACatalogueOnlyTheBuiltinsAndInstallFails) {
  ServicesRig rig;
  // The site answers, but with an error status. Listing hides this and falls back to the
  // built-ins, while installing reports it.
  rig.site.srv.Get("/downloads/skills/registry.json",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  rig.serve();
  EXPECT_EQ(rig.call("LoadSkillsCatalog").value(), util::Json::array({kPptAuto, kStrategy}));
  EXPECT_EQ(rig.call("InstallSkill", {"seo-audit"}).error().message, "registry fetch failed (HTTP 503)");
}

TEST(Skills, WithoutAProjectTheMarksAreTheUsersOwnAndChangesDoNothing) {
  // Gives the test a home folder of its own, so the marks do not depend on the skills of whoever
  // runs it.
  solvaren::testing::ScratchHome home;
  ServicesRig rig(false);
  serveCatalogue(rig);
  std::filesystem::create_directories(home.dir / ".solvaren/skills/seo-audit");
  auto list = rig.call("LoadSkillsCatalog").value();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]["installed"], true);
  EXPECT_EQ(list[3]["installed"], false);
  // Both calls succeed without a project but must not turn to the user's own folder instead: pitch
  // is not added there and seo-audit is not removed.
  ASSERT_TRUE(rig.call("InstallSkill", {"pitch"}));
  ASSERT_TRUE(rig.call("UninstallSkill", {"seo-audit"}));
  EXPECT_TRUE(std::filesystem::exists(home.dir / ".solvaren/skills/seo-audit"));
  EXPECT_FALSE(std::filesystem::exists(home.dir / ".solvaren/skills/pitch"));
}

}  // namespace
}  // namespace solvaren::desktop
