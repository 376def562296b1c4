/*
 * Gives the page the template catalogue, the favourites and the thumbnails. The catalogue is
 * requested anew on each call and decoded strictly, so one malformed entry fails it all.
 * Favourites pass straight through to the store. A thumbnail comes from the disk cache when a PNG
 * is there, otherwise from the download site, after which it is cached.
 */
#include "desktop/templates_service.h"

#include <algorithm>
#include <initializer_list>

#include "config/config.h"
#include "config/site.h"
#include "desktop/settings_service.h"
#include "platform/window/binding.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::desktop {

util::OrderedJson toJson(const PptTemplateInfo& t) {
  util::OrderedJson j = util::OrderedJson::object();
  j["key"] = t.key;
  j["name"] = t.name;
  j["slides"] = t.slides;
  j["category"] = t.category;
  return j;
}

// The order of the rules decides, since words match anywhere in the key and case counts.
// "business_roadmap" contains words of two rules and becomes "Business" because that one is tested
// first; "swot_infographic" is settled by its ending before "swot" is looked at.
std::string categorizePptTemplate(std::string_view key) {
  auto any = [key](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [key](std::string_view w) { return key.find(w) != std::string_view::npos; });
  };
  if (key.ends_with("_infographic")) return "Infographics";
  if (key.ends_with("_slides")) return "Slides";
  // The underscore is part of the match, so "world_map" is a map but "roadmap" is not.
  if (key.ends_with("_map") || any({"_map_"})) return "Maps";
  if (any({"resume"})) return "Resume";
  if (any({"calendar"})) return "Calendar";
  if (any({"dashboard", "kpi"})) return "Dashboards";
  if (any({"analysis", "swot", "porter", "pestel"})) return "Analysis";
  if (any({"business", "strategy", "startup"})) return "Business";
  if (any({"marketing", "sales", "seo"})) return "Marketing";
  if (any({"project", "roadmap", "timeline", "gantt"})) return "Project Management";
  if (any({"finance", "budget", "investment"})) return "Finance";
  if (any({"team", "human_resources", "meeting"})) return "Team & HR";
  if (any({"technology", "cyber", "cloud", "big_data"})) return "Technology";
  return "General";
}

util::Result<std::vector<PptTemplateInfo>> parsePptCatalog(std::string_view body) {
  auto j = util::parseJson(body);
  if (!j) return util::fail(j.error());
  if (!j->is_object()) return util::failf("catalog: want object, got {}", j->type_name());
  std::vector<PptTemplateInfo> out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    if (!v.is_object()) return util::failf("catalog entry {}: want object, got {}", it.key(), v.type_name());
    PptTemplateInfo t;
    t.key = it.key();
    std::string desc;
    // A missing or null description is allowed and leaves desc empty; another kind is an error
    // that names the entry.
    if (auto d = v.find("desc"); d != v.end() && !d->is_null()) {
      if (!d->is_string()) return util::failf("catalog entry {}: desc: want string, got {}", it.key(), d->type_name());
      desc = d->get<std::string>();
    }
    // A missing or null count leaves slides at 0.
    if (auto s = v.find("slides"); s != v.end() && !s->is_null()) {
      auto n = util::jsonToInt64(*s);
      if (!n) return util::failf("catalog entry {}: slides: want integer, got {}", it.key(), util::dumpJson(*s));
      t.slides = *n;
    }
    // Without a description, the key "pie_chart" is shown as "pie chart". The category still comes
    // from the key, so rewording a description never moves a template.
    t.name = desc.empty() ? util::replaceAll(t.key, "_", " ") : desc;
    t.category = categorizePptTemplate(t.key);
    out.push_back(std::move(t));
  }
  return out;
}

// The key goes unescaped into a file name and a URL, so a slash or a percent sign must not get
// through. "a.b" passes and ".a" does not.
bool isThumbnailKey(std::string_view key) {
  if (key.empty() || key.size() > 128 || key.front() == '.') return false;
  // The ranges are spelled out so that the locale plays no part and bytes outside ASCII fail.
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Looks at the start only and wants at least one byte after the signature; the picture itself is
// not decoded.
bool isPng(std::string_view data) { return data.size() > kPngSignature.size() && data.starts_with(kPngSignature); }

std::string pngDataUrl(std::string_view png) { return "data:image/png;base64," + util::base64Encode(png); }

}  // namespace

TemplatesService::TemplatesService(AppCore& c, SettingsService& s)
    : core(c), settings(s), downloadSite(config::DefaultDownloadSite()) {}

