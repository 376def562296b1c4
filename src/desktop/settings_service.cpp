/*
 * Serves the page's settings calls and writes the API key into config.yaml. Most settings go
 * straight to the desktop store; a new language or model is saved first, then handed to i18n or
 * the engine, and the restore steps apply the saved values again at start-up. The key is edited
 * into the file's text line by line, so other lines keep their wording, and the result is parsed
 * before it is written. The endpoint and key held in memory are separate: SetCloudConfig sets
 * them, GetUserInfo uses them, and SaveApiKey leaves them alone.
 */
#include "desktop/settings_service.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/config.h"
#include "config/site.h"
#include "config/version.h"
#include "i18n/i18n.h"
#include "platform/window/binding.h"
#include "util/files.h"
#include "util/secrets.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::desktop {

util::OrderedJson toJson(const ModelInfo& m) {
  util::OrderedJson j = util::OrderedJson::object();
  j["key"] = m.key;
  j["display_name"] = m.display_name;
  j["provider"] = m.provider;
  return j;
}

std::vector<ModelInfo> availableModels() {
  return {{"kordexis", "[K]ordexis", "kordexis"},
          {"kordexis-r1", "[K]ordexis R1", "kordexis"},
          {"kordexis-code", "[K]ordexis Code", "kordexis"}};
}

namespace {

// Counts spaces only. A tab ends the count, so isKeyLine does not recognise a key indented with
// tabs.
size_t leadingSpaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// The key must be the first thing after the spaces, so "# api_key:" and "my_api_key:" do not
// match. Callers pass the key with its colon, which keeps "api_key_old:" out as well.
bool isKeyLine(std::string_view line, std::string_view key) { return line.substr(leadingSpaces(line)).starts_with(key); }

constexpr const char* kKeyNotReadBack =
    "API key not saved: config.yaml would not read it back as entered; correct or remove the file and try again";
constexpr const char* kOtherSettingsChange =
    "API key not saved: it would change other settings in config.yaml; correct or remove the file and try again";

// Everything a configuration holds besides the key and what Load derives from it.
std::string otherSettings(config::Config c) {
  // With these fields blanked in the copy, two configurations that differ only in them dump to the
  // same text. A field that follows the key but is not blanked here would make SaveApiKey refuse
  // the new key.
  c.Cloud.APIKey = c.LLM.APIKey = c.LLM.CloudAPIKey = c.LLM.Provider = c.LLM.CloudEndpoint = "";
  return util::dumpJson(config::toJson(c));
}

// The bytes are read as unsigned because char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative and pass for a control character below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string yamlKeyScalar(const std::string& key) {
  auto plainByte = [](unsigned char c) { return std::isalnum(c) || std::strchr("-_.+/=", c) != nullptr; };
  // A leading "-" or "." is not taken as plain, and "null" in any letter case has to be quoted
  // because YAML reads the bare word as no value. So ab-12/x stays as it is, while -ab, Null and
  // a:b are quoted.
  bool plain = !key.empty() && std::isalnum(static_cast<unsigned char>(key[0])) && util::asciiLower(key) != "null" &&
               std::ranges::all_of(key, [&](char c) { return plainByte(static_cast<unsigned char>(c)); });
  if (plain) return key;
  std::string quoted = "\"";
  for (char c : key) {
    // Inside double quotes these two characters would end the scalar or start an escape, so a"b
    // becomes "a\"b". Control characters get no escape here; SaveApiKey turns them away before the
    // key arrives.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

// One line of the file: its text and the break that ends it ("\n", "\r\n", "\r" or none).
struct Line {
  std::string text, end;
};

// Keeps every byte, so joinLines rebuilds the same text: "a\r\nb" gives "a" with "\r\n" and "b"
// with no break. A final break adds no empty line after it, and an empty text gives no lines.
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find_first_of("\r\n", start);
    if (at == std::string_view::npos) {
      lines.push_back({std::string(text.substr(start)), ""});
      break;
    }
    // CR directly followed by LF is one break of length 2. Taken as two breaks, it would put an
    // extra empty line after each line of a CR LF file.
    size_t len = text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    lines.push_back({std::string(text.substr(start, at - start)), std::string(text.substr(at, len))});
    start = at + len;
  }
  return lines;
}

