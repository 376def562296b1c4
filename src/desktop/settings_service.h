// SettingsService: the page methods of the window's settings and account: the key (written into
// config.yaml for the next start) and the key flag, the versions, the model, the language, the
// hidden-files switch, the user's profile and developer role, the disabled plugins and skills;
// the endpoint and key of the window's own gateway calls; and the start-up steps that apply the
// saved language and model.
// Lock: `cloudMu` guards cloudEndpoint and cloudAPIKey; the saved settings are the store's
// (ui-state.json, user-info.json, the disabled lists), changed field by field under the store's
// lock. config.yaml is read and replaced whole (atomically) by SaveApiKey alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"
#include "desktop/store.h"
#include "util/error.h"

namespace solvaren::desktop {

// The model keys the window knows; Startup restores a saved model only when it is one of them.
inline constexpr const char* kDefaultModelKey = "kordexis";
bool isKnownModelKey(const std::string& key);

// The gateway endpoint normalisation: the former API-host base is replaced, first occurrence
// only, by the product site's "/api" base.
std::string normalizeGatewayEndpoint(const std::string& endpoint);

// One row of the model list.
struct ModelInfo {
  std::string key;           // key
  std::string display_name;  // display_name
  std::string provider;      // provider
};
util::OrderedJson toJson(const ModelInfo& m);
// The models the page offers, in its order.
std::vector<ModelInfo> availableModels();

// The key as a YAML scalar that reads back as exactly the key: as it is when it is made of
// letters, digits and "-_.+/=" only and starts with a letter or digit (such a key also survives
// the settings file's salvage of a damaged file, which takes the text as written), otherwise
// double-quoted with '"' and '\' escaped.
std::string yamlKeyScalar(const std::string& key);
// config.yaml's text with every `api_key:` line holding key (see SaveApiKey); each line keeps the
// break that ended it (LF, CR LF or a lone CR).
std::string configWithApiKey(const std::string& text, const std::string& key);

// The current user's full name from the password database (the GECOS field up to its first
// comma); empty when there is none.
std::string systemFullName();

// How long GetUserInfo waits for the gateway's profile.
inline constexpr auto kProfileTimeout = std::chrono::seconds(5);

class SettingsService : public Service {
 public:
  SettingsService(AppCore& core, bool needsApiKey);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // True when the program runs without an engine; the page then asks for a key.
  bool CheckNeedsApiKey();
  std::map<std::string, std::string> GetVersions();
  std::string GetLanguage();
  // "pt" for pt, PT, pt-BR and pt_BR, "en" for anything else; saved with the other settings,
  // then put in force. A choice that cannot be saved is not made (see saveSetting).
  util::Result<std::string> SetLanguage(const std::string& code);
  // True only for the exact role "dev".
  bool IsDevMode();

  // Writes the key into config.yaml (mode 0600) for the next start: every `api_key:` line gets
  // it (yamlKeyScalar), in its own indentation; without one a line goes right under `cloud:`, or
  // a cloud block with the default gateway is added. The new text is written only when it reads
  // back (config::Parse) with exactly this key and every other setting unchanged, and the
  // written file is read back again before success. Errors: "API key cannot be empty", a key
  // holding a line break or another control character, an existing file that cannot be read,
  // "API key not saved: …" when the file would not read the key back or would lose other
  // settings (nothing is written in these cases), the write's error.
  util::Status SaveApiKey(const std::string& key);
  std::vector<ModelInfo> GetAvailableModels();
  // The engine's model; "" without an engine.
  std::string GetCurrentModel();
  // Saved as the selected model, then passed to the engine as it is (when there is one). A
  // choice that cannot be saved is not made (see saveSetting).
  util::Status SetCurrentModel(const std::string& key);
  bool GetShowHiddenFiles();
  util::Status SetShowHiddenFiles(bool show);
  // The gateway's profile (name and organisation) with the saved role, when the cloud settings
  // are set and the gateway answers a name within kProfileTimeout; otherwise the saved profile,
  // its empty name filled with the system's full name. Never fails.
  UserInfo GetUserInfo();
  util::Status SaveUserInfo(const std::string& name, const std::string& organization, const std::string& role);
  // None when the list cannot be read.
  std::optional<std::vector<std::string>> GetDisabledPlugins();
  util::Status SetDisabledPlugins(const std::vector<std::string>& ids);
  bool IsPluginEnabled(const std::string& id);
  std::optional<std::vector<std::string>> GetDisabledSkills();
  util::Status SetDisabledSkills(const std::vector<std::string>& names);

  // Endpoint and key of the window's own gateway calls; the endpoint after the gateway
  // endpoint normalisation.
  void SetCloudConfig(const std::string& endpoint, const std::string& key);
  std::string cloudEndpointValue();
  std::string cloudAPIKeyValue();
  // Both, read together; none unless both are set.
  struct Cloud {
    std::string endpoint, key;
  };
  std::optional<Cloud> cloud();

  // Where SaveApiKey writes (tests); ~/.solvaren/config.yaml by default.
  void setConfigPath(std::string path);

  // ---- start-up ----
  // A saved language: "pt" selects Portuguese, any other saved value English; none changes
  // nothing.
  void restoreLanguage();
  // The saved model when it is a known key, else kDefaultModelKey, set on the engine (when there
  // is one).
  void restoreModel();

 private:
  // One field of ui-state.json changed, the others kept. A setting is saved before it takes
  // effect, so what the user sees is what the next start restores: when it cannot be saved
  // nothing changes and the error says so ("the setting could not be saved: <why>"; "no desktop
  // store" without one).
  util::Status saveSetting(const std::function<void(UIState&)>& change);

  AppCore& core;
  const bool needsApiKey;

  std::mutex cloudMu;  // guards cloudEndpoint, cloudAPIKey and configPath
  std::string cloudEndpoint;
  std::string cloudAPIKey;
  std::string configPath;  // empty: the default location
};

}  // namespace solvaren::desktop