// A page method added to the class needs a line here to be offered under its name.
void TemplatesService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("GetFavoriteTemplates", this, &TemplatesService::GetFavoriteTemplates));
  methods.push_back(bindMethod("GetPptTemplates", this, &TemplatesService::GetPptTemplates));
  methods.push_back(bindMethod("GetTemplateThumbnail", this, &TemplatesService::GetTemplateThumbnail));
  methods.push_back(bindMethod("SetFavoriteTemplates", this, &TemplatesService::SetFavoriteTemplates));
}

util::Result<std::vector<PptTemplateInfo>> TemplatesService::GetPptTemplates() {
  auto cloud = settings.cloud();
  if (!cloud) return util::fail("cloud config not set");
  util::HttpRequest req;
  req.url = util::secureEndpoint(cloud->endpoint) + "/v1/ppt/catalog";
  // The key and nothing else of ours.
  req.headers = {{"X-API-Key", cloud->key}, {"Accept", ""}, {"User-Agent", ""}};
  req.timeout = kCatalogTimeout;
  auto resp = util::httpDo(util::Context::background(), req, kCatalogSizeLimit);
  if (!resp) return util::fail(resp.error());
  // Any status but 200 is an error, even another 2xx, so only a full reply reaches the parser.
  if (resp->status != 200) return util::failf("catalog HTTP {}", resp->status);
  return parsePptCatalog(resp->body);
}

// The page gets no error from this one: a missing store and a failed load both look like no
// favourites. SetFavoriteTemplates does report a missing store, since there the user's choice
// would be lost.
std::vector<std::string> TemplatesService::GetFavoriteTemplates() {
  if (!core.store) return {};
  auto l = core.store->LoadFavoriteTemplates();
  if (!l) return {};
  return std::move(*l);
}

util::Status TemplatesService::SetFavoriteTemplates(const std::vector<std::string>& keys) {
  if (!core.store) return util::fail("no desktop store");
  return core.store->SaveFavoriteTemplates(keys);
}

// Trailing slashes are dropped because the thumbnail URL adds "/downloads/" itself and would
// otherwise hold a double slash. Pictures already cached from an earlier site stay in use.
void TemplatesService::setDownloadSite(std::string site) {
  while (!site.empty() && site.back() == '/') site.pop_back();
  std::lock_guard lk(mu);
  downloadSite = std::move(site);
}

// Follows the store's folder, so a store over another folder has its own thumbnails too.
std::string TemplatesService::thumbsDir() const {
  return util::joinPath(core.store ? core.store->Dir() : util::desktopStateDir(), kThumbsDir);
}

util::Result<std::string> TemplatesService::GetTemplateThumbnail(const std::string& key) {
  // Must come before the key is used in the path and the URL below.
  if (!isThumbnailKey(key)) return util::failf("invalid template key: {}", util::quote(key));
  const std::string dir = thumbsDir();
  const std::string cached = util::joinPath(dir, key + ".png");
  // A cached PNG is used without asking the site, however old it is. A failed read or a file that
  // is not a PNG counts as no copy, and the download then replaces it.
  if (auto data = util::readFilePrefix(cached, kThumbSizeLimit); data && isPng(*data)) return pngDataUrl(*data);

  std::string site;
  {
    // The address is copied out so that the request runs without the lock and setDownloadSite need
    // not wait for it.
    std::lock_guard lk(mu);
    site = downloadSite;
  }
  const std::string what = "thumbnail " + key;
  // setDownloadSite stores what it is given, so the address is checked here, before each download.
  if (auto st = config::CheckDownloadAddress(site); !st) return util::fail(util::wrap(what, st.error()));
  util::HttpRequest req;
  req.url = site + "/downloads/" + kThumbsDir + "/" + key + ".png";
  req.timeout = kThumbTimeout;
  auto resp = util::httpDo(util::Context::background(), req, kThumbSizeLimit);
  if (!resp) return util::fail(util::wrap(what, resp.error()));
  if (resp->status != 200) return util::failf("{}: HTTP {}", what, resp->status);
  // Tested before caching, so an error page sent with status 200 is neither shown nor stored.
  if (!isPng(resp->body)) return util::failf("{}: not a PNG image", what);
  // A picture that cannot be kept is shown all the same and asked for again next time.
  util::Status kept = util::mkdirAll(dir, util::kDirMode);
  // Written only once the folder is there; kept holds the first failure, which is logged but
  // doesn't fail the call.
  if (kept) kept = util::atomicWrite(cached, resp->body, util::kFileMode);
  if (!kept) util::logf("[desktop] thumbnail {} not kept: {}", key, kept.error().message);
  return pngDataUrl(resp->body);
}

}  // namespace solvaren::desktop
