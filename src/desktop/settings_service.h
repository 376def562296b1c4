// SettingsService: the page methods of the window's settings and account: the key flag, the
// versions, the language and the developer role; the endpoint and key of the window's own
// gateway calls; and the start-up steps that apply the saved language and model.
// Lock: `cloudMu` guards cloudEndpoint and cloudAPIKey; the saved settings are the store's
// (ui-state.json, user-info.json), changed field by field under the store's lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"

namespace solvaren::desktop {

// The model keys the window knows; Startup restores a saved model only when it is one of them.
inline constexpr const char* kDefaultModelKey = "kordexis";
bool isKnownModelKey(const std::string& key);

// The gateway endpoint normalisation: the former API-host base is replaced, first occurrence
// only, by the product site's "/api" base.
std::string normalizeGatewayEndpoint(const std::string& endpoint);

class SettingsService : public Service {
 public:
  SettingsService(AppCore& core, bool needsApiKey);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // True when the program runs without an engine; the page then asks for a key.
  bool CheckNeedsApiKey();
  std::map<std::string, std::string> GetVersions();
  std::string GetLanguage();
  // "pt" for pt, PT, pt-BR and pt_BR, "en" for anything else; saved with the other settings.
  std::string SetLanguage(const std::string& code);
  // True only for the exact role "dev".
  bool IsDevMode();

  // Endpoint and key of the window's own gateway calls; the endpoint after the gateway
  // endpoint normalisation.
  void SetCloudConfig(const std::string& endpoint, const std::string& key);
  std::string cloudEndpointValue();
  std::string cloudAPIKeyValue();

  // ---- start-up ----
  // A saved language: "pt" selects Portuguese, any other saved value English; none changes
  // nothing.
  void restoreLanguage();
  // The saved model when it is a known key, else kDefaultModelKey, set on the engine (when there
  // is one).
  void restoreModel();

 private:
  AppCore& core;
  const bool needsApiKey;

  std::mutex cloudMu;  // guards cloudEndpoint and cloudAPIKey
  std::string cloudEndpoint;
  std::string cloudAPIKey;
};

}  // namespace solvaren::desktop
