// The office runtime's network and file steps, run one after another by the installer
// (manager.h): the manifest, the archive's download with resumption, and its SHA-256 check.
// Requests go through util's HTTP client (redirects followed, at most ten, http and https only);
// a request that receives nothing for the idle limit fails as a read failure, so a stalled
// connection never holds the installer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::runtime {

// The platform key this build installs.
inline constexpr const char* kPlatformKey = "linux-amd64";
// The manifest's path on the download site.
inline constexpr const char* kManifestPath = "/runtimes/manifest.json";
inline constexpr const char* kUserAgent = "Solvaren-Desktop/1.0";
// A digest that marks a build not yet published.
inline constexpr const char* kPlaceholderDigest = "placeholder-pending-build";

struct Build {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

struct RuntimeManifest {
  std::string runtime;
  std::string version;
  std::map<std::string, Build> builds;
};

struct FetchOptions {
  // Longest wait for the next bytes (headers or body) before the request fails.
  util::Duration idleLimit = std::chrono::seconds(60);
  std::string caFile;  // extra trust anchors (tests)
};

// GET <site>/runtimes/manifest.json. Errors: "failed to fetch manifest: <cause>", "manifest server
// returned <status>", "failed to parse manifest: <cause>".
util::Result<RuntimeManifest> FetchManifest(const util::Context& ctx, const std::string& site,
                                            const FetchOptions& opts = {});
// Parses a manifest document (the body FetchManifest receives).
util::Result<RuntimeManifest> parseManifest(std::string_view body);

// Called with the bytes held so far and the total expected (negative when unknown).
using ProgressFn = std::function<void(int64_t held, int64_t total)>;

// Fetches url into dest, resuming from "<dest>.partial" with a range request. The address must be
// http or https. After a failure the partial file stays for the next attempt; dest exists only
// once the whole body has arrived.
util::Status Download(const util::Context& ctx, const std::string& url, const std::string& dest,
                      const ProgressFn& progress, const FetchOptions& opts = {});

// Success when the file's SHA-256, in lower-case hexadecimal, equals expected exactly;
// "SHA256 mismatch: expected <e>, got <g>" otherwise. The file is hashed piece by piece.
util::Status VerifySHA256(const std::string& path, const std::string& expected);

}  // namespace solvaren::runtime
