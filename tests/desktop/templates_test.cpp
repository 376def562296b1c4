// The presentation template catalogue from the gateway (served on 127.0.0.1), its categories,
// and the favourite templates kept in the desktop folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "services_rig.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/gofmt.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ServicesRig;

// Several keys would suit more than one category, so the order of the rules matters: team_meeting
// is Team & HR, but team_intro_slides goes to Slides. A word must also match as a word: europe_map
// is Maps, while mapping_tool falls through to General, as does the empty key.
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

// Plays the gateway's catalogue endpoint with one prepared answer and records the headers of each
// request. Tests set status and body before install, because they write them without the lock that
// the handler takes on the server's thread.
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
    // The route is registered first, and only then does the rig start serving.
    rig.serve();
  }
  // Returns a copy made under the lock, so the caller can walk it while the server is still
  // running.
  std::vector<httplib::Headers> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(PptTemplates, TheCatalogueAsTheGatewayListsIt) {
  CatalogGateway gw;  // outlives the server that calls it
  ServicesRig rig;
  // The empty desc makes the name fall back to the key with spaces for underscores, "sales
  // dashboard". The second desc is used as it stands, angle brackets included, and the file member
  // does not reach the result.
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
    // The REMOTE_ and LOCAL_ entries are added by the httplib server for the connection; the
    // client did not send them.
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
  // The first two fail on the status whatever the body says. The other three arrive with 200 and
  // fail in decoding, where one entry with a bad slides value fails the whole catalogue instead of
  // being skipped.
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
  // This rig never serves, so the call ends at the configuration check.
  ServicesRig none;
  EXPECT_EQ(none.call("GetPptTemplates").error().message, "cloud config not set");
}

TEST(FavoriteTemplates, RoundTripInTheDesktopFolder) {
  ServicesRig rig;
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array());
  // The outer array is the argument list and the inner one its single argument. A key outside the
  // catalogue is stored like any other.
  ASSERT_TRUE(rig.call("SetFavoriteTemplates", util::Json::array({util::Json::array({"swot_grid", "not_in_catalog"})})));
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array({"swot_grid", "not_in_catalog"}));
  const std::string file = rig.store->Dir() + "/favorite-templates.json";
  EXPECT_EQ(util::readFile(file).value(), "[\n  \"swot_grid\",\n  \"not_in_catalog\"\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  rig.write(file, "[\"a\", 3, \"b\"]");
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array({"a", "b"})) << "what decodes is kept";
  // Text that does not parse gives an empty list, not an error, the same result as having no file.
  rig.write(file, "{not json");
  EXPECT_EQ(rig.call("GetFavoriteTemplates").value(), util::Json::array());
  // Here the string itself is the first argument; positions in the message count from 1.
  EXPECT_EQ(rig.call("SetFavoriteTemplates", {"a"}).error().message,
            "SetFavoriteTemplates: argument 1: want array, got string");
}

// The download site's thumbnails: one PNG per template key, and a count of what was asked.
struct ThumbSite {
  std::mutex mu;
  std::vector<std::string> asked;
  std::map<std::string, std::string> files;  // path below /downloads/ppt-thumbs/ -> body; guarded by mu once served
  void install(ServicesRig& rig) {
    rig.site.srv.Get(R"(/downloads/ppt-thumbs/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      // Recorded before the lookup, so requests answered with 404 are counted as well.
      asked.push_back(req.matches[1]);
      auto f = files.find(req.matches[1]);
      if (f == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(f->second, "image/png");
    });
    rig.serve();
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return asked;
  }
  // After this the site answers 404 to each thumbnail request, so a later success can only come
  // from the cache.
  void withdrawAll() {
    std::lock_guard lk(mu);
    files.clear();
  }
};

// The lengths are spelled out because the second part begins with zero bytes, where construction
// from a plain C string would stop. Only the PNG signature at the front is genuine; the rest is no
// complete image.
const std::string kThumbPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR-thumb", 15);

TEST(TemplateThumbnails, FetchedFromTheDownloadSiteOnceThenFromTheCache) {
  ThumbSite site;
  ServicesRig rig;
  // Filled in before install, while no server thread can be reading the map.
  site.files["swot_grid.png"] = kThumbPng;
  site.install(rig);
  const std::string url = "data:image/png;base64," + util::base64Encode(kThumbPng);
  EXPECT_EQ(rig.call("GetTemplateThumbnail", {"swot_grid"}).value(), url);
  const std::string cached = rig.store->Dir() + "/ppt-thumbs/swot_grid.png";
  EXPECT_EQ(util::readFile(cached).value(), kThumbPng);
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  site.withdrawAll();  // the site no longer has it: the cached copy answers
  EXPECT_EQ(rig.call("GetTemplateThumbnail", {"swot_grid"}).value(), url);
  // Two calls but one request: the second was answered without asking the site.
  EXPECT_EQ(site.requests(), std::vector<std::string>{"swot_grid.png"});
}

TEST(TemplateThumbnails, MissingOrDamagedOnesAreErrorsAndNothingIsCached) {
  ThumbSite site;
  ServicesRig rig;
  // This page is served with status 200 and type image/png, so only a look at the bytes can reject
  // it.
  site.files["html_page.png"] = "<html>not found</html>";
  site.install(rig);
  struct Case {
    std::string key, error;
  };
  for (const auto& c : std::vector<Case>{{"no_such_deck", "thumbnail no_such_deck: HTTP 404"},
                                         {"html_page", "thumbnail html_page: not a PNG image"}}) {
    auto r = rig.call("GetTemplateThumbnail", {c.key});
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(util::fileExists(rig.store->Dir() + "/ppt-thumbs/" + c.key + ".png")) << c.key;
  }
  // Asked again, since nothing was kept.
  EXPECT_FALSE(rig.call("GetTemplateThumbnail", {"no_such_deck"}));
  // Two requests from the loop and one from the repeated call: a failure is not remembered.
  EXPECT_EQ(site.requests().size(), 3u);
}

TEST(TemplateThumbnails, KeysThatAreNoFileNameAreRefusedUnasked) {
  ThumbSite site;
  ServicesRig rig;
  site.install(rig);
  // A valid PNG sits one level above ppt-thumbs, exactly where "../secret" would lead. The refusal
  // is therefore due to the key and not to an absent file.
  rig.write(rig.store->Dir() + "/secret.png", kThumbPng);
  // The keys cover both path separators, a leading dot, a space, a percent escape, and the
  // characters that start a query or fragment in a URL. The last one is too long at 129
  // characters.
  const std::vector<std::string> bad = {"", "../secret", "a/b", "a\\b", ".hidden", "a b", "%2e%2e", "k?x=1", "k#f",
                                        std::string(129, 'k')};
  for (const auto& key : bad) {
    auto r = rig.call("GetTemplateThumbnail", {key});
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, "invalid template key: " + util::quote(key));
  }
  // The key is checked before any request goes out.
  EXPECT_TRUE(site.requests().empty());
  // A value of the wrong type fails at argument decoding, with a different message from that of a
  // bad key.
  EXPECT_EQ(rig.call("GetTemplateThumbnail", {7}).error().message,
            "GetTemplateThumbnail: argument 1: want string, got number");
}

}  // namespace
}  // namespace solvaren::desktop
