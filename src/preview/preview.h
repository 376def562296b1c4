// The file viewer's preview chain: providers asked in order, the first that takes a file and
// succeeds gives its preview. "advanced" converts office documents to PDF with the office
// runtime's converter and caches the PDFs under ~/.solvaren/cache/preview; "light" is the handler
// registry and takes every file. The chain is built once and only read afterwards (no lock).
//
// Conversions run one at a time (the converter keeps one profile in the cache folder), each into
// an empty output folder of its own whose result is then renamed to the cache name, so sources
// sharing a base name never collide and a stale or half-written file is never taken for a result.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/handler.h"
#include "files/registry.h"
#include "runtime/manager.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/task.h"

namespace solvaren::preview {

class PreviewProvider {
 public:
  virtual ~PreviewProvider() = default;
  virtual bool CanHandle(const std::string& path) const = 0;
  virtual std::string Name() const = 0;
  virtual util::Result<files::PreviewResult> Preview(const util::Context& ctx, const std::string& path) = 0;
};

// The plug-in id that switches the advanced preview off when the user disables it.
inline constexpr const char* kAdvancedPreviewPlugin = "advanced-preview";

// Whether the advanced preview is switched on; an empty function counts as on.
using EnabledFn = std::function<bool()>;

// The first 16 lower-case hex digits of SHA-256 over the path followed by the modification time
// in its standard text form ("2006-01-02 15:04:05.999999999 -0700 MST", local time).
std::string cacheKey(const std::string& path, util::WallTime modified);
// The modification time in that text form.
std::string modTimeText(util::WallTime t);

struct AdvancedOptions {
  std::string cacheDir;  // "" = ~/.solvaren/cache/preview
  util::Duration convertLimit = std::chrono::seconds(30);
  std::shared_ptr<util::Clock> clock = util::Clock::real();
};

// The largest document copied for a conversion.
inline constexpr size_t kMaxConvertedBytes = size_t{256} << 20;

// Converts office files to PDF with the runtime's converter, one at a time, each within
// convertLimit, with the converter's own profile in <cacheDir>/office-profile (never the user's).
class AdvancedProvider : public PreviewProvider {
 public:
  AdvancedProvider(std::shared_ptr<runtime::RuntimeManager> rm, AdvancedOptions opts = {});
  bool CanHandle(const std::string& path) const override;
  std::string Name() const override { return "advanced"; }
  util::Result<files::PreviewResult> Preview(const util::Context& ctx, const std::string& path) override;
  // Removes the cache's PDFs (regular files ending in ".pdf") older than maxAge.
  void CleanCache(util::Duration maxAge);

  const std::string& cacheDir() const { return opts.cacheDir; }
  EnabledFn enabled;

 private:
  // Converts a copy of the open file sourceFd (sourcePath: its name) into output.
  util::Status convert(const util::Context& ctx, int sourceFd, const std::string& sourcePath, const std::string& output);

  std::shared_ptr<runtime::RuntimeManager> rm;
  AdvancedOptions opts;
  std::mutex convertMu;  // one conversion at a time
};

class LightProvider : public PreviewProvider {
 public:
  explicit LightProvider(std::shared_ptr<const files::Registry> registry) : registry(std::move(registry)) {}
  bool CanHandle(const std::string&) const override { return true; }
  std::string Name() const override { return "light"; }
  util::Result<files::PreviewResult> Preview(const util::Context&, const std::string& path) override {
    return registry->Preview(path);
  }

 private:
  std::shared_ptr<const files::Registry> registry;
};

class PreviewManager {
 public:
  // With a runtime manager: the advanced provider first (and its cache cleaned once, on a task
  // joined when the manager goes); then the light provider over registry (a new one when none).
  PreviewManager(std::shared_ptr<runtime::RuntimeManager> rm, std::shared_ptr<const files::Registry> registry,
                 EnabledFn enabled, AdvancedOptions opts = {});
  ~PreviewManager();
  PreviewManager(const PreviewManager&) = delete;
  PreviewManager& operator=(const PreviewManager&) = delete;

  util::Result<files::PreviewResult> Preview(const util::Context& ctx, const std::string& path);
  // The first provider that takes the path, or "none".
  std::string ActiveProvider(const std::string& path) const;
  size_t providerCount() const { return providers.size(); }
  // Waits for the start-up clean-up (tests).
  void waitCleanup() { cleanup.joinAll(); }

 private:
  std::vector<std::unique_ptr<PreviewProvider>> providers;
  util::TaskGroup cleanup;
};

// The cache's maximum age, applied once at start.
inline constexpr util::Duration kCacheMaxAge = std::chrono::hours(24);

std::shared_ptr<PreviewManager> NewPreviewManager(std::shared_ptr<runtime::RuntimeManager> rm,
                                                  std::shared_ptr<const files::Registry> registry, EnabledFn enabled);

}  // namespace solvaren::preview
