// The settings and account page methods: the key written into config.yaml, the profile from
// the gateway's /v1/me with its fall-backs, the developer role, the model, the hidden-files
// switch and the disabled lists.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "config/config.h"
#include "config/site.h"
#include "services_rig.h"
#include "test_home.h"
#include "support/ordinary_user.h"
#include "util/files.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::modeOf;
using solvaren::testing::ServicesRig;

// Calls the settings and account methods by name through the call table, mostly as the page does,
// and compares the JSON answers with what ends up in files or reaches the engine. The API key
// tests first point the service at a config.yaml in the scratch folder with setConfigPath, then
// look at the saved file as raw bytes, through config::Load, or both. The profile tests install a
// /v1/me handler with ProfileGateway and then call rig.serve(), which starts the site and sets the
// cloud address and the key K. The role and model tests build the rig with its scripted engine and
// read the records of what it was sent.
TEST(SaveApiKey, EditsTheConfigurationAsText) {
  const std::string gw = config::DefaultGatewayBase();
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  // Both api_key lines take the new key, while api_key_env and cloud_api_key, which only contain
  // similar text, stay. Without a key line in the cloud section, one is inserted directly under
  // "cloud:" with the indentation the section already has. Without a cloud section, a blank line
  // and a complete section with the default endpoint are appended, which is why a missing file
  // ends up starting with a newline.
  const std::vector<Case> cases = {
      {"every api_key line, other keys kept",
       "cloud:\n  endpoint: https://gw.test/api\n  api_key: old\nllm:\n  provider: cloud\n  api_key_env: MY_KEY\n"
       "  cloud_api_key: ck\n  api_key: old-llm\n",
       "cloud:\n  endpoint: https://gw.test/api\n  api_key: K-1\nllm:\n  provider: cloud\n  api_key_env: MY_KEY\n"
       "  cloud_api_key: ck\n  api_key: K-1\n"},
      {"cloud section with only an endpoint", "cloud:\n  endpoint: https://gw.test/api\n",
       "cloud:\n  api_key: K-1\n  endpoint: https://gw.test/api\n"},
      {"no file", std::nullopt, "\ncloud:\n  endpoint: " + gw + "\n  api_key: K-1\n"},
      {"no cloud section", "llm:\n  model: kordexis\n",
       "llm:\n  model: kordexis\n\ncloud:\n  endpoint: " + gw + "\n  api_key: K-1\n"},
      {"four-space layout keeps its indentation", "cloud:\n    endpoint: https://gw.test/api\n    api_key: old\n",
       "cloud:\n    endpoint: https://gw.test/api\n    api_key: K-1\n"},
      {"four-space layout without a key line", "cloud:\n    endpoint: https://gw.test/api\n",
       "cloud:\n    api_key: K-1\n    endpoint: https://gw.test/api\n"},
  };
  for (const auto& c : cases) {
    // A new rig for each case gives an empty scratch folder, so the "no file" case does not find
    // the file of the case before it.
    ServicesRig rig(false);
    const std::string path = rig.outer / "config.yaml";
    rig.settings().setConfigPath(path);
    if (c.before) rig.write(path, *c.before);
    ASSERT_TRUE(rig.call("SaveApiKey", {"K-1"})) << c.name;
    EXPECT_EQ(ServicesRig::read(path), c.after) << c.name;
    // write() creates the file with the process's default mode, so 0600 here must come from
    // SaveApiKey itself, for an existing file as well as for a new one.
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().message;
    EXPECT_EQ(cfg->Cloud.APIKey, "K-1") << c.name;
  }
}

