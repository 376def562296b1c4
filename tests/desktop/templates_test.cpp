// The presentation template catalogue from the gateway (served on 127.0.0.1), its categories,
// and the favourite templates kept in the desktop folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services_rig.h"
#include "util/files.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ServicesRig;

TEST(TemplateCategories, FirstRuleThatHoldsWins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"world_infographic", "Infographics"},
      {"team_intro_slides", "Slides"},
      {"europe_map", "Maps"},
      {"usa_map_states", "Maps"},
      {"mapping_tool", "General"},
      {"resume_modern", "Resume"},
      {"calendar_2025", "Calendar"},
      {"sales_dashboard", "Dashboards"},
      {"kpi_report", "Dashboards"},
      {"swot_grid", "Analysis"},
      {"porter_forces", "Analysis"},
      {"pestel_view", "Analysis"},
      {"competitive_analysis", "Analysis"},
      {"startup_pitch", "Business"},
      {"seo_plan", "Marketing"},
      {"project_gantt", "Project Management"},
      {"budget_review", "Finance"},
      {"human_resources_onboarding", "Team & HR"},
      {"team_meeting", "Team & HR"},
      {"big_data_trends", "Technology"},
      {"cloud_migration", "Technology"},
      {"Sales_Deck", "General"},
      {"", "General"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(categorizePptTemplate(key), want) << key;
}

struct CatalogGateway {
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<httplib::Headers> seen;
  void install(ServicesRig& rig) {
    rig.site.srv.Get("/v1/ppt/catalog", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      seen.push_back(req.headers);
      res.status = status;
      res.set_content(body, "application/json");
    });
    rig.serve();
  }
  std::vector<httplib::Headers> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(PptTemplates, TheCatalogueAsTheGatewayListsIt) {
  CatalogGateway gw;  // outlives the server that calls it
  ServicesRig rig;
  gw.body = R"({"sales_dashboard":{"file":"s.pptx","desc":"","slides":3},
                "swot_grid":{"file":"w.pptx","desc":"SWOT <grid>","slides":5}})";
  gw.install(rig);
  EXPECT_EQ(rig.call("GetPptTemplates").value(),
            util::parseJson(R"([{"key":"sales_dashboard","name":"sales dashboard","slides":3,"category":"Dashboards"},
                                {"key":"swot_grid","name":"SWOT <grid>","slides":5,"category":"Analysis"}])")
                .value());
  auto seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string key;
  for (const auto& [name, value] : seen[0]) {
    if (name == "X-API-Key") key = value;
    EXPECT_TRUE(name == "X-API-Key" || name == "Host" || name.starts_with("REMOTE_") || name.starts_with("LOCAL_"))
        << "no other header: " << name;
  }
  EXPECT_EQ(key, "K");
}

TEST(PptTemplates, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: any decoding error
  };
  for (const auto& c : std::vector<Case>{{500, "boom", "catalog HTTP 500"},
                                         {404, "", "catalog HTTP 404"},
                                         {200, "[1,2]", ""},
                                         {200, "{bad", ""},
                                         {200, R"({"a":{"slides":"three"}})", ""}}) {
    CatalogGateway gw;
    ServicesRig rig;
    gw.status = c.status;
    gw.body = c.body;
    gw.install(rig);
    auto r = rig.call("GetPptTemplates");
    ASSERT_FALSE(r) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  ServicesRig none;
  EXPECT_EQ(none.call("GetPptTemplates").error().message, "cloud config not set");
}

TEST(FavoriteTemplates, RoundTripInTheDesktopFolder) {
  ServicesRig rig;
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array());
  ASSERT_TRUE(rig.call("SetFavoriteTemplates", util::Json::array({util::Json::array({"swot_grid", "not_in_catalog"})})));
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array({"swot_grid", "not_in_catalog"}));
  const std::string file = rig.store->Dir() + "/favorite-templates.json";
  EXPECT_EQ(util::readFile(file).value(), "[\n  \"swot_grid\",\n  \"not_in_catalog\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  rig.write(file, "[\"a\", 3, \"b\"]");
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array({"a", "b"})) << "what decodes is kept";
  rig.write(file, "{not json");
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array());
  EXPECT_EQ(rig.call("SetFavoriteTemplates", {"a"}).error().message,
            "SetFavoriteTemplates: argument 1: want array, got string");
}

}  // namespace
}  // namespace solvaren::desktop
