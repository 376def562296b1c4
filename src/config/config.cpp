/*
 * Turns the YAML settings file into a Config, and writes or checks the values that belong to it.
 * Load reads the file and passes it to Parse, which lays the decoded sections over the defaults,
 * falls back to a plain text search for the key when decoding fails, and then merges the several
 * places a key may come from. The section decoders share forEachKey and the typed scalar decoders,
 * which report a failure by position and field name. EnsureDefaults is what creates a first file,
 * and the address functions check a download address before handing it out.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdio>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/site.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/log.h"
#include "util/process.h"
#include "util/secret_text.h"
#include "util/strings.h"
#include "util/yaml.h"

namespace solvaren::config {

namespace {

// The UTF-8 byte order mark, which Parse strips from the start of the text before decoding.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A decoding failure: where it happened and why, never the offending text itself (the file
// may hold the key).
struct DecodeError {
  std::string message;
};

std::string position(const YAML::Mark& m) {
  if (m.is_null()) return "yaml";
  return fmt::format("yaml: line {}, column {}", m.line + 1, m.column + 1);
}

DecodeError typeError(const YAML::Node& n, std::string_view field, std::string_view want) {
  return DecodeError{fmt::format("{}: cannot decode {} into {}", position(n.Mark()), field, want)};
}

// Callers rule out null first, so the default branch really does mean a scalar.
const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// A quoted scalar carries the non-specific tag "!" and is always text.
bool isQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

using Decoded = util::Expected<void, DecodeError>;

Decoded decodeString(const YAML::Node& n, std::string_view field, std::string& out) {
  // "model:" with nothing after it is null and leaves out untouched, while a quoted empty text is
  // a scalar and does set it to "".
  if (n.IsNull()) return {};  // an empty value keeps the default
  if (!n.IsScalar()) return std::unexpected(typeError(n, field, fmt::format("text ({})", kindName(n))));
  // Unquoted numbers and flags are taken as text too: a key written as 12345 arrives as "12345".
  out = n.Scalar();
  return {};
}

// Reads a whole number with an optional sign, underscores and a 0x, 0o or 0b prefix: "1_000" gives
// 1000 and "-0x1F" gives -31. A bare leading zero does not mean octal, so "010" is 10. out is
// written only on success.
bool parseInteger(std::string_view text, long long& out) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required so that a digit follows the prefix. A lone "0x" stays in
  // base 10, where the parse stops at the x and is refused below.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) base = 2;
  if (base != 10) v.remove_prefix(2);
  if (v.empty()) return false;
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  // The end pointer must reach the last character, otherwise "12ab" would pass as 12.
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (!neg && mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
  // The negative side reaches one further than the positive: a magnitude of 9223372036854775808 is
  // valid only with a minus sign.
  if (neg && mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) return false;
  // The subtraction is done unsigned, where wrapping is defined; negating the smallest value as a
  // signed number would overflow.
  out = neg ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag);
  return true;
}

Decoded decodeInt(const YAML::Node& n, std::string_view field, int& out) {
  if (n.IsNull()) return {};
  long long v = 0;
  // The tests run left to right: the text is parsed only once the node is known to be an unquoted
  // scalar, and the range is tested only on a parsed value. 3000000000 fits a long long but not an
  // int, so it is refused rather than cut down.
  if (!n.IsScalar() || isQuoted(n) || !parseInteger(n.Scalar(), v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return std::unexpected(typeError(n, field, "an integer"));
  }
  out = static_cast<int>(v);
  return {};
}

Decoded decodeFloat(const YAML::Node& n, std::string_view field, double& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar() || isQuoted(n)) return std::unexpected(typeError(n, field, "a number"));
  std::string s;
  for (char c : n.Scalar())
    if (c != '_') s += c;
  std::string_view v = s;
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::string lower = util::asciiLower(v);
  // YAML writes these values with a leading dot, a form from_chars does not read, so they are
  // matched before it runs.
  if (lower == ".inf" || lower == "-.inf" || lower == ".nan") {
    out = lower == ".nan" ? std::numeric_limits<double>::quiet_NaN()
                          : (lower[0] == '-' ? -std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::infinity());
    return {};
  }
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // For "0x10" from_chars reads the 0 and stops at the x, so the end test fails and the integer
  // parser gets its turn, giving 16.0. It is handed the original text, as it deals with the sign
  // and underscores itself.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
    long long i = 0;  // hexadecimal and other integer forms are numbers too
    if (!parseInteger(n.Scalar(), i)) return std::unexpected(typeError(n, field, "a number"));
    d = static_cast<double>(i);
  }
  out = d;
  return {};
}

Decoded decodeBool(const YAML::Node& n, std::string_view field, bool& out) {
  if (n.IsNull()) return {};
  bool v = false;
  // The library's own conversion is used, so words such as yes, no, on and off count as flags
  // besides true and false. A quoted "true" is text and is refused.
  if (!n.IsScalar() || isQuoted(n) || !YAML::convert<bool>::decode(n, v)) {
    return std::unexpected(typeError(n, field, "a flag"));
  }
  out = v;
  return {};
}

// Walks a mapping, handing each known key's value to fn(key, value); unknown keys are ignored.
template <class F>
Decoded forEachKey(const YAML::Node& n, std::string_view section, F fn) {
  // A section named with nothing under it keeps all its defaults.
  if (n.IsNull()) return {};
  if (!n.IsMap()) return std::unexpected(typeError(n, section, fmt::format("a mapping ({})", kindName(n))));
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    // The first failure ends the walk, but fields decoded before it keep their new values. Parse
    // therefore starts from fresh defaults when it recovers.
    if (auto r = fn(kv.first.Scalar(), kv.second); !r) return r;
  }
  return {};
}

// Works only inside a forEachKey callback that has key, v and section in scope. It returns from
// the callback as soon as the key matches, and KEY must be a string literal because it is joined
// to "." at compile time: in the llm section, "model" is reported as "llm.model".
#define FIELD(KEY, DECODE, MEMBER)                       \
  if (key == KEY) return DECODE(v, section + "." KEY, MEMBER)

Decoded decodeCloud(const YAML::Node& n, CloudConfig& c) {
  return forEachKey(n, "cloud", [&](const std::string& key, const YAML::Node& v) -> Decoded {
    const std::string section = "cloud";
    FIELD("endpoint", decodeString, c.Endpoint);
    FIELD("api_key", decodeString, c.APIKey);
    FIELD("download_site", decodeString, c.DownloadSite);
    FIELD("script_cdn", decodeString, c.ScriptCdn);
    return {};
  });
}

// cloud_endpoint and cloud_api_key are a second way to give the values of the cloud section; Parse
// reconciles the two after decoding.
Decoded decodeLLM(const YAML::Node& n, LLMConfig& c) {
  return forEachKey(n, "llm", [&](const std::string& key, const YAML::Node& v) -> Decoded {
    const std::string section = "llm";
    FIELD("provider", decodeString, c.Provider);
    FIELD("model", decodeString, c.Model);
    FIELD("api_key", decodeString, c.APIKey);
    FIELD("api_key_env", decodeString, c.APIKeyEnv);
    FIELD("endpoint", decodeString, c.Endpoint);
    FIELD("max_tokens", decodeInt, c.MaxTokens);
    FIELD("temperature", decodeFloat, c.Temperature);
    FIELD("cloud_endpoint", decodeString, c.CloudEndpoint);
    FIELD("cloud_api_key", decodeString, c.CloudAPIKey);
    FIELD("openai_key", decodeString, c.OpenAIKey);
    FIELD("openai_key_env", decodeString, c.OpenAIKeyEnv);
    FIELD("google_key", decodeString, c.GoogleKey);
    FIELD("google_key_env", decodeString, c.GoogleKeyEnv);
    return {};
  });
}

Decoded decodeRationalizer(const YAML::Node& n, RationalizerConfig& c) {
  return forEachKey(n, "rationalizer", [&](const std::string& key, const YAML::Node& v) -> Decoded {
    const std::string section = "rationalizer";
    FIELD("learning_enabled", decodeBool, c.LearningEnabled);
    FIELD("default_level", decodeString, c.DefaultLevel);
    FIELD("auto_detect_level", decodeBool, c.AutoDetectLevel);
    return {};
  });
}

// Only types are checked here: mode is kept as any text and the limits as any int, zero and
// negative included.
Decoded decodeOrchestrator(const YAML::Node& n, OrchestratorConfig& c) {
  return forEachKey(n, "orchestrator", [&](const std::string& key, const YAML::Node& v) -> Decoded {
    const std::string section = "orchestrator";
    FIELD("mode", decodeString, c.Mode);
    FIELD("max_workers", decodeInt, c.MaxWorkers);
    FIELD("max_tokens_per_min", decodeInt, c.MaxTokensPerMin);
    FIELD("k8s_namespace", decodeString, c.K8sNamespace);
    return {};
  });
}

Decoded decodeMemory(const YAML::Node& n, MemoryConfig& c) {
  return forEachKey(n, "memory", [&](const std::string& key, const YAML::Node& v) -> Decoded {
    const std::string section = "memory";
    FIELD("storage_path", decodeString, c.StoragePath);
    FIELD("max_context_hot", decodeInt, c.MaxContextHot);
    FIELD("max_context_warm", decodeInt, c.MaxContextWarm);
    FIELD("enable_embeddings", decodeBool, c.EnableEmbeddings);
    return {};
  });
}

#undef FIELD

// The parser's reason without any quoted input it may append ("unknown escape character: x").
std::string reasonOnly(const std::string& msg) {
  // Everything from the first ": " on is cut, since that is where quoted input may begin. A
  // message that starts with it leaves nothing, hence the fallback text.
  auto p = msg.find(": ");
  std::string r = p == std::string::npos ? msg : msg.substr(0, p);
  return r.empty() ? "malformed document" : r;
}

// A mapping that names one key twice, anywhere in the document: YAML forbids it, so it is a
// decoding failure (reported at the second occurrence, without the key's text). The document
// has passed loadYaml's node bound, so the walk is bounded too.
Decoded checkUniqueKeys(const YAML::Node& n) {
  if (n.IsSequence()) {
    for (const auto& item : n)
      if (auto r = checkUniqueKeys(item); !r) return r;
    return {};
  }
  if (!n.IsMap()) return {};
  // A new map for each mapping, so "endpoint" may stand under both cloud and llm but not twice in
  // one of them.
  std::map<std::string, YAML::Mark> seen;
  for (const auto& kv : n) {
    if (kv.first.IsScalar()) {
      // emplace keeps the existing entry when the key is already there, so at still points to the
      // first occurrence, whose line the message names.
      auto [at, fresh] = seen.emplace(kv.first.Scalar(), kv.first.Mark());
      if (!fresh) {
        return std::unexpected(DecodeError{fmt::format("{}: mapping key already defined at line {}",
                                                       position(kv.first.Mark()), at->second.line + 1)});
      }
    }
    // Values are searched even under a key that is not a scalar, so a duplicate nested there is
    // found too.
    if (auto r = checkUniqueKeys(kv.second); !r) return r;
  }
  return {};
}

// Decodes the YAML document over cfg. Never throws.
Decoded decodeYaml(const std::string& content, Config& cfg) {
  auto loaded = util::loadYaml(content);
  if (!loaded) return std::unexpected(DecodeError{loaded.error().message});
  const YAML::Node& root = *loaded;
  // Reading nodes can throw in yaml-cpp. Both handlers turn that into a DecodeError, so the caller
  // has a single failure path.
  try {
    // An empty document, or one of comments alone, is valid and leaves the defaults in place.
    if (!root.IsDefined() || root.IsNull()) return {};
    // Runs before any section is decoded, so a duplicate key anywhere fails the document while cfg
    // is still unchanged.
    if (auto unique = checkUniqueKeys(root); !unique) return unique;
    if (!root.IsMap()) return std::unexpected(typeError(root, "the configuration", fmt::format("a mapping ({})", kindName(root))));
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      Decoded r;
      // Each section is decoded straight into cfg, so a failure in a later one leaves the earlier
      // ones already applied. Unknown sections fall through with r still a success.
      if (key == "cloud") r = decodeCloud(v, cfg.Cloud);
      else if (key == "llm") r = decodeLLM(v, cfg.LLM);
      else if (key == "rationalizer") r = decodeRationalizer(v, cfg.Rationalizer);
      else if (key == "orchestrator") r = decodeOrchestrator(v, cfg.Orchestrator);
      else if (key == "memory") r = decodeMemory(v, cfg.Memory);
      if (!r) return r;
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(DecodeError{fmt::format("{}: {}", position(e.mark), reasonOnly(e.msg))});
  } catch (const std::exception&) {
    return std::unexpected(DecodeError{"yaml: malformed document"});
  }
  return {};
}

// YAML's line breaks are LF, CR LF and a lone CR; the reader below knows only the first two, so
// every break becomes one LF first.
std::string withLineFeeds(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      out += content[i];
      continue;
    }
    out += '\n';
    // Skips the LF of a CR LF pair so that it does not count as a second break: "a\r\nb\rc"
    // becomes "a\nb\nc", and line numbers in messages stay right.
    if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
  }
  return out;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The text after the first "<key>" (a key with its colon) and any blanks, up to the next blank:
// the same as the first match of `<key>\s*(\S+)`.
std::optional<std::string> findKeyValue(std::string_view content, std::string_view key) {
  size_t at = content.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // For "api_key:  abc  # note" the blanks are skipped and "abc" is returned; the search stops at
  // the blank before the comment.
  size_t i = at + key.size();
  while (i < content.size() && isSpaceByte(content[i])) ++i;
  size_t start = i;
  while (i < content.size() && !isSpaceByte(content[i])) ++i;
  // Blanks that run to the end leave no value; no later occurrence can follow them.
  if (i == start) return std::nullopt;
  return std::string(content.substr(start, i - start));
}

}  // namespace

// Sets only the defaults that must be computed; the other fields keep the values Config is
// constructed with. Without a home folder the memory path becomes relative to the working
// directory.
Config DefaultConfig() {
  Config c;
  c.Cloud.Endpoint = DefaultGatewayBase();
  c.Cloud.DownloadSite = DefaultDownloadSite();
  c.Cloud.ScriptCdn = DefaultScriptCdn();
  std::string home = util::homeDir();
  c.Memory.StoragePath = home.empty() ? util::joinPath(".solvaren", "memory") : util::joinPath(home, ".solvaren", "memory");
  return c;
}

std::string DefaultConfigPath() { return util::joinPath(util::solvarenDir(), "config.yaml"); }

// The blank api_key decodes as null, so a freshly written file yields the same settings as the
// defaults.
std::string MinimalConfigText() { return "cloud:\n  endpoint: " + DefaultGatewayBase() + "\n  api_key: \n"; }

util::Status EnsureDefaults() {
  std::string home = util::homeDir();
  // Without a home folder there is nowhere to put the file, and that counts as success. Load is
  // the one that fails then, if it is given no path.
  if (home.empty()) return util::ok();
  std::string dir = util::joinPath(home, ".solvaren");
  if (auto made = util::mkdirAll(dir, util::kDirMode); !made)
    return util::fail(util::wrap("creating the default configuration", made.error()));
  std::string path = util::joinPath(dir, "config.yaml");
  // Copies left by a write that a crash interrupted hold the key: they go at every start.
  auto target = util::settingsWriteTarget(path);
  // Temporary copies lie beside the file that is really written, which for a link is its target.
  // If the target cannot be worked out, the neighbours of the path itself are cleaned.
  util::removeStaleTempSiblings(target ? *target : path);
  struct stat st;
  // An existing entry is never touched: a file, a link into the user's dotfiles (even one whose
  // target is missing, which Load reports) or anything else.
  if (::lstat(path.c_str(), &st) == 0) return util::ok();
  if (auto written = util::atomicWrite(path, MinimalConfigText(), util::kSecretFileMode); !written)
    return util::fail(util::wrap("creating the default configuration", written.error()));
  return util::ok();
}

// Start-up goes on without the file: the failure is printed to stderr and not returned.
void EnsureDefaultsOrWarn() {
  if (auto st = EnsureDefaults(); !st) std::fprintf(stderr, "[WARN] %s\n", st.error().message.c_str());
}

util::Result<Config> Load(const std::string& pathArg) {
  // The home folder matters only for the default path; an explicit path works without it.
  if (pathArg.empty() && util::homeDir().empty()) return util::fail("$HOME is not defined");
  std::string path = pathArg.empty() ? DefaultConfigPath() : pathArg;

  // Never blocks: a FIFO or a device at the path is refused, not read.
  auto data = util::readRegularFile(path);
  if (!data) {
    // Only a missing file leads to the defaults. Any other read failure, such as denied access, is
    // returned, so an existing configuration is not silently replaced by default values.
    if (data.error().is(util::ErrorCode::NotFound)) {
      // A link whose target is missing is not a missing file: the user keeps the settings
      // elsewhere, and running on the defaults would hide that.
      if (auto target = util::settingsWriteTarget(path); !target) return util::fail(target.error());
      return DefaultConfig();
    }
    return std::unexpected(data.error());
  }
  return Parse(*data);
}

util::Result<Config> Parse(std::string_view raw) {
  // Decoding writes over a full set of defaults, so a key the file does not mention keeps its
  // default.
  Config cfg = DefaultConfig();
  // Has to come first: the mark is recognised only at the very start.
  if (raw.size() >= 3 && raw.substr(0, 3) == kBom) raw.remove_prefix(3);
  const std::string content = withLineFeeds(raw);

  if (auto decoded = decodeYaml(content, cfg); !decoded) {
    util::logf("[config] YAML parse error: {} — attempting key recovery", decoded.error().message);
    auto key = findKeyValue(content, "api_key:");
    if (!key) return util::fail(util::wrap("parsing config", util::Error(decoded.error().message)));
    // Decoding may have filled some sections before it failed. Starting over means that only the
    // recovered key and endpoint come from the broken file, not a half-read mixture.
    cfg = DefaultConfig();
    // The text search does not know which section the key stood in, so both receive it.
    cfg.Cloud.APIKey = *key;
    cfg.LLM.APIKey = *key;
    if (auto endpoint = findKeyValue(content, "endpoint:")) cfg.Cloud.Endpoint = *endpoint;
    util::logf("[config] recovered api_key from malformed config");
  }

  if (!cfg.LLM.APIKeyEnv.empty()) {
    // The key is the program's: the variable leaves the environment (what the process shows of
    // it too), the programs its tools start do not get it, and later reads find the kept value.
    // So too when the file writes a key of its own, which wins: the variable was named as one.
    const std::string fromVariable = util::takeFromEnvironment(cfg.LLM.APIKeyEnv).value_or("");
    util::registerSecretText(fromVariable);
    // A key written in the file wins over the variable. This runs before the merging below, so a
    // key from the variable can become the cloud key as well.
    if (cfg.LLM.APIKey.empty()) cfg.LLM.APIKey = fromVariable;
  }
  if (cfg.Cloud.Endpoint.empty() && !cfg.LLM.CloudEndpoint.empty()) cfg.Cloud.Endpoint = cfg.LLM.CloudEndpoint;
  if (cfg.Cloud.APIKey.empty() && !cfg.LLM.CloudAPIKey.empty()) cfg.Cloud.APIKey = cfg.LLM.CloudAPIKey;
  // The last of three sources, in order: cloud.api_key, llm.cloud_api_key, llm.api_key. A file
  // with only llm.api_key set therefore ends up with that key as its cloud key, and the block
  // below switches it to the cloud provider.
  if (cfg.Cloud.APIKey.empty() && !cfg.LLM.APIKey.empty()) cfg.Cloud.APIKey = cfg.LLM.APIKey;
  // A cloud key from whichever source overrides the provider named in the file. The merged values
  // are copied back into the llm section, so both sections agree afterwards.
  if (!cfg.Cloud.APIKey.empty()) {
    cfg.LLM.Provider = "cloud";
    cfg.LLM.CloudEndpoint = cfg.Cloud.Endpoint;
    cfg.LLM.CloudAPIKey = cfg.Cloud.APIKey;
  }
  // Whichever way a key came, no tool result carries it.
  for (const std::string* key : {&cfg.Cloud.APIKey, &cfg.LLM.APIKey, &cfg.LLM.CloudAPIKey})
    util::registerSecretText(*key);
  return cfg;
}

// The text is stored as given, without being parsed first; an empty path means the default one.
util::Status SaveConfigText(const std::string& text, const std::string& path) {
  if (path.empty() && util::homeDir().empty()) return util::fail("$HOME is not defined");
  return util::atomicWriteSettings(path.empty() ? DefaultConfigPath() : path, text, util::kSecretFileMode);
}

util::Status CheckDownloadAddress(std::string_view address) {
  auto u = util::parseUrl(address);
  // The scheme alone is not enough: https with an empty host is refused, and plain http passes
  // only when the host is this machine.
  bool accepted = u && !u->host.empty() && (u->scheme == "https" || (u->scheme == "http" && util::isLocalhost(address)));
  if (accepted) return util::ok();
  return util::fail(fmt::format("download address {}: only https, or http to this machine, is accepted",
                                util::quote(address)),
                    util::ErrorCode::InvalidArgument);
}

util::Result<std::string> DownloadSite(const Config& cfg) {
  std::string site = cfg.Cloud.DownloadSite.empty() ? DefaultDownloadSite() : cfg.Cloud.DownloadSite;
  while (!site.empty() && site.back() == '/') site.pop_back();
  // The built-in default goes through the same check as a configured address. A setting of nothing
  // but slashes has been trimmed to "" by now and is refused here.
  if (auto st = CheckDownloadAddress(site); !st) return util::fail(st.error());
  return site;
}

#ifndef SOLVAREN_SCRIPT_CDN
#error "SOLVAREN_SCRIPT_CDN comes from the build (the config library defines it)"
#endif

// Trimmed once, on first use; initialisation of a local static is thread-safe, and the returned
// reference stays valid while the program runs.
const std::string& DefaultScriptCdn() {
  static const std::string s = [] {
    std::string v = SOLVAREN_SCRIPT_CDN;
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
  }();
  return s;
}

// Follows the same steps as DownloadSite: the configured value or the default, trailing slashes
// removed, then the address check.
util::Result<std::string> ScriptCdn(const Config& cfg) {
  std::string cdn = cfg.Cloud.ScriptCdn.empty() ? DefaultScriptCdn() : cfg.Cloud.ScriptCdn;
  while (!cdn.empty() && cdn.back() == '/') cdn.pop_back();
  if (auto st = CheckDownloadAddress(cdn); !st) return util::fail(st.error());
  return cdn;
}

util::Result<std::string> SkillCatalogBase(const Config& cfg) {
  auto site = DownloadSite(cfg);
  if (!site) return site;
  // Relies on DownloadSite having removed trailing slashes, so the path is joined to a bare site
  // address.
  return *site + std::string(kSkillCatalogPath);
}

// Uses the same section and key names as the YAML decoders, so a setting added there needs its
// line here too. API keys are included as they stand, which makes the result as secret as the
// file.
util::OrderedJson toJson(const Config& c) {
  util::OrderedJson j;
  j["cloud"] = {{"endpoint", c.Cloud.Endpoint}, {"api_key", c.Cloud.APIKey}, {"download_site", c.Cloud.DownloadSite},
                {"script_cdn", c.Cloud.ScriptCdn}};
  // Each section is filled completely before the next is added. Adding a member to an object that
  // keeps insertion order may move the earlier ones, so a reference such as l must not be used
  // after the next section is created.
  auto& l = j["llm"];
  l["provider"] = c.LLM.Provider;
  l["model"] = c.LLM.Model;
  l["api_key"] = c.LLM.APIKey;
  l["api_key_env"] = c.LLM.APIKeyEnv;
  l["endpoint"] = c.LLM.Endpoint;
  l["max_tokens"] = c.LLM.MaxTokens;
  l["temperature"] = c.LLM.Temperature;
  l["cloud_endpoint"] = c.LLM.CloudEndpoint;
  l["cloud_api_key"] = c.LLM.CloudAPIKey;
  l["openai_key"] = c.LLM.OpenAIKey;
  l["openai_key_env"] = c.LLM.OpenAIKeyEnv;
  l["google_key"] = c.LLM.GoogleKey;
  l["google_key_env"] = c.LLM.GoogleKeyEnv;
  auto& r = j["rationalizer"];
  r["learning_enabled"] = c.Rationalizer.LearningEnabled;
  r["default_level"] = c.Rationalizer.DefaultLevel;
  r["auto_detect_level"] = c.Rationalizer.AutoDetectLevel;
  auto& o = j["orchestrator"];
  o["mode"] = c.Orchestrator.Mode;
  o["max_workers"] = c.Orchestrator.MaxWorkers;
  o["max_tokens_per_min"] = c.Orchestrator.MaxTokensPerMin;
  o["k8s_namespace"] = c.Orchestrator.K8sNamespace;
  auto& m = j["memory"];
  m["storage_path"] = c.Memory.StoragePath;
  m["max_context_hot"] = c.Memory.MaxContextHot;
  m["max_context_warm"] = c.Memory.MaxContextWarm;
  m["enable_embeddings"] = c.Memory.EnableEmbeddings;
  return j;
}

}  // namespace solvaren::config