std::string joinLines(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.text + l.end;
  return out;
}

}  // namespace

// Tries three ways in order: replace the key lines there are, insert one under the first cloud
// section, or append a whole section. It edits lines without parsing YAML, so the caller has to
// check what the result means, as SaveApiKey does.
std::string configWithApiKey(const std::string& text, const std::string& key) {
  const std::string value = "api_key: " + yamlKeyScalar(key);
  std::vector<Line> lines = splitLines(text);
  bool anyKeyLine = false;
  for (auto& line : lines) {
    if (!isKeyLine(line.text, "api_key:")) continue;
    anyKeyLine = true;
    // Only the indentation is kept, so anything after the old value, a trailing comment included,
    // goes with it. The break is held in line.end and stays.
    line.text = std::string(leadingSpaces(line.text), ' ') + value;
  }
  if (anyKeyLine) return joinLines(lines);

  // No key line: one right under the cloud section's heading, indented as the section's first
  // member is (two spaces in an empty section).
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view head = lines[i].text;
    if (!isKeyLine(head, "cloud:")) continue;
    // 6 is the length of "cloud:". A heading such as "cloud: # mine" still opens a section, while
    // "cloud: {}" does not.
    std::string_view rest = util::trimSpace(head.substr(leadingSpaces(head) + 6));
    if (!rest.empty() && !rest.starts_with('#')) continue;  // "cloud: <value>" is no section
    size_t own = leadingSpaces(head), indent = own + 2;
    // Blank and comment lines say nothing about the section's indentation, so the first other line
    // decides. With "cloud:" at column 0 and a next member indented by 4, indent becomes 4; if the
    // next such line is at 0 too, the section is empty and indent stays 2.
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view next = lines[j].text;
      if (util::trimSpace(next).empty() || util::trimSpace(next).starts_with('#')) continue;
      if (leadingSpaces(next) > own) indent = leadingSpaces(next);
      break;
    }
    // A heading on the last line may have no break; without one the new line would run on from it
    // as the same line.
    if (lines[i].end.empty()) lines[i].end = "\n";
    // The new line takes the heading's break, so a section written with CR LF stays that way.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, Line{std::string(indent, ' ') + value, lines[i].end});
    if (i + 2 == lines.size()) lines.back().end = "";  // the file ended without a break: so does it now
    return joinLines(lines);
  }
  // The text of a file that does not exist yet, being empty, also ends up here. The break in front
  // keeps "cloud:" from being glued to a last line that has none.
  return text + "\ncloud:\n  endpoint: " + config::DefaultGatewayBase() + "\n  " + value + "\n";
}

std::string systemFullName() {
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both have to be tested.
  // pw_gecos points into buf, which is why the name must leave as a copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_gecos)
    return "";
  std::string_view gecos = pw.pw_gecos;
  // "Full Name,Room 4" gives "Full Name". Without a comma find returns npos and substr takes the
  // whole field.
  return std::string(util::trimSpace(gecos.substr(0, gecos.find(','))));
}

// Has to hold the same keys as availableModels. A model offered there but missing here could be
// selected and saved, yet restoreModel would put the default in its place at the next start.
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

// The strings are the names the page calls. The start-up steps, setConfigPath and the readers of
// the cloud values are left unbound, so the page can set the cloud key but gets no method here
// that returns it.
void SettingsService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  using S = SettingsService;
  methods.push_back(bindMethod("CheckNeedsApiKey", this, &S::CheckNeedsApiKey));
  methods.push_back(bindMethod("GetAvailableModels", this, &S::GetAvailableModels));
  methods.push_back(bindMethod("GetCurrentModel", this, &S::GetCurrentModel));
  methods.push_back(bindMethod("GetDisabledPlugins", this, &S::GetDisabledPlugins));
  methods.push_back(bindMethod("GetDisabledSkills", this, &S::GetDisabledSkills));
  methods.push_back(bindMethod("GetLanguage", this, &S::GetLanguage));
  methods.push_back(bindMethod("GetShowHiddenFiles", this, &S::GetShowHiddenFiles));
  methods.push_back(bindMethod("GetUserInfo", this, &S::GetUserInfo));
  methods.push_back(bindMethod("GetVersions", this, &S::GetVersions));
  methods.push_back(bindMethod("IsDevMode", this, &S::IsDevMode));
  methods.push_back(bindMethod("IsPluginEnabled", this, &S::IsPluginEnabled));
  methods.push_back(bindMethod("SaveApiKey", this, &S::SaveApiKey));
  methods.push_back(bindMethod("SaveUserInfo", this, &S::SaveUserInfo));
  methods.push_back(bindMethod("SetCloudConfig", this, &S::SetCloudConfig));
  methods.push_back(bindMethod("SetCurrentModel", this, &S::SetCurrentModel));
  methods.push_back(bindMethod("SetDisabledPlugins", this, &S::SetDisabledPlugins));
  methods.push_back(bindMethod("SetDisabledSkills", this, &S::SetDisabledSkills));
  methods.push_back(bindMethod("SetLanguage", this, &S::SetLanguage));
  methods.push_back(bindMethod("SetShowHiddenFiles", this, &S::SetShowHiddenFiles));
}

