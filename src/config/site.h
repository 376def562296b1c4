// The product site's address and the gateway bases derived from it, in one place.
// The site is a build setting (SOLVAREN_SITE); every other base follows from it.
#pragma once

#include <string>
#include <string_view>

#ifndef SOLVAREN_SITE
#error "SOLVAREN_SITE comes from the build (the config library defines it)"
#endif

namespace solvaren::config {

// "https://solvaren.example" (no trailing slash).
inline const std::string& ProductSite() {
  static const std::string s = [] {
    std::string v = SOLVAREN_SITE;
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
  }();
  return s;
}

// The site's host part, without scheme ("solvaren.example").
inline const std::string& ProductSiteHost() {
  static const std::string h = [] {
    std::string_view v = ProductSite();
    if (auto p = v.find("://"); p != std::string_view::npos) v.remove_prefix(p + 3);
    return std::string(v);
  }();
  return h;
}

// The default gateway base: the site followed by "/api".
inline const std::string& DefaultGatewayBase() {
  static const std::string b = ProductSite() + "/api";
  return b;
}

// The default base of the zq route: the site followed by "/zq".
inline const std::string& DefaultZqBase() {
  static const std::string b = ProductSite() + "/zq";
  return b;
}

// Where the program fetches what it installs itself (the skill catalogue, and the office runtime
// and template thumbnails beside it): the product site, unless the setting cloud.download_site
// names another site (see DownloadSite in config.h).
inline const std::string& DefaultDownloadSite() { return ProductSite(); }

// The skill catalogue's fixed path on the download site.
inline constexpr std::string_view kSkillCatalogPath = "/downloads/skills";

// The default catalogue base: the product site followed by "/downloads/skills".
inline const std::string& DefaultSkillCatalogBase() {
  static const std::string b = DefaultDownloadSite() + std::string(kSkillCatalogPath);
  return b;
}

// The gateway's former base, the https address of the site's "api." sub-host; endpoints written
// in this form are rewritten to DefaultGatewayBase().
inline const std::string& FormerGatewayBase() {
  static const std::string b = "https://api." + ProductSiteHost();
  return b;
}

}  // namespace solvaren::config
