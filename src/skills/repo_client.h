// The skill catalogue client: reads the catalogue's index (registry.json under its base
// address), downloads a skill's zip archive and unpacks it into a project's skill folder, lists
// what is installed there and removes a skill. Each call is independent and blocks the caller;
// every request has an overall time limit (60 s, response body included).
//
// Unpacking is bounded and stays inside the install folder: only regular files and folders are
// written; entries whose names are absolute or hold a ".." part, links, devices and other kinds
// are skipped; nothing is written through a link already in the folder (files are replaced by
// rename, folders opened without following links); modes keep at most 0755 (no setuid, setgid
// or world-write); more than kMaxUnpackedBytes or kMaxArchiveEntries ends the unpacking with an
// error. The downloaded archive is kept in a temporary file that is always removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/project_fs.h"

namespace solvaren::skills {

// One catalogue entry.
struct RepoSkill {
  std::string Name;                       // name
  std::string Version;                    // version
  std::string Description;                // description
  std::string Author;                     // author
  std::vector<std::string> Tags;          // tags
  std::string ZipFile;                    // zip_file: empty means Name + ".zip"
  std::vector<std::string> Dependencies;  // dependencies: not installed with it
  int64_t Size = 0;                       // size: archive size in bytes, informative
  std::string Category;                   // category
  std::string Type;                       // type: "core_go" for an entry needing a compiled-in provider

  bool IsCoreGo() const { return Type == "core_go"; }
};

// The catalogue's index.
struct RepoRegistry {
  std::string Version;            // version
  std::string UpdatedAt;          // updated_at
  std::vector<RepoSkill> Skills;  // skills
};

// Decodes registry.json (unknown keys ignored, null as absent). The error names the position
// or the key whose value has the wrong type.
util::Result<RepoRegistry> parseRegistry(std::string_view body);
// The index as JSON with its keys (type only when set).
util::OrderedJson toJson(const RepoRegistry& registry);

// The archive's size bound while downloading, and the unpacked bounds.
inline constexpr int64_t kMaxArchiveBytes = 64LL << 20;
inline constexpr int64_t kMaxUnpackedBytes = 256LL << 20;
inline constexpr int kMaxArchiveEntries = 10000;
// The index's size bound.
inline constexpr size_t kMaxRegistryBytes = 8u << 20;

class RepoClient {
 public:
  // installDir: the folder that receives skills ("" when none is available); repoURL: the
  // catalogue's base address (no trailing slash needed); baseFolder: when set, the project
  // folder whose ".solvaren/skills" installDir is, reached from there through no link (a link
  // in the way: "mkdir failed: <path> is a symbolic link").
  RepoClient(std::string installDir, std::string repoURL, std::string baseFolder = "");

  const std::string& installDir() const { return installDir_; }
  const std::string& repoURL() const { return repoURL_; }
  // The overall limit of each request, body included (60 s).
  void setTimeout(util::Duration d) { timeout_ = d; }

  // GET <repoURL>/registry.json. Errors: "failed to fetch registry: …", "registry fetch failed
  // (HTTP <status>)", "invalid registry format: …"; a base address that is plain http to
  // another machine is refused before any request.
  util::Result<RepoRegistry> FetchRegistry() const;
  // Installed skill name (from its metadata, else the folder's name) → version ("" unknown).
  std::map<std::string, std::string> ListInstalled() const;
  // Downloads <repoURL>/<zip_file or name.zip> and unpacks it into installDir, whole or not at
  // all: the archive is unpacked beside installDir first, and only once all of it is there do
  // its top folders take the places of the installed ones (an installed folder of the same name
  // is replaced, links in it removed, never followed). A failure at any step leaves the
  // installed skills as they were. Errors:
  // "install directory not available", "download failed: …", "download failed (HTTP <status>)",
  // "temp file failed: …", "download write failed: …", "mkdir failed: …", "open zip failed: …",
  // "open zip entry failed: …", "extract file failed: …", "extract copy failed: …", "install
  // failed: rename <path>: …".
  // An archive whose folders nest deeper than Remove takes apart is refused before anything
  // is written ("extract file failed: <path> is nested deeper than 200 folders").
  util::Status Install(const RepoSkill& entry) const;
  // Removes the first installed folder whose read name (or folder name) is name, without
  // following links inside it. Errors: "install directory not available", "skill '<name>' not
  // found (no skills installed)", "skill '<name>' not found", and the removal's error.
  util::Status Remove(const std::string& name) const;
  // Removes every installed skill folder; the names removed, in folder order. Stops at the
  // first failure.
  util::Result<std::vector<std::string>> RemoveAll() const;

 private:
  // installDir, created when missing, opened through no link.
  util::Result<util::DirFd> openInstallDir() const;
  // Removes installDir's entry folderName, reached through no link when baseFolder is set.
  util::Status removeInstalled(const std::string& folderName) const;
  // Unpacks the downloaded archive and puts its top entries in place of the installed ones,
  // all of them or none.
  util::Status installWhole(const std::string& archivePath, const util::DirFd& root) const;

  std::string installDir_;
  std::string repoURL_;
  std::string baseFolder_;
  util::Duration timeout_;
};

// A client for the project folder baseFolder (its ".solvaren/skills"); with an empty
// baseFolder the working folder, and no install folder when that is unknown too.
RepoClient NewRepoClient(const std::string& baseFolder, const std::string& repoURL);

// How much one archive may unpack.
struct UnpackLimits {
  int64_t maxBytes = kMaxUnpackedBytes;
  int maxEntries = kMaxArchiveEntries;
};

// Unpacks the zip archive at archivePath into folder by the rules above.
util::Status extractZip(const std::string& archivePath, const std::string& folder, const UnpackLimits& limits = {});

}  // namespace solvaren::skills
