// The program's settings: the five sections of ~/.solvaren/config.yaml, their built-in defaults,
// the minimal file written on first start, and the loader with its fallbacks.
// Load never throws: a malformed file is salvaged for its key when it names one, otherwise it is
// an error "parsing config: ..." that names only the position and the reason, never the content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::config {

// `cloud`: the gateway the engine and the window talk to.
struct CloudConfig {
  std::string Endpoint;      // endpoint
  std::string APIKey;        // api_key
  std::string DownloadSite;  // download_site: the site downloads come from (the product site by default)
  std::string ScriptCdn;     // script_cdn: the script CDN of the viewer libraries (the build's by default)
};

// `llm`: the model client's settings (and the older key fields Load falls back on).
struct LLMConfig {
  std::string Provider = "cloud";       // provider
  std::string Model = "kordexis-code";  // model
  std::string APIKey;                   // api_key
  std::string APIKeyEnv;                // api_key_env: names the variable that supplies api_key
  std::string Endpoint;                 // endpoint
  int MaxTokens = 16384;                // max_tokens
  double Temperature = 0.7;             // temperature
  std::string CloudEndpoint;            // cloud_endpoint: the model client's base
  std::string CloudAPIKey;              // cloud_api_key: the model client's key
  std::string OpenAIKey;                // openai_key
  std::string OpenAIKeyEnv;             // openai_key_env
  std::string GoogleKey;                // google_key
  std::string GoogleKeyEnv;             // google_key_env
};

// `rationalizer`
struct RationalizerConfig {
  bool LearningEnabled = true;          // learning_enabled
  std::string DefaultLevel = "default"; // default_level
  bool AutoDetectLevel = true;          // auto_detect_level
};

// `orchestrator`
struct OrchestratorConfig {
  std::string Mode = "single";    // mode
  int MaxWorkers = 5;             // max_workers
  int MaxTokensPerMin = 256000;   // max_tokens_per_min
  std::string K8sNamespace;       // k8s_namespace
};

// `memory`
struct MemoryConfig {
  std::string StoragePath;        // storage_path: ~/.solvaren/memory (absolute) by default
  int MaxContextHot = 8000;       // max_context_hot
  int MaxContextWarm = 32000;     // max_context_warm
  bool EnableEmbeddings = false;  // enable_embeddings
};

struct Config {
  CloudConfig Cloud;                // cloud
  LLMConfig LLM;                    // llm
  RationalizerConfig Rationalizer;  // rationalizer
  OrchestratorConfig Orchestrator;  // orchestrator
  MemoryConfig Memory;              // memory
};

// A new Config holding the built-in defaults (cloud.endpoint = the default gateway base,
// memory.storage_path = ~/.solvaren/memory).
Config DefaultConfig();

// ~/.solvaren/config.yaml
std::string DefaultConfigPath();

// The three-line file EnsureDefaults writes: "cloud:\n  endpoint: <base>\n  api_key: \n".
std::string MinimalConfigText();

// Creates ~/.solvaren (0755) and, when nothing is at config.yaml, the minimal file (0600). An
// existing entry is never touched, a symbolic link included (also one whose target is
// missing). Removes the temporary copies an interrupted write left beside the file. Without a
// home folder nothing happens. Errors: "creating the default configuration: <cause>" (the folder
// or the file could not be written; Load then gives the defaults, nothing is kept).
util::Status EnsureDefaults();

// EnsureDefaults, its failure said on standard error ("[WARN] ...") for a program to go on with.
void EnsureDefaultsOrWarn();

// Reads the file at path (the default location when empty) over the defaults and applies the
// key and endpoint fallbacks. A missing file yields the defaults. Errors: "$HOME is not
// defined" (default location, no home folder), "<path>: symbolic link to missing <target>",
// "read <path>: not a regular file" (a FIFO or a device is never opened for reading in a way
// that blocks), other read errors, and "parsing config: ...".
util::Result<Config> Load(const std::string& path = "");

// Load's reading of a file's content: a leading byte-order mark dropped, every line break (LF,
// CR LF or a lone CR) read as one, the YAML decoded over the defaults (a key named twice in one
// mapping is a decoding failure), the salvage of a file that does not decode (the first
// "api_key:" and "endpoint:" values, as written), then the fallbacks.
util::Result<Config> Parse(std::string_view content);

// Replaces config.yaml (the default location when path is empty) with text, atomically, mode
// 0600. For the window's key dialog, which edits the file as text. A symbolic link is written
// through (its target is replaced); a dangling link or a path that is not a regular file is an
// error and stays as it is.
util::Status SaveConfigText(const std::string& text, const std::string& path = "");

// The download site of the settings (cloud.download_site; the product site when empty), without
// a trailing slash. Accepted: an https address, or an http address whose host is this machine
// (localhost, 127.x.y.z, ::1). Anything else is refused with
// "download address <quoted address>: only https, or http to this machine, is accepted".
util::Result<std::string> DownloadSite(const Config& cfg);
// The same rule for any download address (a catalogue base given directly).
util::Status CheckDownloadAddress(std::string_view address);
// The skill catalogue's base: the download site followed by "/downloads/skills".
util::Result<std::string> SkillCatalogBase(const Config& cfg);

// The public script CDN that serves npm packages under "/npm/<name>@<version>/<file>", for the
// window's viewer libraries: a build setting (SOLVAREN_SCRIPT_CDN), without a trailing slash.
const std::string& DefaultScriptCdn();
// The script CDN of the settings (cloud.script_cdn; the build's when empty), without a trailing
// slash, under the same rule as DownloadSite.
util::Result<std::string> ScriptCdn(const Config& cfg);

// The configuration as JSON with the YAML keys, sections and fields in file order.
util::OrderedJson toJson(const Config& cfg);

}  // namespace solvaren::config
