/*
 * Tests how config.yaml is read, completed from defaults, salvaged when malformed, and written
 * back. Most tests put a text into the scratch home, call Load or Parse, and compare fields, error
 * messages and captured log lines. Keys taken from the environment are also checked from outside,
 * through child processes and the redaction of text. Environment variables, known secrets and
 * versions belong to the whole process, so tests use distinct names and values, and two of them
 * move their work into a separate process.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/site.h"
#include "util/context.h"
#include "util/process.h"
#include "config/version.h"
#include "support/fifo_rescue.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/secret_text.h"

namespace solvaren::config {
namespace {

// A fresh home folder for each test, so the per-user folder is the test's own.
class ConfigTest : public ::testing::Test {
 protected:
  std::string dir() const { return home + "/.solvaren"; }
  std::string file() const { return dir() + "/config.yaml"; }
  // A failed ASSERT here leaves only this helper; the calling test records the failure and goes
  // on.
  void write(const std::string& text) {
    ASSERT_TRUE(util::mkdirAll(dir()).has_value());
    ASSERT_TRUE(util::atomicWrite(file(), text).has_value());
  }

  testing::ScratchHome scratch;
  // Initialised from scratch, so it must stay declared after it.
  const std::string home = scratch.dir.path;
};

// Gives the permission bits without the file type, so a regular 0600 file gives 0600 and not
// 0100600. It follows symbolic links, and a file that cannot be examined gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, DefaultsMatchTheTable) {
  Config c = DefaultConfig();
  // Compared with the function and not with a literal, because the address derives from the site
  // set at build time.
  EXPECT_EQ(c.Cloud.Endpoint, DefaultGatewayBase());
  EXPECT_EQ(c.Cloud.APIKey, "");
  EXPECT_EQ(c.LLM.Provider, "cloud");
  EXPECT_EQ(c.LLM.Model, "kordexis-code");
  EXPECT_EQ(c.LLM.MaxTokens, 16384);
  EXPECT_DOUBLE_EQ(c.LLM.Temperature, 0.7);
  // The cloud copies under llm are empty in the plain defaults; loading fills them, and only when
  // there is a key.
  EXPECT_EQ(c.LLM.CloudEndpoint, "");
  EXPECT_EQ(c.LLM.CloudAPIKey, "");
  EXPECT_TRUE(c.Rationalizer.LearningEnabled);
  EXPECT_EQ(c.Rationalizer.DefaultLevel, "default");
  EXPECT_TRUE(c.Rationalizer.AutoDetectLevel);
  EXPECT_EQ(c.Orchestrator.Mode, "single");
  EXPECT_EQ(c.Orchestrator.MaxWorkers, 5);
  EXPECT_EQ(c.Orchestrator.MaxTokensPerMin, 256000);
  EXPECT_EQ(c.Memory.StoragePath, home + "/.solvaren/memory");
  EXPECT_EQ(c.Memory.MaxContextHot, 8000);
  EXPECT_EQ(c.Memory.MaxContextWarm, 32000);
  EXPECT_FALSE(c.Memory.EnableEmbeddings);
}

TEST_F(ConfigTest, MissingFileYieldsDefaults) {
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  // Comparing the JSON texts covers every field toJson writes in one step.
  EXPECT_EQ(util::dumpJson(toJson(*c)), util::dumpJson(toJson(DefaultConfig())));
}

// Each case brings its own check, since the cases look at different fields.
struct LoadCase {
  const char* name;
  std::string yaml;
  std::function<void(const Config&)> check;
};

TEST_F(ConfigTest, LoadsOverDefaultsWithFallbacks) {
  // Set before the loop for the two cases that name it; the case with a written key must ignore
  // it.
  setenv("CFGTEST_KEY_VAR", "KENV", 1);
  const std::string base = DefaultGatewayBase();
  const std::vector<LoadCase> cases = {
      {"cloud key only", "cloud:\n  api_key: K\n",
       [&](const Config& c) {
         // A key under cloud also fills llm.cloud_api_key, and the cloud endpoint is copied along
         // with it.
         EXPECT_EQ(c.Cloud.APIKey, "K");
         EXPECT_EQ(c.LLM.CloudAPIKey, "K");
         EXPECT_EQ(c.LLM.CloudEndpoint, base);
         EXPECT_EQ(c.Cloud.Endpoint, base);
         EXPECT_EQ(c.LLM.Provider, "cloud");
         EXPECT_EQ(c.LLM.Model, "kordexis-code");
         EXPECT_EQ(c.LLM.MaxTokens, 16384);
       }},
      {"empty file", "", [](const Config& c) { EXPECT_EQ(c.Cloud.APIKey, ""); }},
      {"minimal file", MinimalConfigText(),
       [&](const Config& c) {
         EXPECT_EQ(c.Cloud.APIKey, "");
         EXPECT_EQ(c.Cloud.Endpoint, base);
         EXPECT_EQ(c.LLM.CloudEndpoint, "");  // no key: nothing is copied
       }},
      {"llm cloud key", "llm:\n  cloud_api_key: K2\n",
       [](const Config& c) {
         // The fallback also runs the other way: a key found only under llm becomes the cloud key.
         EXPECT_EQ(c.Cloud.APIKey, "K2");
         EXPECT_EQ(c.LLM.CloudAPIKey, "K2");
       }},
      {"llm key", "llm:\n  api_key: K3\n", [](const Config& c) { EXPECT_EQ(c.Cloud.APIKey, "K3"); }},
      {"key from the environment", "llm:\n  api_key_env: CFGTEST_KEY_VAR\n",
       [](const Config& c) {
         // The variable's value lands in llm.api_key first and reaches cloud.api_key by the same
         // fallback as a written key.
         EXPECT_EQ(c.LLM.APIKey, "KENV");
         EXPECT_EQ(c.Cloud.APIKey, "KENV");
       }},
      {"written key wins over the environment", "llm:\n  api_key: OWN\n  api_key_env: CFGTEST_KEY_VAR\n",
       [](const Config& c) { EXPECT_EQ(c.LLM.APIKey, "OWN"); }},
      {"unset variable", "llm:\n  api_key_env: CFGTEST_NO_SUCH_VAR\n",
       [](const Config& c) { EXPECT_EQ(c.Cloud.APIKey, ""); }},
      {"cloud key wins over llm keys", "cloud:\n  api_key: C\nllm:\n  cloud_api_key: L\n  api_key: A\n",
       [](const Config& c) {
         EXPECT_EQ(c.Cloud.APIKey, "C");
         // The L written in the file is overwritten, so both cloud fields agree on C.
         EXPECT_EQ(c.LLM.CloudAPIKey, "C");
       }},
      {"explicit empty endpoint falls back to llm.cloud_endpoint",
       "cloud:\n  endpoint: \"\"\n  api_key: K\nllm:\n  cloud_endpoint: http://localhost:8080/api\n",
       [](const Config& c) {
         // An endpoint written as empty replaces the default, which leaves room for the llm value
         // to be copied up.
         EXPECT_EQ(c.Cloud.Endpoint, "http://localhost:8080/api");
         EXPECT_EQ(c.LLM.CloudEndpoint, "http://localhost:8080/api");
       }},
      {"explicit empty endpoint stays empty", "cloud:\n  endpoint: ''\n  api_key: K\n",
       [](const Config& c) {
         // With no llm value either, the built-in address does not come back: a written empty
         // value counts as a choice, unlike an absent key.
         EXPECT_EQ(c.Cloud.Endpoint, "");
         EXPECT_EQ(c.LLM.CloudEndpoint, "");
       }},
      {"byte-order mark", "\xEF\xBB\xBF" "cloud:\n  api_key: BOM\n",
       [](const Config& c) { EXPECT_EQ(c.Cloud.APIKey, "BOM"); }},
      {"typed fields and unknown keys",
       "extra: 1\nllm:\n  model: kordexis\n  max_tokens: 4096\n  temperature: 1\n  unknown: [1, 2]\n"
       "rationalizer:\n  learning_enabled: false\n  default_level: routine\norchestrator:\n  max_workers: 0x10\n"
       "memory:\n  storage_path: ~/mem\n  max_context_hot: 1_000\n  enable_embeddings: yes\n",
       [](const Config& c) {
         EXPECT_EQ(c.LLM.Model, "kordexis");
         EXPECT_EQ(c.LLM.MaxTokens, 4096);
         EXPECT_DOUBLE_EQ(c.LLM.Temperature, 1.0);
         EXPECT_FALSE(c.Rationalizer.LearningEnabled);
         EXPECT_EQ(c.Rationalizer.DefaultLevel, "routine");
         // Absent from a section that is present, so it keeps its default while its neighbours
         // change.
         EXPECT_TRUE(c.Rationalizer.AutoDetectLevel);
         // Integers may be hexadecimal or hold underscores: 0x10 is 16, and 1_000 below is 1000.
         EXPECT_EQ(c.Orchestrator.MaxWorkers, 16);
         EXPECT_EQ(c.Orchestrator.MaxTokensPerMin, 256000);
         // Loading keeps the tilde as written and does not expand it.
         EXPECT_EQ(c.Memory.StoragePath, "~/mem");
         EXPECT_EQ(c.Memory.MaxContextHot, 1000);
         // A plain yes is read as a boolean, while a quoted "true" is refused in
         // WrongKindOfValueIsADecodingFailure.
         EXPECT_TRUE(c.Memory.EnableEmbeddings);
       }},
      {"scalars into text keep their written form", "cloud:\n  api_key: 00123\n",
       [](const Config& c) { EXPECT_EQ(c.Cloud.APIKey, "00123"); }},
      {"null section keeps defaults", "cloud:\nllm: ~\n",
       [&](const Config& c) {
         EXPECT_EQ(c.Cloud.Endpoint, base);
         EXPECT_EQ(c.LLM.Model, "kordexis-code");
       }},
  };
  // The cases share one home and overwrite the same file, so a value left over from the case
  // before would show up as a failure here.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.yaml);
    auto c = Load();
    ASSERT_TRUE(c.has_value()) << c.error().message;
    tc.check(*c);
  }
  unsetenv("CFGTEST_KEY_VAR");
}

// The variable that supplied the key is not handed to the programs the tools start: a shell
// command such as "env" would otherwise print the key into the conversation.
// The variable the file names as the key's source is the program's whether or not the file also
// writes a key of its own (which then wins): the programs it starts never get it, and no tool
// result carries its value. Before, a file with both handed the variable to every child.
TEST_F(ConfigTest, AKeyFromTheEnvironmentIsNotHandedToChildren) {
  ::setenv("CFGTEST_CONTROL", "visible", 1);
  // value is what the variable holds and key is what parsing must yield; they differ when the file
  // writes a key of its own.
  struct Case {
    std::string variable, value, yaml, key;
  };
  const std::vector<Case> cases{
      {"CFGTEST_CHILD_KEY", "KCHILD-SECRET", "llm:\n  api_key_env: CFGTEST_CHILD_KEY\n", "KCHILD-SECRET"},
      {"CFGTEST_UNUSED_KEY", "KUNUSED-SECRET", "llm:\n  api_key: OWN-KEY-0001\n  api_key_env: CFGTEST_UNUSED_KEY\n",
       "OWN-KEY-0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ::setenv(c.variable.c_str(), c.value.c_str(), 1);
    // Parsing is what withdraws the variable, so it must come before the child starts.
    auto parsed = Parse(c.yaml);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->Cloud.APIKey, c.key);
    util::ProcessOptions o;
    // No environment is set in the options, so env prints what a child gets by default.
    o.argv = {"env"};
    auto run = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(run) << run.error().message;
    // The control variable shows that the child does inherit the rest; without it an empty
    // environment would pass the next two checks.
    EXPECT_NE(run->out.find("CFGTEST_CONTROL=visible"), std::string::npos);
    EXPECT_EQ(run->out.find(c.variable), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find(c.value), std::string::npos);
    // Uses the variable's value and not the key in use, so the second case shows that an unused
    // value is hidden as well.
    std::string printed = "out: " + c.value + ".";
    EXPECT_TRUE(util::redactSecrets(printed));
    EXPECT_EQ(printed, "out: [redacted: Solvaren key].");
    // The program's own later reads find the key it kept.
    auto again = Parse(c.yaml);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Cloud.APIKey, c.key);
  }
}

// Whichever way the gateway key came, no tool result carries it: the key config.yaml holds under
// any of its names, the one a malformed file gives up, and the one from the variable.
TEST_F(ConfigTest, EveryKeyTheConfigurationGivesIsASecretText) {
  ::setenv("CFGTEST_SECRET_VAR", "sk-from-variable-0001", 1);
  // Each key is different because a secret stays known for the rest of the process; a repeated one
  // would fail the check made before parsing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"cloud:\n  api_key: sk-cloud-key-0002\n", "sk-cloud-key-0002"},
      {"llm:\n  cloud_api_key: sk-llm-cloud-0003\n", "sk-llm-cloud-0003"},
      {"llm:\n  api_key: sk-llm-key-0004\n", "sk-llm-key-0004"},
      {"cloud: [\napi_key: sk-salvaged-0005\n", "sk-salvaged-0005"},
      {"llm:\n  api_key_env: CFGTEST_SECRET_VAR\n", "sk-from-variable-0001"},
  };
  for (const auto& [yaml, key] : cases) {
    SCOPED_TRACE(yaml);
    std::string before = "out: " + key + ".";
    EXPECT_FALSE(util::redactSecrets(before));  // not known before the file is read
    // The text with the unclosed bracket parses too, since its key is salvaged.
    ASSERT_TRUE(Parse(yaml));
    std::string text = "out: " + key + ".";
    EXPECT_TRUE(util::redactSecrets(text));
    EXPECT_EQ(text, "out: [redacted: Solvaren key].");
  }
}

// What a process shows of its environment from outside: /proc/<pid>/environ and `ps e` read the
// block the process started with, which removing the variable does not change.
std::string environmentShown(pid_t pid) {
  // The entries are separated by zero bytes, so the whole stream is read into a string that keeps
  // them. If the file cannot be opened the result is empty, which the check for the control
  // variable would catch.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs only as the child of the test below: the variable CFGTEST_TRACE_NAME names holds the key
// in the environment this process started with (twice), beside CFGTEST_CONTROL.
TEST(KeyVariableChild, ReadsTheKeyAndLeavesNoTrace) {
  // In a normal run of the suite the variable is absent and the test skips itself.
  const char* named = std::getenv("CFGTEST_TRACE_NAME");
  if (named == nullptr) GTEST_SKIP() << "runs only as the child of ConfigTest.AKeyFromTheEnvironmentLeavesNoTrace";
  const std::string name = named;
  // Copied into a string before Parse, which wipes the bytes getenv points to.
  const std::string key = std::getenv(name.c_str());
  const std::string yaml = "llm:\n  api_key_env: " + name + "\n";
  auto c = Parse(yaml);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Cloud.APIKey, key);

  const pid_t self = ::getpid();
  const std::string shown = environmentShown(self);
  EXPECT_NE(shown.find("CFGTEST_CONTROL=visible-control"), std::string::npos);  // the rest stays
  // Searches for the name with its equals sign, because the name alone still stands in the block
  // as the value of CFGTEST_TRACE_NAME.
  EXPECT_EQ(shown.find(name + "="), std::string::npos);
  // Both values begin with this text, so one search covers both entries.
  EXPECT_EQ(shown.find("sk-trace"), std::string::npos);
  // What the commands of a tool would run show, from a child of this process.
  const std::string pid = std::to_string(self);
  // The trailing "true" gives the grep command a zero exit status even when it finds nothing,
  // which is the wanted result.
  for (const std::string& command :
       {"ps eww -p " + pid, "grep -rao --include='*n' '" + name + "=[A-Za-z0-9-]*' /proc/" + pid + "/; true",
        "python3 -c \"import sys; print(open('/proc/%s/en' % sys.argv[1] + 'viron').read())\" " + pid}) {
    SCOPED_TRACE(command);
    util::ProcessOptions o;
    o.argv = {"bash", "-c", command};
    o.timeout = std::chrono::seconds(60);
    auto run = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->out.find("sk-trace"), std::string::npos) << run->out;
    // grep prints only matches for the key's own name, so the control variable cannot appear in
    // its output.
    if (!command.starts_with("grep")) {
      EXPECT_NE(run->out.find("CFGTEST_CONTROL=visible-control"), std::string::npos) << run->out;
    }
  }
  // The program's own later reads find the key it kept.
  auto again = Parse(yaml);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Cloud.APIKey, key);
}

// Once the key is read from the variable llm.api_key_env names, the variable's bytes are gone
// from the process as the kernel shows it: `ps eww -p $PPID`, a grep over /proc/$PPID/ and an
// interpreter building the path at run time, run by a child of the process, find no key (each
// entry of the name, the block holding it twice here), while the other variables stay.
TEST_F(ConfigTest, AKeyFromTheEnvironmentLeavesNoTrace) {
  util::ProcessOptions o;
  // Starts this same test binary again with a filter for one test. A new process is needed because
  // the block shown under /proc is laid out when a program starts, and variables set later do not
  // appear in it.
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=KeyVariableChild.ReadsTheKeyAndLeavesNoTrace"};
  o.env = util::inheritedEnvironment();
  // The key's name is given twice with different values, which setenv could not do, so wiping only
  // one entry would leave the other visible.
  o.env->insert(o.env->end(), {"CFGTEST_TRACE_KEY=sk-trace-first-0123456789", "CFGTEST_TRACE_NAME=CFGTEST_TRACE_KEY",
                               "CFGTEST_CONTROL=visible-control", "CFGTEST_TRACE_KEY=sk-trace-second-9876543210"});
  // Longer than the child's own limits together: three commands of 60 seconds each make 180.
  o.timeout = std::chrono::seconds(300);
  auto run = util::runProcess(util::Context::background(), o);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // A skipped test or a filter that matches nothing also exits with 0, so the printed count is
  // what proves the child's test ran.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

TEST_F(ConfigTest, ExplicitPathIsRead) {
  // Lies outside the per-user folder, and no default file exists here, so the model can only come
  // from the given path.
  std::string other = home + "/other.yaml";
  ASSERT_TRUE(util::atomicWrite(other, "llm:\n  model: kordexis-r1\n").has_value());
  auto c = Load(other);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->LLM.Model, "kordexis-r1");
}

TEST_F(ConfigTest, MalformedWithoutKeyFailsNamingOnlyPositionAndReason) {
  // The bracket never closes, and there is no api_key to salvage, so loading has to fail.
  write("cloud:\n  endpoint: [unclosed SECRETVALUE\n  token: x\n");
  // Must exist before Load, whose log lines it collects.
  util::LogCapture logs;
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message.starts_with("parsing config: yaml: line ")) << c.error().message;
  // Neither the error nor the log may quote the file, since the text near a mistake can be a key.
  EXPECT_EQ(c.error().message.find("SECRETVALUE"), std::string::npos);
  EXPECT_TRUE(logs.contains("[config] YAML parse error: yaml: line "));
  EXPECT_TRUE(logs.contains(" — attempting key recovery"));
  EXPECT_FALSE(logs.contains("SECRETVALUE"));
  // Recovery was attempted, as logged, but found nothing.
  EXPECT_FALSE(logs.contains("recovered"));
}

TEST_F(ConfigTest, WrongKindOfValueIsADecodingFailure) {
  // A value of the wrong kind fails decoding like bad syntax; its text is never repeated.
  write("llm:\n  max_tokens: SECRETVALUE\n");
  util::LogCapture logs;
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  // The column is where the value starts: two blanks, the ten letters of max_tokens, a colon and a
  // blank make 14, so the value is at 15.
  EXPECT_EQ(c.error().message, "parsing config: yaml: line 2, column 15: cannot decode llm.max_tokens into an integer");
  EXPECT_FALSE(logs.contains("SECRETVALUE"));

  // A list where a section's mapping belongs.
  write("cloud: [a, b]\n");
  EXPECT_FALSE(Load().has_value());
  // The top level must be a mapping, so a lone scalar is refused.
  write("just text\n");
  EXPECT_FALSE(Load().has_value());
  // Quotes make the value a string, and strings are not turned into booleans.
  write("rationalizer:\n  learning_enabled: \"true\"\n");
  EXPECT_FALSE(Load().has_value());
}

// key and endpoint are what loading must yield from the broken text.
struct SalvageCase {
  const char* name;
  std::string text;
  std::string key;
  std::string endpoint;
};

TEST_F(ConfigTest, MalformedWithKeyIsSalvaged) {
  // Salvage works on the raw text. It skips blanks and line breaks after the colon and stops at
  // the next blank, so "NEXTLINE rest" gives NEXTLINE. Quotes are not removed, and the api_key
  // inside cloud_api_key is found too.
  const std::vector<SalvageCase> cases = {
      {"key and endpoint", "cloud:\n  endpoint: https://gw.example/api\n  api_key: SK-1\n  bad: [\n",
       "SK-1", "https://gw.example/api"},
      {"key on the next line", "cloud: [\n  api_key:   \n\n   NEXTLINE rest\n", "NEXTLINE",
       DefaultGatewayBase()},
      {"quotes kept", "cloud:\n  api_key: \"Q\"\n  :\n- x\n", "\"Q\"", DefaultGatewayBase()},
      {"inside a longer key", "llm:\n  cloud_api_key: LONGER\n  - oops\n", "LONGER", DefaultGatewayBase()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.text);
    util::LogCapture logs;
    auto c = Load();
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->Cloud.APIKey, tc.key);
    // The one salvaged key is put into all three key fields.
    EXPECT_EQ(c->LLM.APIKey, tc.key);
    EXPECT_EQ(c->LLM.CloudAPIKey, tc.key);
    // Without an endpoint in the text the built-in address is used.
    EXPECT_EQ(c->Cloud.Endpoint, tc.endpoint);
    EXPECT_EQ(c->LLM.Provider, "cloud");
    EXPECT_EQ(c->LLM.Model, "kordexis-code");  // everything else is ignored
    EXPECT_TRUE(logs.contains("[config] YAML parse error: "));
    EXPECT_TRUE(logs.contains("[config] recovered api_key from malformed config"));
    EXPECT_FALSE(logs.contains(tc.key));
  }
}

TEST_F(ConfigTest, AKeyNamedTwiceIsADecodingFailureAndTheFirstKeyIsSalvaged) {
  write("cloud:\n  endpoint: https://gw.example/api\n  api_key: FIRST\n  api_key: SECOND\nllm:\n  model: kordexis-r1\n");
  util::LogCapture logs;
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Cloud.APIKey, "FIRST");
  EXPECT_EQ(c->LLM.APIKey, "FIRST");
  EXPECT_EQ(c->Cloud.Endpoint, "https://gw.example/api");
  EXPECT_EQ(c->LLM.Model, "kordexis-code");  // salvaged: the rest is ignored
  // Points at the second api_key: the fourth line, after an indent of two blanks.
  EXPECT_TRUE(logs.contains("[config] YAML parse error: yaml: line 4, column 3: "));
  EXPECT_TRUE(logs.contains("[config] recovered api_key from malformed config"));

  // Without a key to salvage it is the decoding error, naming no key.
  write("llm:\n  model: a\n  model: b\n");
  auto dup = Load();
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "parsing config: yaml: line 3, column 3: mapping key already defined at line 2");
}

TEST_F(ConfigTest, EveryYamlLineBreakEndsALine) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The three texts hold the same settings. The first has no line feed at all, so a reader that
  // knew only line feeds would see a single line.
  const std::vector<Case> cases = {
      {"lone CR", "cloud:\r  endpoint: https://gw.example/api\r  api_key: BREAKS\rllm:\r  model: kordexis-r1\r"},
      {"CR LF", "cloud:\r\n  endpoint: https://gw.example/api\r\n  api_key: BREAKS\r\nllm:\r\n  model: kordexis-r1\r\n"},
      {"mixed", "cloud:\n  endpoint: https://gw.example/api\r  api_key: BREAKS\r\nllm:\r  model: kordexis-r1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(tc.text);
    util::LogCapture logs;
    auto c = Load();
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->Cloud.APIKey, "BREAKS");
    EXPECT_EQ(c->Cloud.Endpoint, "https://gw.example/api");
    EXPECT_EQ(c->LLM.Model, "kordexis-r1");  // decoded, not salvaged
    // Salvage could have produced the same key and endpoint, so the absent log line matters as
    // much as the values.
    EXPECT_FALSE(logs.contains("[config] YAML parse error"));
  }
}

TEST_F(ConfigTest, KeyFollowedOnlyByBlanksIsNoKey) {
  // Unlike the salvage case whose key stands on a later line, nothing follows the blanks here, so
  // there is no key to recover.
  write("cloud: [\n  api_key:   \n");
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().message.starts_with("parsing config: "));
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorNotTheDefaults) {
  ASSERT_TRUE(util::mkdirAll(file()).has_value());  // a folder where the file should be
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  // The failure comes from reading and not from decoding, so it lacks the decoding prefix.
  EXPECT_FALSE(c.error().message.starts_with("parsing config"));
}

TEST_F(ConfigTest, InvalidUtf8ValuesLoadAndPrint) {
  // The first two bytes can never occur in UTF-8, and the last is a lead byte with nothing after
  // it.
  write("cloud:\n  api_key: \"K\xff\xfe\"\nllm:\n  model: m\xc3\n");
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  std::string json = util::dumpJsonIndented(toJson(*c));
  // Each invalid byte prints as one replacement character, U+FFFD, so two bad bytes give two of
  // them.
  EXPECT_NE(json.find("\"api_key\": \"K\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << json;
}

TEST_F(ConfigTest, EnsureDefaultsWritesTheMinimalFileOnce) {
  EXPECT_TRUE(EnsureDefaults());
  auto text = util::readFile(file());
  ASSERT_TRUE(text.has_value());
  // The key is present but empty, ready for the user to fill in.
  EXPECT_EQ(*text, "cloud:\n  endpoint: " + DefaultGatewayBase() + "\n  api_key: \n");
  // The file is to hold a key, so only its owner may read it, while the folder stays open to
  // listing.
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(dir()), 0755u);

  const std::string mine = "# hand-written\nllm: {model: x}\n";
  // An existing file keeps both its text and its mode, even one that differs from 0600.
  ASSERT_TRUE(util::atomicWrite(file(), mine, 0640).has_value());
  EXPECT_TRUE(EnsureDefaults());
  EXPECT_EQ(*util::readFile(file()), mine);
  EXPECT_EQ(modeOf(file()), 0640u);
}

TEST_F(ConfigTest, SaveConfigTextReplacesTheFileWithMode0600) {
  write("old\n");
  // Widens the mode first, so the 0600 below must come from SaveConfigText and not from the old
  // file.
  ASSERT_TRUE(util::atomicWrite(file(), "old\n", 0644).has_value());
  ASSERT_TRUE(SaveConfigText("cloud:\n  api_key: NEW\n").has_value());
  EXPECT_EQ(*util::readFile(file()), "cloud:\n  api_key: NEW\n");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(Load()->Cloud.APIKey, "NEW");
}

// A user who keeps config.yaml in a dotfiles repository links it into ~/.solvaren.
TEST_F(ConfigTest, ALinkedConfigurationIsReadAndWrittenThroughItsLink) {
  scratch.dir.write("dotfiles/solvaren.yaml", "cloud:\n  api_key: LINKED\n");
  ASSERT_TRUE(util::mkdirAll(dir()).has_value());
  std::filesystem::create_symlink(home + "/dotfiles/solvaren.yaml", file());
  EXPECT_TRUE(EnsureDefaults());
  // The link counts as an existing file, so no defaults are written over it.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Cloud.APIKey, "LINKED");
  ASSERT_TRUE(SaveConfigText("cloud:\n  api_key: SAVED\n").has_value());
  // Renaming a new file over the link would leave a regular file here and the old text in the
  // repository; the write has to go to the target.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(scratch.dir.read("dotfiles/solvaren.yaml"), "cloud:\n  api_key: SAVED\n");
  EXPECT_EQ(modeOf(home + "/dotfiles/solvaren.yaml"), 0600u);
  EXPECT_EQ(Load()->Cloud.APIKey, "SAVED");
}

TEST_F(ConfigTest, ADanglingLinkIsReportedAndNeverReplaced) {
  ASSERT_TRUE(util::mkdirAll(dir()).has_value());
  // Even the folder of the target is missing, as with a disk that is not mounted.
  const std::string target = home + "/dotfiles/unmounted.yaml";
  std::filesystem::create_symlink(target, file());
  // Reports success although nothing is written; the broken link surfaces later, in Load.
  EXPECT_TRUE(EnsureDefaults());
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  // Creating the target through the link would hide the user's real file behind a default one.
  EXPECT_FALSE(std::filesystem::exists(target));
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  // Names the link and its target, so the user can see which of them is missing.
  EXPECT_EQ(c.error().message, file() + ": symbolic link to missing " + target);
  EXPECT_FALSE(SaveConfigText("cloud:\n  api_key: K\n").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ConfigTest, AFifoIsRefusedWithoutBlockingTheStart) {
  ASSERT_TRUE(util::mkdirAll(dir()).has_value());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. The helper has to exist before the
  // first call that might open it, so that a blocked call shows up as a failure and does not hang
  // the suite.
  testing::FifoRescue rescue(file());
  EXPECT_TRUE(EnsureDefaults());
  auto c = Load();
  EXPECT_FALSE(rescue.rescued()) << "Load blocked on the FIFO";
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "read " + file() + ": not a regular file");
  // It is refused but left in place, not replaced by a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(file()));
}

// A write that a crash interrupted leaves a full copy of the file, key included, beside it.
TEST_F(ConfigTest, CopiesLeftByAnInterruptedWriteGoAtStart) {
  write("cloud:\n  api_key: KEEP\n");
  // The leftover's name is a dot, the file's name and ".tmp-" with a suffix, which tells copies of
  // config.yaml from those of language.json.
  scratch.dir.write(".solvaren/.config.yaml.tmp-k3y1n7h3cl", "cloud:\n  api_key: OLD-KEY\n");
  scratch.dir.write(".solvaren/.language.json.tmp-k3y1n7h3cl", "{}");  // another file's: not now
  EXPECT_TRUE(EnsureDefaults());
  EXPECT_FALSE(std::filesystem::exists(dir() + "/.config.yaml.tmp-k3y1n7h3cl"));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/.language.json.tmp-k3y1n7h3cl"));
  // The file itself is untouched by the clean-up.
  EXPECT_EQ(Load()->Cloud.APIKey, "KEEP");
}

TEST_F(ConfigTest, ASelfReferencingOrAliasBombFileIsADecodingFailure) {
  // The list contains itself, so following the alias would never end; the limit on nesting stops
  // it.
  write("llm:\n  model: &m [*m]\n");
  auto cyclic = Load();
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_TRUE(cyclic.error().message.starts_with("parsing config: yaml: nesting deeper than 64 levels"))
      << cyclic.error().message;
  // Ten items here, and each of the seven lists that follow holds ten aliases of the one before
  // it. Fully expanded, b has 100 items, c has 1000, and h has 100,000,000, all from a few hundred
  // bytes.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // Writes the letter before c, so the line for b reads "b: &b [*a,*a" and so on, with a comma
    // before all but the first alias.
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? "," : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  // The syntax is valid throughout, so it is the expansion that gets refused; the key after it is
  // then recovered from the raw text.
  write(bomb + "cloud:\n  api_key: SALVAGED\n");
  auto salvaged = Load();
  ASSERT_TRUE(salvaged.has_value()) << salvaged.error().message;
  EXPECT_EQ(salvaged->Cloud.APIKey, "SALVAGED");
}

// With HOME unset and no entry in the password database the home folder is unknown: loading
// the default file fails, and nothing points under "/".
TEST(ConfigNoHome, LoadingFailsAndTheMemoryFolderIsRelative) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a password entry";
  // Dropping the user id cannot be undone, so it happens in a child and the test process stays
  // root.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path; returning would make it carry on with the rest
  // of the suite. Its exit code says which step failed.
  if (pid == 0) {
    ::unsetenv("HOME");
    // The group goes first, because once the user id is no longer root the group may not be
    // changed.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
    auto c = Load();
    if (c.has_value() || c.error().message != "$HOME is not defined") ::_exit(11);
    // With a known home the default is an absolute path below it; here it stays relative, so it
    // cannot end up at the root folder.
    if (DefaultConfig().Memory.StoragePath != ".solvaren/memory") ::_exit(12);
    EXPECT_TRUE(EnsureDefaults());  // nothing to do without a home folder
    if (std::filesystem::exists("/.solvaren")) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 11: Load, 12: memory folder, 13: /.solvaren";
}

TEST_F(ConfigTest, JsonUsesTheYamlKeysInFileOrder) {
  auto j = toJson(DefaultConfig());
  std::vector<std::string> sections;
  for (auto& [k, v] : j.items()) sections.push_back(k);
  // Comparing vectors checks the order as well as the names, so a section moved in the output
  // fails here.
  EXPECT_EQ(sections, (std::vector<std::string>{"cloud", "llm", "rationalizer", "orchestrator", "memory"}));
  std::vector<std::string> llm;
  for (auto& [k, v] : j["llm"].items()) llm.push_back(k);
  EXPECT_EQ(llm, (std::vector<std::string>{"provider", "model", "api_key", "api_key_env", "endpoint", "max_tokens",
                                           "temperature", "cloud_endpoint", "cloud_api_key", "openai_key",
                                           "openai_key_env", "google_key", "google_key_env"}));
  EXPECT_EQ(j["llm"]["max_tokens"], 16384);
  EXPECT_EQ(j["memory"]["enable_embeddings"], false);
}

// The download site is one setting shared by every download; plain http only to this machine.
TEST_F(ConfigTest, DownloadSiteSettingAndItsAddressRule) {
  auto def = Load();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Cloud.DownloadSite, ProductSite());
  // The catalogue address is derived from the site and has no setting of its own.
  EXPECT_EQ(*SkillCatalogBase(*def), ProductSite() + "/downloads/skills");
  EXPECT_EQ(toJson(*def)["cloud"]["download_site"], ProductSite());

  struct Case {
    std::string site;
    std::string catalogue;  // empty: refused
  };
  const Case cases[] = {
      {"https://mirror.example/", "https://mirror.example/downloads/skills"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/downloads/skills"},
      {"http://localhost:9/base", "http://localhost:9/base/downloads/skills"},
      {"http://mirror.example", ""},
      {"http://127.0.0.1.evil.example", ""},
      {"ftp://127.0.0.1", ""},
      {"mirror.example", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) {
    write("cloud:\n  download_site: " + c.site + "\n");
    auto cfg = Load();
    ASSERT_TRUE(cfg) << c.site;
    // Loading accepts any text and keeps it as written, final slash included; the rule applies
    // only when an address is derived from it.
    EXPECT_EQ(cfg->Cloud.DownloadSite, c.site);
    auto base = SkillCatalogBase(*cfg);
    if (c.catalogue.empty()) {
      ASSERT_FALSE(base) << c.site;
      std::string trimmed = c.site;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      EXPECT_EQ(base.error().message,
                "download address \"" + trimmed + "\": only https, or http to this machine, is accepted");
    } else {
      ASSERT_TRUE(base) << base.error().message;
      EXPECT_EQ(*base, c.catalogue);
    }
  }
  // An empty site means the built-in catalogue and not an error.
  write("cloud:\n  download_site: \"\"\n");
  EXPECT_EQ(*SkillCatalogBase(*Load()), DefaultSkillCatalogBase());
}

TEST_F(ConfigTest, ScriptCdnSettingFollowsTheDownloadRule) {
  auto def = Load();
  ASSERT_TRUE(def);
  // The build's setting may end in slashes; they are cut here because the configuration shows the
  // address without them.
  std::string build = SOLVAREN_SCRIPT_CDN;
  while (!build.empty() && build.back() == '/') build.pop_back();
  EXPECT_EQ(*ScriptCdn(*def), build);
  EXPECT_EQ(toJson(*def)["cloud"]["script_cdn"], build);

  // The same rule as for the download site, with a local file address refused as well.
  const std::pair<std::string, std::string> cases[] = {
      {"https://cdn.mirror.example/", "https://cdn.mirror.example"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://cdn.mirror.example", ""},
      {"file:///usr/share/js", ""},
  };
  for (const auto& [setting, want] : cases) {
    write("cloud:\n  script_cdn: " + setting + "\n");
    auto cfg = Load();
    ASSERT_TRUE(cfg) << setting;
    auto cdn = ScriptCdn(*cfg);
    if (want.empty()) {
      EXPECT_FALSE(cdn) << setting;
    } else {
      ASSERT_TRUE(cdn) << cdn.error().message;
      EXPECT_EQ(*cdn, want);
    }
  }
}

TEST(SiteTest, BasesDeriveFromTheSite) {
  std::string site = SOLVAREN_SITE;
  while (!site.empty() && site.back() == '/') site.pop_back();
  EXPECT_EQ(ProductSite(), site);
  EXPECT_EQ(DefaultGatewayBase(), site + "/api");
  EXPECT_EQ(DefaultZqBase(), site + "/zq");
  std::string host = site.substr(site.find("://") + 3);
  EXPECT_EQ(FormerGatewayBase(), "https://api." + host);
}

TEST(VersionTest, SetOnceByTheEntry) {
  // These three values hold only until SetVersions runs, so no test that calls it may come earlier
  // in the same process.
  EXPECT_EQ(DesktopVersion(), "0.0.0");
  EXPECT_EQ(ClientVersion(), "unknown");
  EXPECT_EQ(Codename(), "");
  SetVersions(kDesktopVersion, kClientVersion, kCodename);
  EXPECT_EQ(DesktopVersion(), "0.3.0");
  EXPECT_EQ(ClientVersion(), "1.6.3");
  EXPECT_EQ(Codename(), "Varnholt");
}

}  // namespace
}  // namespace solvaren::config
