/*
 * Turns an install request into a sequence of status snapshots, with a state file as the lasting
 * result. Install claims the downloading flag and hands over to installSteps, which moves phase
 * and progress forward under mu and then calls notifyNow with the lock released. Failures go
 * through failWith, so the status text and the returned error are set together. Whether a runtime
 * counts as installed is worked out at query time from the loaded state and the files on disk, so
 * a converter deleted by hand is noticed without a restart.
 */
#include "runtime/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <mutex>

#include "util/files.h"
#include "util/project_fs.h"
#include "util/place.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace solvaren::runtime {

namespace {

// A missing or null key leaves its field empty, while a value of another type rejects the whole
// file: {"version": 7} gives nullopt, but {"version": null} gives a state with an empty version.
std::optional<RuntimeState> loadState(const std::string& path) {
  auto text = util::readFile(path);
  if (!text) return std::nullopt;
  auto j = util::parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  RuntimeState s;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"runtime", &s.runtime},
                {"version", &s.version},
                {"sha256", &s.sha256},
                {"installed_at", &s.installedAt},
                {"soffice_path", &s.sofficePath}};
  for (auto& f : fields) {
    auto it = j->find(f.key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *f.out = it->get<std::string>();
  }
  return s;
}

// stat follows links, so a link whose target is gone counts as missing. The empty path, as left by
// a state without soffice_path, is false as well.
bool fileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

util::OrderedJson toJson(const RuntimeStatus& s) {
  util::OrderedJson j;
  j["installed"] = s.Installed;
  j["version"] = s.Version;
  j["downloading"] = s.Downloading;
  j["progress"] = s.Progress;
  j["phase"] = s.Phase;
  // The error and system keys are added only when they carry something, so a reader of this JSON
  // has to treat their absence as no error and not the system's suite.
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.System) j["system"] = true;
  return j;
}

std::string runtimeBaseDir() {
  std::string data;
  // A relative XDG_DATA_HOME such as "data" is ignored, since it would make the runtime's place
  // depend on the working folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && util::isAbsPath(x)) data = x;
  else data = util::joinPath(util::homeDir(), ".local/share");
  return util::joinPath(data, "Solvaren/runtimes/libreoffice");
}

std::string nowISO(const util::Clock& clock) { return util::rfc3339(clock.now()); }

