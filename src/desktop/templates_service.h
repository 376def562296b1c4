// TemplatesService: the page methods of the presentation template catalogue and the user's
// favourite templates: the catalogue as the gateway lists it, each template sorted into a
// category by its key, and the favourites kept in the desktop folder (favorite-templates.json).
// Lock: none of its own; the cloud settings are SettingsService's, the favourites the store's.
#pragma once

#include <cstdint>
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

 private:
  AppCore& core;
  SettingsService& settings;
};

}  // namespace solvaren::desktop
