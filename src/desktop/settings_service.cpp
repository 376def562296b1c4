#include "desktop/settings_service.h"

#include "config/site.h"
#include "config/version.h"
#include "i18n/i18n.h"
#include "platform/window/binding.h"

namespace solvaren::desktop {

bool isKnownModelKey(const std::string& key) {
  return key == "kordexis" || key == "kordexis-r1" || key == "kordexis-code";
}

std::string normalizeGatewayEndpoint(const std::string& endpoint) {
  const std::string& former = config::FormerGatewayBase();
  auto pos = endpoint.find(former);
  if (pos == std::string::npos) return endpoint;
  std::string out = endpoint;
  out.replace(pos, former.size(), config::DefaultGatewayBase());
  return out;
}

SettingsService::SettingsService(AppCore& c, bool needsKey) : core(c), needsApiKey(needsKey) {}

void SettingsService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("CheckNeedsApiKey", this, &SettingsService::CheckNeedsApiKey));
  methods.push_back(bindMethod("GetLanguage", this, &SettingsService::GetLanguage));
  methods.push_back(bindMethod("GetVersions", this, &SettingsService::GetVersions));
  methods.push_back(bindMethod("IsDevMode", this, &SettingsService::IsDevMode));
  methods.push_back(bindMethod("SetLanguage", this, &SettingsService::SetLanguage));
}

bool SettingsService::CheckNeedsApiKey() { return needsApiKey; }

std::map<std::string, std::string> SettingsService::GetVersions() {
  return {{"desktop", config::DesktopVersion()}, {"engine", config::ClientVersion()}, {"codename", config::Codename()}};
}

std::string SettingsService::GetLanguage() { return i18n::GetLanguage(); }

std::string SettingsService::SetLanguage(const std::string& code) {
  std::string lang = (code == "pt" || code == "PT" || code == "pt-BR" || code == "pt_BR") ? "pt" : "en";
  i18n::SetLanguage(lang);
  if (core.store) (void)core.store->UpdateUIState([&](UIState& s) { s.Language = lang; });
  return lang;
}

bool SettingsService::IsDevMode() {
  if (!core.store) return false;
  auto u = core.store->LoadUserInfo();
  return u && u->Role == "dev";
}

void SettingsService::SetCloudConfig(const std::string& endpoint, const std::string& key) {
  std::lock_guard lk(cloudMu);
  cloudEndpoint = normalizeGatewayEndpoint(endpoint);
  cloudAPIKey = key;
}

std::string SettingsService::cloudEndpointValue() {
  std::lock_guard lk(cloudMu);
  return cloudEndpoint;
}

std::string SettingsService::cloudAPIKeyValue() {
  std::lock_guard lk(cloudMu);
  return cloudAPIKey;
}

void SettingsService::restoreLanguage() {
  if (!core.store) return;
  if (auto ui = core.store->LoadUIState(); ui && !ui->Language.empty())
    i18n::SetLanguage(ui->Language == "pt" ? "pt" : "en");
}

void SettingsService::restoreModel() {
  if (!core.engine) return;
  std::string model = kDefaultModelKey;
  if (core.store) {
    if (auto ui = core.store->LoadUIState(); ui && isKnownModelKey(ui->SelectedModel)) model = ui->SelectedModel;
  }
  core.engine->SetModel(model);
}

}  // namespace solvaren::desktop