// As an ordinary user: the superuser reads the file whatever its mode.
TEST(SaveApiKey, RefusesBadKeysAndUnreadableFilesWithoutWriting) {
  solvaren::testing::asOrdinaryUser([] {
    ServicesRig rig(false);
    const std::string path = rig.outer / "config.yaml";
    rig.settings().setConfigPath(path);
    const std::string before = "cloud:\n  endpoint: https://gw.test/api\n  api_key: old\n";
    rig.write(path, before);
    EXPECT_EQ(rig.call("SaveApiKey", {""}).error().message, "API key cannot be empty");
    // The key with a NUL is built with its length, 3, since construction from the bare literal
    // would stop at the NUL and give the acceptable key "a".
    for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\tb", "a\x7f"}) {
      EXPECT_FALSE(rig.call("SaveApiKey", {bad})) << util::dumpJson(util::Json(bad));
      EXPECT_EQ(ServicesRig::read(path), before);
    }
    // The argument's type is checked too: a number is rejected, not turned into text, and the
    // message counts arguments from 1.
    EXPECT_EQ(rig.call("SaveApiKey", util::Json::array({42})).error().message,
              "SaveApiKey: argument 1: want string, got number");

    ::chmod(path.c_str(), 0);
    // Checks the precondition of the next call: if the file could still be read, a refusal there
    // would have another cause.
    ASSERT_NE(::access(path.c_str(), R_OK), 0) << "the file stays readable";
    EXPECT_FALSE(rig.call("SaveApiKey", {"K-2"}));
    ::chmod(path.c_str(), 0600);
    // The mode is restored before this comparison because read() opens the file with the same
    // user's rights and would give an empty string if it could not.
    EXPECT_EQ(ServicesRig::read(path), before) << "an unreadable file is never replaced";
  });
}

TEST(SaveApiKey, AnyKeyReadsBackExactlyWithEveryOtherSettingKept) {
  const std::string before =
      "cloud:\n  endpoint: https://gw.test/api\n  api_key: old\nllm:\n  model: kordexis-r1\n  api_key: old-llm\n";
  struct Case {
    std::string key, line;  // line: how the key is written
  };
  // Quotes appear where bare YAML could mean something else: " #" starts a comment, a leading
  // quote opens a string, ": " separates a key from a value and null is the null value; a leading
  // dash is quoted as well. Within the double quotes, each double quote and backslash gets a
  // backslash before it, while the single quote stays as it is. The last key needs none of this
  // and is written bare, even with its + / and = characters.
  const std::vector<Case> cases = {
      {"sk-x #frag", "  api_key: \"sk-x #frag\""},
      {"'sk-q", "  api_key: \"'sk-q\""},
      {"sk:\"a'b\" \\c: d", "  api_key: \"sk:\\\"a'b\\\" \\\\c: d\""},
      {"null", "  api_key: \"null\""},
      {"-dash", "  api_key: \"-dash\""},
      {"sk-Plain_1.2+/=", "  api_key: sk-Plain_1.2+/="},
  };
  for (const auto& c : cases) {
    ServicesRig rig(false);
    const std::string path = rig.outer / "config.yaml";
    rig.settings().setConfigPath(path);
    rig.write(path, before);
    ASSERT_TRUE(rig.call("SaveApiKey", {c.key})) << c.key;
    // The whole file is compared, with c.line expected twice, because the cloud and llm sections
    // both held an api_key line.
    EXPECT_EQ(ServicesRig::read(path), "cloud:\n  endpoint: https://gw.test/api\n" + c.line + "\nllm:\n  model: kordexis-r1\n" +
                                           c.line + "\n")
        << c.key;
    // The bytes alone do not prove that the quoting is right, so the file also goes through the
    // real loader, which must return the key without quotes or escapes.
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << c.key << ": " << cfg.error().message;
    EXPECT_EQ(cfg->Cloud.APIKey, c.key);
    EXPECT_EQ(cfg->LLM.APIKey, c.key);
    EXPECT_EQ(cfg->Cloud.Endpoint, "https://gw.test/api") << c.key;
    EXPECT_EQ(cfg->LLM.Model, "kordexis-r1") << c.key;
  }
}

TEST(SaveApiKey, LinesEndedByALoneCarriageReturnKeepTheirBreaks) {
  ServicesRig rig(false);
  const std::string path = rig.outer / "config.yaml";
  rig.settings().setConfigPath(path);
  // The first text has a key line to replace, the second needs one inserted. Both hold no "\n" at
  // all, so an edit that looked for that character alone would see the file as a single line.
  for (const std::string& before : {std::string("cloud:\r  endpoint: https://gw.test/api\r  api_key: old\r"),
                                    std::string("cloud:\r  endpoint: https://gw.test/api\r")}) {
    rig.write(path, before);
    ASSERT_TRUE(rig.call("SaveApiKey", {"sk-x #frag"})) << util::dumpJson(util::Json(before));
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->Cloud.APIKey, "sk-x #frag");
    EXPECT_EQ(cfg->Cloud.Endpoint, "https://gw.test/api");
  }
  // Both rounds write to the same path, so this is the result of the second text: the inserted
  // line ends in "\r" like its neighbours.
  EXPECT_EQ(ServicesRig::read(path), "cloud:\r  api_key: \"sk-x #frag\"\r  endpoint: https://gw.test/api\r");
}

