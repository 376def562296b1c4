// RuntimeManager: the office runtime the advanced preview converts with. It knows whether the
// runtime is installed and where its converter is, installs it on request (manifest, download,
// digest check, unpacking into a staging folder, swap into place, state file) while publishing
// its progress, and removes it. One manager is built at start and shared by the preview chain and
// the window.
//
// Folders: B (baseDir) holds the unpacked runtime, the state file "runtime.json" and, while
// downloading, "runtime-download.tar.zst"; "<B>.staging" and "<B>.old" exist only during an
// installation. A download that breaks off keeps its partial archive for the next attempt; a
// failure after the archive is whole (digest, unpacking, no converter) removes it, and the folders
// the installation made when they are empty again, so the data folder is as it was.
//
// The system's office suite, when one is installed (systemSoffice), stands in for the runtime while
// none has been downloaded: the status reports it installed with `System` set, conversions use it,
// and Uninstall refuses to remove it (it belongs to the system's package manager). A downloaded
// runtime, when present, takes precedence and is removed as before.
//
// Lock: `mu` (reader/writer) guards state, downloading, progress, phase and lastError. Readers
// take it shared and check the converter file while holding it; writers take it exclusively for
// single updates, for saving the state and for the whole of Uninstall. Network, disk and
// unpacking run without it, and the notify function is always called without it. Only one
// installation runs at a time.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/fetch.h"
#include "runtime/install.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::runtime {

inline constexpr const char* kRuntimeId = "advanced-preview";
inline constexpr const char* kStateFileName = "runtime.json";
inline constexpr const char* kArchiveName = "runtime-download.tar.zst";

struct RuntimeState {
  std::string runtime;
  std::string version;
  std::string sha256;
  std::string installedAt;  // installed_at
  std::string sofficePath;  // soffice_path
};

struct RuntimeStatus {
  bool Installed = false;
  std::string Version;
  bool Downloading = false;
  double Progress = 0;
  std::string Phase;
  std::string Error;
  bool System = false;  // the installed runtime is the system's office suite
};
// Keys installed, version, downloading, progress, phase, error (left out when empty) and system
// (only when true).
util::OrderedJson toJson(const RuntimeStatus& s);

// B: "Solvaren/runtimes/libreoffice" under $XDG_DATA_HOME when it is absolute, else under
// ~/.local/share.
std::string runtimeBaseDir();
// The current local time in RFC 3339 with seconds and the zone offset.
std::string nowISO(const util::Clock& clock);
// The system's office converter: the first of /usr/bin/soffice and /usr/bin/libreoffice that is an
// executable regular file (after links), else "".
std::string findSystemSoffice();

struct RuntimeOptions {
  std::string baseDir;       // "" = runtimeBaseDir()
  std::string downloadSite;  // where the manifest is fetched from
  std::string platformKey = kPlatformKey;
  std::string systemSoffice;  // the system's converter, "" = none (see findSystemSoffice)
  FetchOptions fetch;
  ExtractLimits limits;
  std::shared_ptr<util::Clock> clock = util::Clock::real();
};

class RuntimeManager {
 public:
  using NotifyFn = std::function<void(const RuntimeStatus&)>;

  // Loads the state file; a missing or undecodable one leaves the runtime not installed.
  explicit RuntimeManager(RuntimeOptions opts);

  bool IsInstalled() const;
  std::string SofficePath() const;
  RuntimeStatus Status() const;
  // Runs the installation flow; notify, when given, receives a status at each step.
  util::Status Install(const util::Context& ctx, const NotifyFn& notify);
  // Removes B; refused while an installation runs, and refused when the only runtime is the
  // system's.
  util::Status Uninstall();

  const std::string& baseDir() const { return opts.baseDir; }
  const std::string& stateFile() const { return stateFilePath; }

 private:
  util::Status installSteps(const util::Context& ctx, const NotifyFn& notify);
  util::Status failWith(const std::string& text, util::Error err, const NotifyFn& notify);
  void notifyNow(const NotifyFn& notify) const;
  void setPhase(const std::string& p);
  void setProgress(double p);
  void setError(const std::string& e);
  util::Status saveState(const RuntimeState& s);
  bool installedLocked() const;
  bool downloadedLocked() const;
  bool systemUsable() const;

  RuntimeOptions opts;
  std::string stateFilePath;

  mutable std::shared_mutex mu;
  std::optional<RuntimeState> state;
  bool downloading = false;
  double progress = 0;
  std::string phase;
  std::string lastError;
};

// NewRuntimeManager: B from runtimeBaseDir(), the manifest from downloadSite, the system's converter
// from findSystemSoffice() unless useSystemOffice is false (a downloaded runtime only).
std::shared_ptr<RuntimeManager> NewRuntimeManager(const std::string& downloadSite, bool useSystemOffice = true);

}  // namespace solvaren::runtime