util::Status SettingsService::SaveApiKey(const std::string& key) {
  if (key.empty()) return util::fail("API key cannot be empty");
  if (hasControl(key)) return util::fail("API key cannot hold a line break or another control character");
  std::string path;
  {
    // The lock covers only the copy of the path; the file is read, parsed and written without it.
    std::lock_guard lk(cloudMu);
    path = configPath;
  }
  if (path.empty()) {
    if (util::homeDir().empty()) return util::fail("$HOME is not defined");
    path = config::DefaultConfigPath();
  }
  std::string text;
  // A file that does not exist leaves text empty and the save goes on. Any other read error must
  // stop here, because continuing with an empty text would replace settings that are still in the
  // file.
  if (auto r = util::readFile(path)) {
    text = std::move(*r);
  } else if (!r.error().is(util::ErrorCode::NotFound)) {
    return util::fail(r.error());
  }
  // The new text must read back as the key entered, every other setting as it was; otherwise
  // nothing is written.
  const std::string next = configWithApiKey(text, key);
  auto after = config::Parse(next);
  if (!after || after->Cloud.APIKey != key) return util::fail(kKeyNotReadBack);
  // When the old text does not parse there is nothing to compare with, so the key can still be
  // saved as long as the new text parses and yields it.
  if (auto before = config::Parse(text); before && otherSettings(*before) != otherSettings(*after))
    return util::fail(kOtherSettingsChange);
  if (auto st = config::SaveConfigText(next, path); !st) return st;
  // What the next start will read.
  auto saved = config::Load(path);
  if (!saved || saved->Cloud.APIKey != key) return util::fail(kKeyNotReadBack);
  return util::ok();
}

std::vector<ModelInfo> SettingsService::GetAvailableModels() { return availableModels(); }

std::string SettingsService::GetCurrentModel() { return core.engine ? core.engine->GetModel() : ""; }

util::Status SettingsService::SetCurrentModel(const std::string& key) {
  // The key is not checked against isKnownModelKey. An unknown one is saved and reaches the engine
  // now, but restoreModel falls back to the default at the next start.
  if (auto st = saveSetting([&](UIState& s) { s.SelectedModel = key; }); !st) return st;
  if (core.engine) core.engine->SetModel(key);
  return util::ok();
}

bool SettingsService::GetShowHiddenFiles() {
  if (!core.store) return false;
  auto s = core.store->LoadUIState();
  return s && s->ShowHiddenFiles;
}

util::Status SettingsService::SetShowHiddenFiles(bool show) {
  return saveSetting([&](UIState& s) { s.ShowHiddenFiles = show; });
}

// Callers pass lambdas that capture their arguments by reference, so the change has to run before
// this call returns.
util::Status SettingsService::saveSetting(const std::function<void(UIState&)>& change) {
  if (!core.store) return util::fail("no desktop store");
  if (auto st = core.store->UpdateUIState(change); !st)
    return util::fail(util::wrap("the setting could not be saved", st.error()));
  return util::ok();
}