namespace {
// The regular-file test is needed because folders usually carry execute bits too and would pass
// access on their own.
bool executableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string findSystemSoffice() {
  for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice"})
    if (executableFile(p)) return p;
  return "";
}

// The defaults are filled in before stateFilePath is built from baseDir, and the state is loaded
// last because it needs that path. No lock is taken, as no other thread can hold the object yet.
RuntimeManager::RuntimeManager(RuntimeOptions o) : opts(std::move(o)) {
  if (opts.baseDir.empty()) opts.baseDir = runtimeBaseDir();
  if (!opts.clock) opts.clock = util::Clock::real();
  stateFilePath = util::joinPath(opts.baseDir, kStateFileName);
  state = loadState(stateFilePath);
}

std::shared_ptr<RuntimeManager> NewRuntimeManager(const std::string& downloadSite, bool useSystemOffice) {
  RuntimeOptions o;
  o.downloadSite = downloadSite;
  // The search runs once, here; systemUsable then tests the found path again at each query. A
  // suite installed later is not picked up until a new manager is built.
  if (useSystemOffice) o.systemSoffice = findSystemSoffice();
  return std::make_shared<RuntimeManager>(std::move(o));
}

// Callers must hold mu, shared or exclusive, because this reads state. The file is checked too, so
// a state whose converter has vanished does not count as installed.
bool RuntimeManager::downloadedLocked() const { return state && fileExists(state->sofficePath); }
// Needs no lock: it reads opts, which does not change after construction. With no system converter
// the path is empty and the result is false.
bool RuntimeManager::systemUsable() const { return executableFile(opts.systemSoffice); }
bool RuntimeManager::installedLocked() const { return downloadedLocked() || systemUsable(); }

bool RuntimeManager::IsInstalled() const {
  std::shared_lock lk(mu);
  return installedLocked();
}

std::string RuntimeManager::SofficePath() const {
  std::shared_lock lk(mu);
  // The system's converter is used only when the downloaded one is absent. If neither is there but
  // a state is loaded, the recorded path is still returned, so a non-empty result does not prove
  // that the file exists.
  if (!downloadedLocked() && systemUsable()) return opts.systemSoffice;
  return state ? state->sofficePath : "";
}

RuntimeStatus RuntimeManager::Status() const {
  std::shared_lock lk(mu);
  RuntimeStatus s;
  s.Installed = installedLocked();
  s.System = s.Installed && !downloadedLocked();
  // The recorded version describes the download, so it is hidden when the system's suite stands
  // in: a state with version "1.2" whose converter is gone gives an empty Version if the system's
  // is usable.
  s.Version = state && !s.System ? state->version : "";
  s.Downloading = downloading;
  s.Progress = progress;
  s.Phase = phase;
  s.Error = lastError;
  return s;
}

void RuntimeManager::setPhase(const std::string& p) {
  std::unique_lock lk(mu);
  phase = p;
}
void RuntimeManager::setProgress(double p) {
  std::unique_lock lk(mu);
  progress = p;
}
void RuntimeManager::setError(const std::string& e) {
  std::unique_lock lk(mu);
  lastError = e;
  phase = "error";
}

// Must not be called with mu held: Status locks it again, and a shared_mutex cannot be taken twice
// by one thread.
void RuntimeManager::notifyNow(const NotifyFn& notify) const {
  if (notify) notify(Status());
}

// The two messages may differ: text goes into the status with its context, while err is returned
// to the caller as it came. The error is published before this returns.
util::Status RuntimeManager::failWith(const std::string& text, util::Error err, const NotifyFn& notify) {
  setError(text);
  notifyNow(notify);
  return util::fail(std::move(err));
}

// The lock is held across the write, and the copy in memory changes only once the file is written.
// When the write fails, readers keep seeing the earlier state.
util::Status RuntimeManager::saveState(const RuntimeState& s) {
  std::unique_lock lk(mu);
  util::OrderedJson j;
  j["runtime"] = s.runtime;
  j["version"] = s.version;
  j["sha256"] = s.sha256;
  j["installed_at"] = s.installedAt;
  j["soffice_path"] = s.sofficePath;
  if (auto st = util::mkdirAll(util::dirName(stateFilePath), 0755); !st) return st;
  if (auto st = util::atomicWrite(stateFilePath, util::dumpJsonIndented(j), 0644); !st) return st;
  state = s;
  return util::ok();
}

util::Status RuntimeManager::Install(const util::Context& ctx, const NotifyFn& notify) {
  bool installed = IsInstalled();
  std::printf("[runtime] Install called, IsInstalled=%s\n", installed ? "true" : "false");
  std::fflush(stdout);
  // A usable system converter also counts here, so nothing is downloaded while one is present. The
  // done phase is set on a copy for the callback and is not stored in the manager.
  if (installed) {
    std::printf("[runtime] Already installed, skipping\n");
    std::fflush(stdout);
    if (notify) {
      auto s = Status();
      s.Phase = "done";
      s.Progress = 1;
      notify(s);
    }
    return util::ok();
  }
  {
    std::unique_lock lk(mu);
    // The test and the claim below share one exclusive lock, so of two simultaneous callers just
    // one goes on. The other gets an error and no notification.
    if (downloading) {
      lk.unlock();
      std::printf("[runtime] Already downloading, skipping\n");
      std::fflush(stdout);
      return util::fail("runtime installation already in progress");
    }
    downloading = true;
    progress = 0;
    phase = "fetching_manifest";
    lastError.clear();
  }
  std::printf("[runtime] Starting install flow\n");
  std::fflush(stdout);
  auto st = installSteps(ctx, notify);
  {
    std::unique_lock lk(mu);
    // Cleared after installSteps has returned, so the final "done" or "error" notification still
    // shows Downloading as true.
    downloading = false;
  }
  return st;
}

util::Status RuntimeManager::installSteps(const util::Context& ctx, const NotifyFn& notify) {
  notifyNow(notify);
  auto manifest = FetchManifest(ctx, opts.downloadSite, opts.fetch);
  if (!manifest) return failWith("failed to fetch manifest: " + manifest.error().message, manifest.error(), notify);

  auto it = manifest->builds.find(opts.platformKey);
  if (it == manifest->builds.end()) {
    std::string text = "no runtime available for platform " + opts.platformKey;
    return failWith(text, util::Error(text), notify);
  }
  const Build& build = it->second;
  // An empty or placeholder digest marks a build that is not published yet. This is decided before
  // a folder is made or a byte downloaded.
  if (build.sha256.empty() || build.sha256 == kPlaceholderDigest) {
    std::string text = "runtime package for " + opts.platformKey + " is not yet available — check back later";
    return failWith(text, util::Error(text), notify);
  }

  setPhase("downloading");
  notifyNow(notify);
  // The folders this installation makes, outermost first: a failure once the archive is whole
  // removes the archive and, when they are empty again, these.
  std::vector<std::string> made;
  // Has to run before mkdirAll, which would hide what was missing. If only /d exists and the base
  // is /d/a/b, made becomes /d/a, /d/a/b. The inner break ends the walk when dirName can shorten
  // the path no further.
  for (std::string d = util::cleanPath(opts.baseDir); !d.empty() && !util::fileExists(d); d = util::dirName(d)) {
    made.insert(made.begin(), d);
    if (util::dirName(d) == d) break;
  }
  if (auto st = util::mkdirAll(opts.baseDir, 0755); !st)
    return failWith("failed to create runtime dir: " + st.error().message, st.error(), notify);

  const std::string archive = util::joinPath(opts.baseDir, kArchiveName);
  auto putBack = [&] {
    if (auto gone = util::removeProjectEntry(opts.baseDir, kArchiveName); !gone)
      util::logf("[runtime] warning: the downloaded archive stays: {}", gone.error().message);
    // The folders made for the installation go again when they are empty.
    for (auto d = made.rbegin(); d != made.rend(); ++d) {
      // Walks from the innermost folder outwards, since a parent can be empty only after its child
      // has gone. Folders that existed before the installation are not in the list and stay.
      if (auto parent = util::openProjectFolder(util::dirName(*d), "", false))
        util::ignoreResult(util::removeEntryAt(parent->get(), util::baseName(*d), /*folder=*/true),
                           "a folder that is not empty, or cannot go, is the user's to keep");
    }
  };
  auto onProgress = [&](int64_t held, int64_t total) {
    // Without a known total there is no fraction to show, and the division would be by zero.
    // Otherwise 50 of 200 bytes gives 0.25.
    if (total < 1) return;
    setProgress(static_cast<double>(held) / static_cast<double>(total));
    notifyNow(notify);
  };
  if (auto st = Download(ctx, build.url, archive, onProgress, opts.fetch); !st)
    return failWith("download failed: " + st.error().message, st.error(), notify);

  {
    // Phase and progress change under one lock, so no reader sees "verifying" beside the
    // download's last fraction, as separate setPhase and setProgress calls would allow.
    std::unique_lock lk(mu);
    phase = "verifying";
    progress = 0;
  }
  notifyNow(notify);
  // The digest is checked before unpacking, so an archive that does not match never reaches the
  // extractor.
  if (auto st = VerifySHA256(archive, build.sha256); !st) {
    putBack();
    return failWith("integrity check failed: " + st.error().message, st.error(), notify);
  }

  {
    std::unique_lock lk(mu);
    phase = "installing";
    progress = 0;
  }
  notifyNow(notify);
  auto soffice = ExtractAndInstall(ctx, archive, opts.baseDir, opts.limits);
  if (!soffice) {
    putBack();
    return failWith("installation failed: " + soffice.error().message, soffice.error(), notify);
  }

  // The state is saved after the swap because runtime.json lies inside the folder being replaced;
  // written earlier, it would be moved away with the old contents.
  RuntimeState s{kRuntimeId, manifest->version, build.sha256, nowISO(*opts.clock), *soffice};
  if (auto st = saveState(s); !st)
    return failWith("failed to save state: " + st.error().message, st.error(), notify);

  // Installed: the archive is no longer needed, and a copy that stays only takes room.
  if (auto gone = util::removeProjectEntry(opts.baseDir, kArchiveName); !gone)
    util::logf("[runtime] warning: the downloaded archive stays: {}", gone.error().message);
  {
    std::unique_lock lk(mu);
    phase = "done";
    progress = 1;
  }
  notifyNow(notify);
  return util::ok();
}

util::Status RuntimeManager::Uninstall() {
  std::printf("[runtime] Uninstall called, baseDir=%s\n", opts.baseDir.c_str());
  std::fflush(stdout);
  // Held through the removal, so readers wait and then find both the folder and the state gone,
  // and Install cannot claim the flag midway.
  std::unique_lock lk(mu);
  if (downloading) return util::fail("cannot uninstall while downloading");
  if (!state && systemUsable())
    return util::fail("the office runtime comes from the system (" + opts.systemSoffice +
                      ") and cannot be removed here: remove it with the system's package manager");
  // Also runs when nothing is installed and no system converter is usable, which clears a partial
  // archive. On failure the state is kept.
  if (auto removed = util::removeTree(opts.baseDir); !removed)
    return util::fail("failed to remove runtime: " + removed.error().message);
  state.reset();
  return util::ok();
}

}  // namespace solvaren::runtime