TEST(SaveApiKey, AFileThatWouldNotReadBackIsLeftAsItWas) {
  // A damaged file is read by salvaging its first "api_key:" and "endpoint:" values as written.
  const std::string damaged = "cloud:\n  endpoint: https://gw.test/api\n  api_key: old\n  bad: [\n";
  const std::string notReadBack =
      "API key not saved: config.yaml would not read it back as entered; correct or remove the file and try again";
  const std::string otherChange =
      "API key not saved: it would change other settings in config.yaml; correct or remove the file and try again";
  struct Case {
    std::string before, key, error;  // error: empty when saved
  };
  // The open bracket keeps the damaged file from parsing, so its values are taken as they are
  // written. K-2 is written bare and comes back unchanged. The other two keys need quotes, and
  // would come back with the quotes as part of the key, so the save is refused.
  const std::vector<Case> cases = {
      {damaged, "K-2", ""},
      {damaged, "sk-x #frag", notReadBack},
      {damaged, "'sk-q", notReadBack},
      // The cloud section written inline: the key would go into a second cloud section, which
      // loses the endpoint.
      {"cloud: {endpoint: https://gw.test/api}\n", "K-3", otherChange},
  };
  for (const auto& c : cases) {
    ServicesRig rig(false);
    const std::string path = rig.outer / "config.yaml";
    rig.settings().setConfigPath(path);
    rig.write(path, c.before);
    auto r = rig.call("SaveApiKey", {c.key});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.key << ": " << r.error().message;
      auto cfg = config::Load(path);
      ASSERT_TRUE(cfg);
      EXPECT_EQ(cfg->Cloud.APIKey, c.key);
      // The salvaged endpoint must also survive the save, since a changed setting is a reason for
      // refusal.
      EXPECT_EQ(cfg->Cloud.Endpoint, "https://gw.test/api");
      continue;
    }
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.error) << c.key;
    // A refusal has to leave the file byte for byte as it was, including its damage.
    EXPECT_EQ(ServicesRig::read(path), c.before) << c.key;
  }
}

// The operating system's full name of the current user, read as the test sees it.
std::string gecosName() {
  struct passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_gecos) return "";
  std::string g = pw->pw_gecos;
  // The field is a comma-separated list with the full name first: "Ana,Room 1" gives "Ana".
  // Without a comma, find() returns npos and substr() takes the whole text.
  return g.substr(0, g.find(','));
}

// A profile endpoint that records each request and can hold its answer back until stop(). The
// handler runs on the server's thread, so mu guards the state it shares with the test. Tests set
// status, body and hang before serving. The handler keeps a pointer to this object, so it must be
// declared before the rig and so destroyed after it.
struct ProfileGateway {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int status = 200;
  std::string body;
  bool hang = false;
  std::vector<std::pair<std::string, std::string>> seen;  // path, key

