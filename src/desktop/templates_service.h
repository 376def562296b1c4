// TemplatesService: the page methods of the presentation template catalogue and the user's
// favourite templates: the catalogue as the gateway lists it, each template sorted into a
// category by its key, and the favourites kept in the desktop folder (favorite-templates.json).
// Also the templates' thumbnails, fetched from the download site and cached in the desktop folder.
// Lock: `mu` guards downloadSite only (no lock is held during a request or a file write); the
// cloud settings are SettingsService's, the favourites the store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

class SettingsService;

// One template of the catalogue as the page sees it.
struct PptTemplateInfo {
  std::string key;       // key
  std::string name;      // name: the description, or the key with "_" as blanks
  int64_t slides = 0;    // slides
  std::string category;  // category
};
util::OrderedJson toJson(const PptTemplateInfo& t);

// The category of a template key (the first rule that holds; "General" when none).
std::string categorizePptTemplate(std::string_view key);
// The gateway's catalogue ({key: {file, desc, slides}}) as template infos, in key order.
util::Result<std::vector<PptTemplateInfo>> parsePptCatalog(std::string_view body);

// The folder of the template thumbnails in the desktop folder, and on the download site (below
// "/downloads").
inline constexpr const char* kThumbsDir = "ppt-thumbs";
// How long a thumbnail download may take, and the largest accepted.
inline constexpr auto kThumbTimeout = std::chrono::seconds(15);
inline constexpr size_t kThumbSizeLimit = 4u << 20;
// A template key that can name a file: 1 to 128 letters, digits, "_", "-" and ".", not starting
// with ".".
bool isThumbnailKey(std::string_view key);

// How long the catalogue request may take.
inline constexpr auto kCatalogTimeout = std::chrono::seconds(15);
inline constexpr size_t kCatalogSizeLimit = 8u << 20;

class TemplatesService : public Service {
 public:
  TemplatesService(AppCore& core, SettingsService& settings);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // Errors: "cloud config not set", the transport's error, "catalog HTTP <status>", the
  // decoding error.
  util::Result<std::vector<PptTemplateInfo>> GetPptTemplates();
  // The favourite keys; an empty list when the file is missing or cannot be read.
  std::vector<std::string> GetFavoriteTemplates();
  util::Status SetFavoriteTemplates(const std::vector<std::string>& keys);
  // The template's thumbnail as "data:image/png;base64,…": the copy cached in the desktop
  // folder's kThumbsDir when there is one, else <download site>/downloads/ppt-thumbs/<key>.png,
  // checked to be a PNG image and cached (mode 0644; a failed download caches nothing). Errors:
  // "invalid template key: <quoted key>" (nothing is asked), "thumbnail <key>: …" (the site's
  // address refused, the transport's error), "thumbnail <key>: HTTP <status>" (a missing one),
  // "thumbnail <key>: not a PNG image".
  util::Result<std::string> GetTemplateThumbnail(const std::string& key);

  // The download site the thumbnails come from (config::DownloadSite; the product site by
  // default).
  void setDownloadSite(std::string site);

 private:
  std::string thumbsDir() const;

  AppCore& core;
  SettingsService& settings;
  std::mutex mu;  // guards downloadSite
  std::string downloadSite;
};

}  // namespace solvaren::desktop