UserInfo SettingsService::GetUserInfo() {
  UserInfo saved;
  if (core.store) {
    // Loaded before the gateway is asked because the role comes from here even when the name and
    // organisation come from the gateway.
    if (auto u = core.store->LoadUserInfo()) saved = std::move(*u);
  }
  // cloud() hands out copies, so cloudMu is free during the request and a slow gateway does not
  // hold up SetCloudConfig.
  if (auto c = cloud()) {
    util::HttpRequest req;
    req.url = util::secureEndpoint(c->endpoint) + "/v1/me";
    req.headers = {{"X-API-Key", c->key}};
    req.timeout = kProfileTimeout;
    auto r = util::httpDo(util::Context::background(), req, 1u << 20);
    if (r && r->status == 200) {
      auto j = util::parseJson(r->body);
      if (j && j->is_object()) {
        std::string name = util::jsonStringOr(*j, "name", "");
        // Only an answer with a name replaces the saved profile. A failed call, a status other
        // than 200, a body that is no JSON object and an empty name all fall through to the saved
        // one.
        if (!name.empty()) return UserInfo{name, util::jsonStringOr(*j, "organization", ""), saved.Role};
      }
    }
  }
  if (saved.Name.empty()) saved.Name = systemFullName();
  return saved;
}

util::Status SettingsService::SaveUserInfo(const std::string& name, const std::string& organization,
                                           const std::string& role) {
  if (!core.store) return util::fail("no desktop store");
  return core.store->SaveUserInfo(UserInfo{name, organization, role});
}

std::optional<std::vector<std::string>> SettingsService::GetDisabledPlugins() {
  if (!core.store) return std::nullopt;
  auto l = core.store->LoadDisabledPlugins();
  // None is kept apart from an empty list, which means that nothing is disabled.
  if (!l) return std::nullopt;
  return std::move(*l);
}

util::Status SettingsService::SetDisabledPlugins(const std::vector<std::string>& ids) {
  if (!core.store) return util::fail("no desktop store");
  return core.store->SaveDisabledPlugins(ids);
}

// Without a store there is no disabled list, so every plugin counts as enabled.
bool SettingsService::IsPluginEnabled(const std::string& id) { return !core.store || core.store->IsPluginEnabled(id); }

std::optional<std::vector<std::string>> SettingsService::GetDisabledSkills() {
  if (!core.store) return std::nullopt;
  auto l = core.store->LoadDisabledSkills();
  if (!l) return std::nullopt;
  return std::move(*l);
}

util::Status SettingsService::SetDisabledSkills(const std::vector<std::string>& names) {
  if (!core.store) return util::fail("no desktop store");
  return core.store->SaveDisabledSkills(names);
}

bool SettingsService::CheckNeedsApiKey() { return needsApiKey; }

std::map<std::string, std::string> SettingsService::GetVersions() {
  return {{"desktop", config::DesktopVersion()}, {"engine", config::ClientVersion()}, {"codename", config::Codename()}};
}

std::string SettingsService::GetLanguage() { return i18n::GetLanguage(); }

util::Result<std::string> SettingsService::SetLanguage(const std::string& code) {
  // The match is exact: "pt-PT" and "Pt" are not among the four spellings and give "en".
  std::string lang = (code == "pt" || code == "PT" || code == "pt-BR" || code == "pt_BR") ? "pt" : "en";
  if (auto st = saveSetting([&](UIState& s) { s.Language = lang; }); !st) return util::fail(st.error());
  i18n::SetLanguage(lang);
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

// Both values are copied under one lock, so a concurrent SetCloudConfig cannot pair the old
// endpoint with the new key, as separate calls to cloudEndpointValue and cloudAPIKeyValue could.
std::optional<SettingsService::Cloud> SettingsService::cloud() {
  std::lock_guard lk(cloudMu);
  if (cloudEndpoint.empty() || cloudAPIKey.empty()) return std::nullopt;
  return Cloud{cloudEndpoint, cloudAPIKey};
}

void SettingsService::setConfigPath(std::string path) {
  // Must come before the move below, after which path no longer holds the location.
  util::registerProgramSecret(path);  // where the window keeps the key: never a viewer's to read
  std::lock_guard lk(cloudMu);
  configPath = std::move(path);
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
    // An unreadable state, an empty choice and an unknown key all leave the default in place, so
    // the engine is given a known model in each case.
    if (auto ui = core.store->LoadUIState(); ui && isKnownModelKey(ui->SelectedModel)) model = ui->SelectedModel;
  }
  core.engine->SetModel(model);
}

}  // namespace solvaren::desktop