  void install(ServicesRig& rig) {
    rig.site.srv.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mu);
      seen.emplace_back(req.path, req.get_header_value("X-API-Key"));
      // The wait gives up mu, so requests() and stop() can still take it meanwhile. The condition
      // also covers a stop() that came first, in which case there is no wait.
      if (hang) cv.wait(lk, [this] { return release; });
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  ~ProfileGateway() { stop(); }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  void stop() {
    {
      // Setting release under mu means the handler cannot check it, miss the change and then sleep
      // through the notification. It stays true, so later requests are not held.
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(GetUserInfo, TheGatewaysProfileWithTheSavedRoleElseTheSavedProfile) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    UserInfo saved;
    UserInfo want;
  };
  const std::string sys = gecosName();
  // The gateway's answer is used as a whole or not at all. An empty name rejects it, so its "Org"
  // is dropped and "Saved" remains, and the empty saved name is then filled from the system. A 500
  // is rejected even though its body is readable. The role comes from the saved profile in each
  // case.
  const std::vector<Case> cases = {
      {"gateway profile", 200, R"({"name":"Ana","email":"a@x","organization":"Org"})", {"Bia", "Saved", "dev"},
       {"Ana", "Org", "dev"}},
      {"500", 500, R"({"name":"Ana"})", {"Bia", "Saved", "dev"}, {"Bia", "Saved", "dev"}},
      {"bad JSON", 200, "{name", {"Bia", "Saved", ""}, {"Bia", "Saved", ""}},
      {"empty name", 200, R"({"name":"","organization":"Org"})", {"", "Saved", "dev"}, {sys, "Saved", "dev"}},
  };
  for (const auto& c : cases) {
    ProfileGateway gw;  // outlives the server that calls it
    ServicesRig rig;
    gw.status = c.status;
    gw.body = c.body;
    gw.install(rig);
    rig.serve();
    ASSERT_TRUE(rig.store->SaveUserInfo(c.saved));
    auto got = rig.call("GetUserInfo").value();
    EXPECT_EQ(got, (util::Json{{"name", c.want.Name}, {"organization", c.want.Organization}, {"role", c.want.Role}}))
        << c.name;
    auto seen = gw.requests();
    // Exactly one request, also when the answer is unusable: a failure leads to the saved profile,
    // not to another try.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"/v1/me", "K"})) << c.name;
    EXPECT_EQ(rig.store->LoadUserInfo()->Name, c.saved.Name) << c.name << ": the gateway's values are not saved";
  }
}

TEST(GetUserInfo, AGatewayThatNeverAnswersFallsBackToTheSavedProfile) {
  ProfileGateway gw;
  ServicesRig rig;
  gw.hang = true;
  gw.install(rig);
  rig.serve();
  ASSERT_TRUE(rig.store->SaveUserInfo({"Bia", "Saved", "dev"}));
  auto got = rig.settings().GetUserInfo();
  // The held handler has to be released by hand here: the rig is destroyed before gw, so gw's
  // destructor would release it too late.
  gw.stop();
  EXPECT_EQ(got.Name, "Bia");
  EXPECT_EQ(got.Organization, "Saved");
}

TEST(GetUserInfo, WithoutCloudSettingsTheSystemsFullNameFillsAnEmptyName) {
  ServicesRig rig;
  // serve() is not called, so no gateway is set up, and with nothing saved the organization and
  // role are empty.
  EXPECT_EQ(rig.call("GetUserInfo").value(), (util::Json{{"name", gecosName()}, {"organization", ""}, {"role", ""}}));
  ASSERT_TRUE(rig.store->SaveUserInfo({"Bia", "", ""}));
  EXPECT_EQ(rig.settings().GetUserInfo().Name, "Bia");
}

TEST(SaveUserInfo, TheDevRoleUnlocksThePhaseCommands) {
  ServicesRig rig(true, true);
  rig.start();
  ASSERT_TRUE(rig.call("SaveUserInfo", {"Ana", "Org", "dev"}));
  EXPECT_EQ(rig.call("IsDevMode").value(), true);
  ASSERT_TRUE(rig.chat().SendMessage("/plan"));
  // The reply arrives as events, so the log is read only after the stream has ended.
  ASSERT_TRUE(rig.log->waitFor("stream_end"));
  auto tokens = rig.log->named("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].second, "Plan mode activated.");
  EXPECT_EQ(rig.records("set_phase").size(), 1u);
  EXPECT_EQ(util::readFile(rig.store->Dir() + "/user-info.json").value(),
            "{\n  \"name\": \"Ana\",\n  \"organization\": \"Org\",\n  \"role\": \"dev\"\n}");

  // The role is compared with its case: "Dev" is saved without complaint but does not count as
  // "dev".
  ASSERT_TRUE(rig.call("SaveUserInfo", {"Ana", "Org", "Dev"}));
  EXPECT_EQ(rig.call("IsDevMode").value(), false);
  EXPECT_EQ(rig.call("SaveUserInfo", {"Ana", "Org"}).error().message, "SaveUserInfo: want 3 arguments, got 2");
}

TEST(Models, TheListAndTheChoiceReachTheEngineButOnlyKnownKeysSurviveAStart) {
  ServicesRig rig(true, true);
  EXPECT_EQ(rig.call("GetAvailableModels").value(),
            util::parseJson(R"([{"key":"kordexis","display_name":"[K]ordexis","provider":"kordexis"},
              {"key":"kordexis-r1","display_name":"[K]ordexis R1","provider":"kordexis"},
              {"key":"kordexis-code","display_name":"[K]ordexis Code","provider":"kordexis"}])")
                .value());
  // A key outside the list is accepted, sent to the engine and saved; it is the next start that
  // drops it.
  ASSERT_TRUE(rig.call("SetCurrentModel", {"bogus"}));
  EXPECT_EQ(rig.records("set_model").back()["model"], "bogus");
  EXPECT_EQ(rig.call("GetCurrentModel").value(), "bogus");
  EXPECT_EQ(rig.store->LoadUIState()->SelectedModel, "bogus");
  // Building the App again over the same store acts as a restart: the saved "bogus" is read, found
  // unknown and replaced by "kordexis".
  rig.makeApp();
  rig.start();
  EXPECT_EQ(rig.records("set_model").back()["model"], "kordexis");

  // Without an engine there is no current model to report, yet a choice is still saved.
  ServicesRig bare(true, false);
  EXPECT_EQ(bare.call("GetCurrentModel").value(), "");
  ASSERT_TRUE(bare.call("SetCurrentModel", {"kordexis-r1"}));
  EXPECT_EQ(bare.store->LoadUIState()->SelectedModel, "kordexis-r1");
}

TEST(Settings, HiddenFilesSwitchKeepsTheOtherFields) {
  ServicesRig rig;
  EXPECT_EQ(rig.call("GetShowHiddenFiles").value(), false);
  // The other fields get values that differ from the defaults, so a switch that saved a fresh
  // state instead of changing the stored one would show.
  ASSERT_TRUE(rig.store->SaveUIState(UIState{"p1", "kordexis-code", false, "pt"}));
  ASSERT_TRUE(rig.call("SetShowHiddenFiles", {true}));
  EXPECT_EQ(rig.call("GetShowHiddenFiles").value(), true);
  auto s = rig.store->LoadUIState().value();
  EXPECT_EQ(s.ActiveProjectID, "p1");
  EXPECT_EQ(s.SelectedModel, "kordexis-code");
  EXPECT_EQ(s.Language, "pt");
  EXPECT_EQ(rig.call("SetShowHiddenFiles", {"yes"}).error().message,
            "SetShowHiddenFiles: argument 1: want boolean, got string");
}

TEST(Settings, DisabledPluginsAndSkillsRoundTrip) {
  ServicesRig rig;
  EXPECT_EQ(rig.call("GetDisabledPlugins").value(), util::Json::array());
  EXPECT_EQ(rig.call("IsPluginEnabled", {"advanced-preview"}).value(), true);
  // The outer array is the argument list and the inner one its single argument. Both are spelled
  // out because nested braces around a pair of strings would make an object with one key.
  ASSERT_TRUE(rig.call("SetDisabledPlugins", util::Json::array({util::Json::array({"advanced-preview", "x"})})));
  EXPECT_EQ(rig.call("GetDisabledPlugins").value(), util::Json::array({"advanced-preview", "x"}));
  EXPECT_EQ(rig.call("IsPluginEnabled", {"advanced-preview"}).value(), false);
  EXPECT_EQ(rig.call("IsPluginEnabled", {"other"}).value(), true);

  ASSERT_TRUE(rig.call("SetDisabledSkills", util::Json::array({util::Json::array({"strategy"})})));
  EXPECT_EQ(rig.call("GetDisabledSkills").value(), util::Json::array({"strategy"}));
  EXPECT_EQ(rig.call("SetDisabledSkills", util::Json::array({util::Json::array({1})})).error().message,
            "SetDisabledSkills: argument 1: item 0: want string, got number");

  // A list that cannot be read gives none.
  std::filesystem::remove(rig.store->Dir() + "/disabled-plugins.json");
  // A folder in the file's place cannot be read as a file even by the superuser, whom a mode of 0
  // would not stop.
  std::filesystem::create_directory(rig.store->Dir() + "/disabled-plugins.json");
  // An unreadable list comes back as null, whereas one that was never saved comes back as an empty
  // array. Either way plugins count as enabled.
  EXPECT_EQ(rig.call("GetDisabledPlugins").value(), nullptr);
  EXPECT_EQ(rig.call("IsPluginEnabled", {"advanced-preview"}).value(), true);
}

TEST(Settings, CloudConfigIsBound) {
  ServicesRig rig;
  // The former gateway address is given on purpose: what is read back is the default address, with
  // the key unchanged.
  ASSERT_TRUE(rig.call("SetCloudConfig", {config::FormerGatewayBase(), "k-2"}));
  EXPECT_EQ(rig.settings().cloudEndpointValue(), config::DefaultGatewayBase());
  EXPECT_EQ(rig.settings().cloudAPIKeyValue(), "k-2");
}

}  // namespace
}  // namespace solvaren::desktop
