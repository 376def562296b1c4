// An App for the settings, skills, image, library and template tests: the scripted engine (or
// none), a fake clock, an active project in a scratch folder, a site on 127.0.0.1 standing in
// for the gateway, the skill catalogue and the script CDN, and the page's way of calling.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "platform/window/call_pool.h"
#include "support/loopback_site.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::testing {

// 2026-01-02 03:04:05 UTC
inline constexpr int64_t kRigSeconds = 1767323045;

struct ServicesRig : ChatRig {
  explicit ServicesRig(bool withProject = true, bool withEngine = false, util::Json script = util::Json::object())
      : ChatRig(std::move(script), withEngine,
                std::make_shared<util::FakeClock>(util::WallTime(std::chrono::seconds(kRigSeconds)))) {
    root = outer / "proj";
    std::filesystem::create_directories(root);
    if (withProject) {
      project = pm->AddExisting("proj", root).value();
      EXPECT_TRUE(pm->SetActive(project.ID));
    }
  }
  // Starts the site (after its handlers are set) and points the window's calls at it.
  void serve() {
    site.start();
    settings().SetCloudConfig(site.base(), "K");
    app->service<desktop::SkillsService>().setCatalogBase(site.base() + "/downloads/skills");
    app->service<desktop::MediaService>().setScriptCdn(site.base());
    app->service<desktop::TemplatesService>().setDownloadSite(site.base());
  }
  desktop::SettingsService& settings() { return app->service<desktop::SettingsService>(); }
  desktop::SkillsService& skills() { return app->service<desktop::SkillsService>(); }
  desktop::MediaService& media() { return app->service<desktop::MediaService>(); }
  desktop::TemplatesService& templates() { return app->service<desktop::TemplatesService>(); }
  // A bound call as the page makes it; the answer is the JSON the page receives, or the
  // rejection's text.
  util::Result<util::Json> call(const std::string& method, util::Json args = util::Json::array()) {
    platform::CallTable table({app->Binding()});
    auto r = table.call(method, args);
    if (!r) return util::fail(r.error());
    return util::parseJson(*r);
  }
  std::string in(const std::string& rel) const { return root + "/" + rel; }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::path p(path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  ScratchDir outer;
  std::string root;
  desktop::Project project;
  LoopbackSite site;
};

// The image service of the product site: answers every image request with status and body, and
// keeps the requests it received.
struct ImageGateway {
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<httplib::Request> seen;
  void install(ServicesRig& rig) {
    rig.site.srv.Post("/v1/image/generate", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      seen.push_back(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
    rig.serve();
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
};

}  // namespace solvaren::testing
