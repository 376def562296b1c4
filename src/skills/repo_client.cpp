/*
 * Fetches a JSON index of skills, downloads a chosen zip archive and unpacks it into an install
 * folder, and lists or removes what lies there. An install streams the response into a temporary
 * file, closes it, opens the install folder as a descriptor and hands both to the unpacking
 * helpers, which read the archive twice: once to check names and depth, once to write. No record
 * of installed skills is kept, so a listing or removal scans the folder and reads names from
 * metadata files. The archive library must be found loaded before the archive helpers run.
 * Failures travel back as result values.
 */
#include "skills/repo_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "util/archive_api.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/place.h"
#include "util/http.h"
#include "util/project_fs.h"
#include "util/writer.h"
#include "util/strings.h"
#include "util/walk.h"

namespace solvaren::skills {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
// A skill's metadata file is read only this far when looking for its name and version.
constexpr size_t kMaxMetadataBytes = 1u << 20;

// ---- registry.json -----------------------------------------------------------------------

struct FieldError {
  // The full text for the caller, position included; parseRegistry passes it on unchanged.
  std::string message;
};

// Signed, unsigned and floating numbers share the default branch, where is_number tells them from
// null.
const char* kindOf(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::object:
      return "an object";
    case util::Json::value_t::array:
      return "an array";
    case util::Json::value_t::string:
      return "a string";
    case util::Json::value_t::boolean:
      return "a boolean";
    default:
      return v.is_number() ? "a number" : "null";
  }
}

// An absent key and an explicit null both succeed and leave out as it was, so the caller's default
// survives. The where prefix places the error: with where "skills[2]." and key "name", a value of
// 5 gives "skills[2].name: a number where text belongs".
std::optional<FieldError> readText(const util::Json& obj, const char* key, const std::string& where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return FieldError{fmt::format("{}{}: {} where text belongs", where, key, kindOf(*it))};
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<FieldError> readTextList(const util::Json& obj, const char* key, const std::string& where,
                                       std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return FieldError{fmt::format("{}{}: {} where a list belongs", where, key, kindOf(*it))};
  // Cleared once the value is known to be a list, so an absent or null key keeps what out held.
  out.clear();
  for (const auto& item : *it) {
    // A null item becomes an empty string instead of being dropped: ["a", null, "b"] gives three
    // items and keeps their positions.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return FieldError{fmt::format("{}{}: {} where text belongs", where, key, kindOf(item))};
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<FieldError> readInt(const util::Json& obj, const char* key, const std::string& where, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  std::optional<int64_t> v;
  // A floating value is not converted, not even 5.0: v stays empty and the error reads "a number
  // where a 64-bit integer belongs". An integer for which jsonToInt64 yields nothing ends the same
  // way.
  if (it->is_number_integer() || it->is_number_unsigned()) v = util::jsonToInt64(*it);
  if (!v) return FieldError{fmt::format("{}{}: {} where a 64-bit integer belongs", where, key, kindOf(*it))};
  out = *v;
  return std::nullopt;
}

// ---- files -------------------------------------------------------------------------------

std::string tempDir() {
  // An empty TMPDIR counts as unset; taken literally it would give an empty folder path.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// The value of the first line of a skill's metadata that begins (after blanks) with key and a
// colon, without surrounding blanks and quote characters. SKILL.yaml first, then skill.yaml.
std::string readMetadataField(const std::string& folder, std::string_view key) {
  // With the colon in the prefix, a search for name does not match a line that starts with
  // "namespace:".
  std::string prefix = std::string(key) + ":";
  for (const char* file : {"SKILL.yaml", "skill.yaml"}) {
    auto text = util::readFilePrefix(util::joinPath(folder, file), kMaxMetadataBytes);
    // An unreadable first file leads on to the second spelling, and so does one that lacks the
    // key.
    if (!text) continue;
    for (const std::string& line : util::lines(*text)) {
      // This is a line scan, not a YAML parse: indentation is dropped, so a nested key matches as
      // well as a top-level one, and the earliest line wins.
      std::string_view t = util::trimSpace(line);
      if (!t.starts_with(prefix)) continue;
      std::string_view v = util::trimSpace(t.substr(prefix.size()));
      // The first match ends the search even if its value is empty, so a bare "version:" in
      // SKILL.yaml hides a version given in skill.yaml. A line reading version: "1.2" yields 1.2
      // without the quotes.
      return std::string(util::trim(v, "\"'"));
    }
  }
  return "";
}

// The name users see and pass to Remove. It can differ from the folder's name, which is what the
// removal itself needs, so callers keep both.
std::string installedName(const std::string& folder, const std::string& folderName) {
  std::string name = readMetadataField(folder, "name");
  return name.empty() ? folderName : name;
}


// The temporary archive, removed with the object.
struct TempZip {
  // The folder the archive was created in, held open so that the destructor removes the name from
  // that same folder even if the path has since come to mean another.
  util::DirFd dir;
  // Empty until the file has been created, which keeps the destructor from removing an entry this
  // object did not make.
  std::string name;
  std::string path;
  // Owned while not negative. Code that closes it early must set it back to -1, or the destructor
  // closes the number a second time.
  int fd = -1;
  ~TempZip() {
    if (fd >= 0) ::close(fd);
    if (!name.empty())
      util::ignoreResult(util::removeEntryAt(dir.get(), name),
                         "a scratch archive left in the temporary folder is the system's to clear");
  }
};

util::Result<int> createTempZip(TempZip& tmp) {
  std::string dir = tempDir();
  auto folder = util::openProjectFolder(dir, "", false);
  if (!folder) return util::fail(folder.error());
  tmp.dir = std::move(*folder);
  // A clash with an existing name is tried again with fresh random digits, up to 16 times; any
  // other error ends the attempt at once.
  for (int i = 0; i < 16; ++i) {
    std::string name = "solvaren-skill-" + util::randomHex(8) + ".zip";
    std::string path = util::joinPath(dir, name);
    // O_EXCL makes creation fail if the name exists in any form, a link included, so the download
    // cannot land in someone else's file. Mode 0600 keeps other users from reading it.
    auto fd = util::openEntryAt(tmp.dir.get(), name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) {
      tmp.name = name;
      tmp.path = path;
      tmp.fd = *fd;
      return *fd;
    }
    if (fd.error() != EEXIST) return util::fail(fmt::format("open {}: {}", path, util::errnoText(fd.error())));
  }
  return util::fail("open " + dir + ": no free temporary name");
}

// ---- unpacking ---------------------------------------------------------------------------

// The library, once an entry point has found it loaded.
const util::ArchiveApi& la() { return **util::archiveLibrary(); }

struct ArchiveReader {
  // Null when the library is missing or the allocation fails. openArchive reports both as out of
  // memory, so callers check archiveLibrary first to give the true reason.
  struct archive* a = util::archiveLibrary() ? la().read_new() : nullptr;
  ~ArchiveReader() {
    if (a) la().read_free(a);
  }
  std::string error() const {
    const char* e = la().error_string(a);
    return e ? e : "unknown archive error";
  }
};

// Writes the current entry's data to name in parent through util's writer (a temporary sibling
// renamed over the name: a link there is replaced, never written through).
util::Status extractFile(ArchiveReader& r, const util::DirFd& parent, const std::string& name, const std::string& path,
                         mode_t mode, int64_t maxBytes, int64_t& unpacked) {
  // Writes through parent's descriptor; path serves the folder text given to the writer. The
  // caller's unpacked total runs on from one entry to the next, so maxBytes bounds the whole
  // archive, not one file.
  util::ReplaceOptions opts;
  // Created with the stored mode capped at 0755; the umask applies as to any new file.
  opts.mode = mode;
  opts.masked = true;
  auto st = util::replaceFileAt(
      parent.get(), util::dirName(path), name,
      [&](util::WriteSink& out) -> util::Status {
        char buf[65536];
        for (;;) {
          la_ssize_t n = la().read_data(r.a, buf, sizeof buf);
          if (n == 0) return util::ok();
          if (n < 0) return util::fail("extract copy failed: " + r.error());
          unpacked += n;
          // Counted from bytes really produced, not from the sizes the archive declares, and
          // tested before the write, so the block that crosses the limit is not written. A total
          // of exactly maxBytes passes.
          if (unpacked > maxBytes)
            return util::fail(fmt::format("extract copy failed: the archive unpacks to more than {} bytes", maxBytes));
          if (auto w = out.write(std::string_view(buf, static_cast<size_t>(n))); !w)
            return util::fail(util::wrap("extract copy failed", w.error()));
        }
      },
      opts);
  // A failure of the copy is in its words already; the writer's own steps are the file's.
  if (!st && !st.error().message.starts_with("extract copy failed: "))
    return util::fail(util::wrap("extract file failed", st.error()));
  return st;
}

// The archive opened for reading, or the "open zip failed" error.
util::Status openArchive(ArchiveReader& r, const std::string& archivePath) {
  if (!r.a) return util::fail("open zip failed: out of memory");
  // The seekable reader works from the zip's central directory, so it needs a real file and not a
  // stream; this is one reason the download goes to disk first.
  la().read_support_format_zip_seekable(r.a);
  if (la().read_open_filename(r.a, archivePath.c_str(), 65536) != ARCHIVE_OK)
    return util::fail("open zip failed: " + r.error());
  return util::ok();
}

// Every entry's name, before anything is written: an archive whose folders nest deeper than a
// removal takes apart would install a skill that could never be removed.
util::Status checkDepth(const std::string& archivePath, const std::string& folder) {
  // Uses a reader of its own because headers are read forward once; extractInto opens the archive
  // again for the writing pass.
  ArchiveReader r;
  if (auto st = openArchive(r, archivePath); !st) return st;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = la().read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return util::ok();
    // ARCHIVE_WARN still delivers a usable entry. The failed and fatal codes are lower numbers, so
    // this test stops on those alone.
    if (rc < ARCHIVE_WARN) return util::fail("open zip entry failed: " + r.error());
    const char* rawName = la().entry_pathname(e);
    if (!rawName) continue;
    auto parts = util::relativeParts(rawName);
    if (!parts) continue;
    // The folders of the entry below the skill's own (the first part).
    const size_t folders = parts->size() - (la().entry_filetype(e) == AE_IFDIR ? 1 : 2);
    // For "demo/a/b.txt" there are 3 parts, less 2 for the skill's folder and the file, which
    // makes 1 folder; the folder entry "demo/a/" gives 2 - 1 = 1 too. A lone top-level file would
    // make the unsigned subtraction wrap, hence the test for at least two parts.
    if (parts->size() >= 2 && folders > static_cast<size_t>(util::kMaxTreeDepth))
      return util::fail(fmt::format("extract file failed: {} is nested deeper than {} folders",
                                    util::joinPath(folder, util::join(*parts, "/")), util::kMaxTreeDepth));
  }
}

util::Status extractInto(const std::string& archivePath, const util::DirFd& rootFd, const std::string& folder,
                         const UnpackLimits& limits) {
  // Must come before checkDepth, whose reader calls la(), and la() dereferences the library
  // without a check.
  if (auto lib = util::archiveLibrary(); !lib) return util::fail("open zip failed: " + lib.error().message);
  if (auto st = checkDepth(archivePath, folder); !st) return st;
  ArchiveReader r;
  if (auto st = openArchive(r, archivePath); !st) return st;
  int64_t unpacked = 0;
  int entries = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = la().read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return util::fail("open zip entry failed: " + r.error());
    // Counts each header, including entries skipped below, so an archive full of links or unusable
    // names still reaches the limit. With a limit of 10000, entry 10001 fails.
    if (++entries > limits.maxEntries)
      return util::fail(fmt::format("extract file failed: the archive holds more than {} entries", limits.maxEntries));
    const char* rawName = la().entry_pathname(e);
    if (!rawName) continue;
    auto parts = util::relativeParts(rawName);
    if (!parts) continue;  // absolute, "..", or naming nothing: never outside the folder
    mode_t type = la().entry_filetype(e);
    // Asked apart from the type because a hard link entry can carry the type of a regular file;
    // the type test alone would let it through.
    bool link = la().entry_symlink(e) != nullptr || la().entry_hardlink(e) != nullptr;
    std::string path = util::joinPath(folder, util::join(*parts, "/"));
    if (type == AE_IFDIR && !link) {
      // Every part is opened in turn below rootFd, and missing ones are created, so a folder entry
      // may come before or after the files inside it.
      if (auto made = util::openParts(rootFd, *parts, true, util::kDirMode, folder); !made)
        return util::fail(util::wrap("extract file failed", made.error()));
      continue;
    }
    if (type != AE_IFREG || link) continue;  // links, devices, FIFOs and sockets are skipped
    std::string name = parts->back();
    parts->pop_back();
    // Zips may leave out folder entries, so the parents are created here as needed. For a file at
    // the top of the archive parts is now empty and the parent is the root itself.
    auto parent = util::openParts(rootFd, *parts, true, util::kDirMode, folder);
    if (!parent) return util::fail(util::wrap("extract file failed", parent.error()));
    // The mask drops setuid, setgid, sticky and the write bits of group and others: 04777 becomes
    // 0755 and 0666 becomes 0644.
    mode_t mode = la().entry_perm(e) & 0755;
    // Stops at the first failure; files written by earlier entries stay where they are.
    if (auto st = extractFile(r, *parent, name, path, mode, limits.maxBytes, unpacked); !st) return st;
  }
  return util::ok();
}

}  // namespace

// ---- registry ----------------------------------------------------------------------------

util::Result<RepoRegistry> parseRegistry(std::string_view body) {
  auto doc = util::parseJson(body);
  if (!doc) return util::fail(doc.error());
  if (!doc->is_object()) return util::fail(fmt::format("the index is {}, not an object", kindOf(*doc)));
  RepoRegistry reg;
  std::optional<FieldError> err;
  // Each step runs only while err is empty, so the message names the first bad value in this
  // reading order, not in the order of the document.
  if (!err) err = readText(*doc, "version", "", reg.Version);
  if (!err) err = readText(*doc, "updated_at", "", reg.UpdatedAt);
  if (auto it = doc->find("skills"); !err && it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      err = FieldError{fmt::format("skills: {} where a list belongs", kindOf(*it))};
    } else {
      for (size_t i = 0; i < it->size() && !err; ++i) {
        const util::Json& e = (*it)[i];
        RepoSkill s;
        std::string where = fmt::format("skills[{}].", i);
        // A null entry is kept as an empty skill, so later entries keep their index.
        if (e.is_null()) {
          reg.Skills.push_back(std::move(s));
          continue;
        }
        if (!e.is_object()) {
          err = FieldError{fmt::format("skills[{}]: {} where an entry belongs", i, kindOf(e))};
          break;
        }
        if (!err) err = readText(e, "name", where, s.Name);
        if (!err) err = readText(e, "version", where, s.Version);
        if (!err) err = readText(e, "description", where, s.Description);
        if (!err) err = readText(e, "author", where, s.Author);
        if (!err) err = readTextList(e, "tags", where, s.Tags);
        if (!err) err = readText(e, "zip_file", where, s.ZipFile);
        if (!err) err = readTextList(e, "dependencies", where, s.Dependencies);
        if (!err) err = readInt(e, "size", where, s.Size);
        if (!err) err = readText(e, "category", where, s.Category);
        if (!err) err = readText(e, "type", where, s.Type);
        // Also reached after a bad field, but then the loop ends and reg is dropped in favour of
        // the error.
        reg.Skills.push_back(std::move(s));
      }
    }
  }
  if (err) return util::fail(err->message);
  return reg;
}

util::OrderedJson toJson(const RepoRegistry& registry) {
  util::OrderedJson j;
  j["version"] = registry.Version;
  j["updated_at"] = registry.UpdatedAt;
  // Set explicitly so that an index without skills is written as [] and not as null.
  j["skills"] = util::OrderedJson::array();
  for (const auto& s : registry.Skills) {
    util::OrderedJson e;
    e["name"] = s.Name;
    e["version"] = s.Version;
    e["description"] = s.Description;
    e["author"] = s.Author;
    e["tags"] = s.Tags;
    e["zip_file"] = s.ZipFile;
    e["dependencies"] = s.Dependencies;
    e["size"] = s.Size;
    e["category"] = s.Category;
    // Left out when empty; parseRegistry treats the missing key as empty text, so the value
    // survives a round trip.
    if (!s.Type.empty()) e["type"] = s.Type;
    j["skills"].push_back(std::move(e));
  }
  return j;
}

// ---- client ------------------------------------------------------------------------------

RepoClient::RepoClient(std::string installDir, std::string repoURL, std::string baseFolder)
    : installDir_(std::move(installDir)),
      repoURL_(std::move(repoURL)),
      baseFolder_(std::move(baseFolder)),
      timeout_(kRequestTimeout) {
  while (!repoURL_.empty() && repoURL_.back() == '/') repoURL_.pop_back();
}

RepoClient NewRepoClient(const std::string& baseFolder, const std::string& repoURL) {
  std::string base = baseFolder.empty() ? util::currentDir() : baseFolder;
  // With no base the install folder is empty. FetchRegistry still works, ListInstalled returns
  // nothing, and the install and removal methods fail with "install directory not available".
  if (base.empty()) return RepoClient("", repoURL);
  // The base is passed along as well, which makes the client reach the skills folder through the
  // project folder: "/p" gives "/p/.solvaren/skills".
  return RepoClient(util::joinPath(base, ".solvaren", "skills"), repoURL, base);
}

util::Result<RepoRegistry> RepoClient::FetchRegistry() const {
  if (auto st = config::CheckDownloadAddress(repoURL_); !st) return util::fail(st.error());
  util::HttpRequest req;
  // The constructor cut trailing slashes from the address, so exactly one separates it from the
  // file name.
  req.url = repoURL_ + "/registry.json";
  req.timeout = timeout_;
  auto resp = util::httpOpen(util::Context::background(), req);
  if (!resp) return util::fail(util::wrap("failed to fetch registry", resp.error()));
  if ((*resp)->status() != 200) {
    (*resp)->close();
    return util::fail(fmt::format("registry fetch failed (HTTP {})", (*resp)->status()));
  }
  // The limit bounds memory, since the whole body is held before parsing. A failure to read it is
  // reported as an invalid format too.
  auto body = (*resp)->readAll(util::Context::background(), kMaxRegistryBytes);
  if (!body) return util::fail(util::wrap("invalid registry format", body.error()));
  auto reg = parseRegistry(*body);
  if (!reg) return util::fail(util::wrap("invalid registry format", reg.error()));
  return reg;
}

std::map<std::string, std::string> RepoClient::ListInstalled() const {
  std::map<std::string, std::string> out;
  if (installDir_.empty()) return out;
  auto listing = util::listDir(installDir_);
  // A folder that is missing or cannot be listed gives the same empty map as one without skills.
  if (!listing.ok()) return out;
  for (const auto& e : listing.entries) {
    if (!e.isDir) continue;
    std::string folder = util::joinPath(installDir_, e.name);
    // Two folders whose metadata give the same name share one key, and the one listed later
    // supplies the version.
    out[installedName(folder, e.name)] = readMetadataField(folder, "version");
  }
  return out;
}

util::Status RepoClient::Install(const RepoSkill& entry) const {
  if (installDir_.empty()) return util::fail("install directory not available");
  if (auto st = config::CheckDownloadAddress(repoURL_); !st) return util::fail(st.error());
  util::HttpRequest req;
  // An entry named "demo" without ZipFile is fetched as demo.zip. A given ZipFile is appended to
  // the address as it stands.
  req.url = repoURL_ + "/" + (entry.ZipFile.empty() ? entry.Name + ".zip" : entry.ZipFile);
  req.timeout = timeout_;
  auto resp = util::httpOpen(util::Context::background(), req);
  if (!resp) return util::fail(util::wrap("download failed", resp.error()));
  if ((*resp)->status() != 200) {
    (*resp)->close();
    return util::fail(fmt::format("download failed (HTTP {})", (*resp)->status()));
  }
  TempZip tmp;
  if (auto fd = createTempZip(tmp); !fd) {
    (*resp)->close();
    return util::fail(util::wrap("temp file failed", fd.error()));
  }
  int64_t received = 0;
  for (;;) {
    auto piece = (*resp)->read(util::Context::background());
    if (!piece) return util::fail(util::wrap("download write failed", piece.error()));
    if (!*piece) break;
    received += static_cast<int64_t>((*piece)->size());
    // Checked before the piece is written, so the temporary file stays within the limit. The count
    // comes from received bytes; the entry's Size plays no part.
    if (received > kMaxArchiveBytes) {
      (*resp)->close();
      return util::fail(fmt::format("download write failed: the archive is larger than {} bytes", kMaxArchiveBytes));
    }
    if (!util::writeAll(tmp.fd, **piece))
      return util::fail(fmt::format("download write failed: write {}: {}", tmp.path, util::errnoText(errno)));
  }
  // Closed before unpacking because close can be the call that reports a failed write, and the
  // archive is then opened again by its path.
  if (::close(tmp.fd) != 0) {
    // Reset on failure as well: the number may already belong to another open file, which the
    // destructor would then close.
    tmp.fd = -1;
    return util::fail(fmt::format("download write failed: close {}: {}", tmp.path, util::errnoText(errno)));
  }
  tmp.fd = -1;
  // Opened after the download is complete, so a failed download does not create the install
  // folder.
  auto root = openInstallDir();
  if (!root) return util::fail(util::wrap("mkdir failed", root.error()));
  // The empty braces take the default UnpackLimits: 256 MiB unpacked and 10000 entries.
  return extractInto(tmp.path, *root, installDir_, {});
}

util::Result<util::DirFd> RepoClient::openInstallDir() const {
  if (baseFolder_.empty()) {
    // Without a base folder only the last part of installDir_ is held to be no link.
    if (auto st = util::mkdirAll(installDir_, util::kDirMode); !st) return util::fail(st.error());
    return util::openFolderNoFollow(installDir_);
  }
  // A cloned project's ".solvaren" or ".solvaren/skills" may be a link to somewhere else: the
  // archive is unpacked only into the project's own folder.
  return util::openProjectFolder(baseFolder_, ".solvaren/skills", true);
}

// Takes the folder's name on disk, not the name from its metadata.
util::Status RepoClient::removeInstalled(const std::string& folderName) const {
  if (baseFolder_.empty()) return util::removeTree(util::joinPath(installDir_, folderName));
  // Through the project's own folders only: a ".solvaren/skills" that is a link is refused.
  return util::removeProjectEntry(baseFolder_, ".solvaren/skills/" + folderName);
}

util::Status RepoClient::Remove(const std::string& name) const {
  if (installDir_.empty()) return util::fail("install directory not available");
  auto listing = util::listDir(installDir_);
  if (!listing.ok()) return util::fail(fmt::format("skill '{}' not found (no skills installed)", name));
  for (const auto& e : listing.entries) {
    if (!e.isDir) continue;
    std::string folder = util::joinPath(installDir_, e.name);
    // A folder whose metadata gives a name is found by that name alone: folder "a" naming itself
    // "b" answers to "b". The first match ends the search.
    if (installedName(folder, e.name) == name) return removeInstalled(e.name);
  }
  return util::fail(fmt::format("skill '{}' not found", name));
}

util::Result<std::vector<std::string>> RepoClient::RemoveAll() const {
  if (installDir_.empty()) return util::fail("install directory not available");
  std::vector<std::string> removed;
  auto listing = util::listDir(installDir_);
  if (!listing.ok()) return removed;
  for (const auto& e : listing.entries) {
    if (!e.isDir) continue;
    std::string folder = util::joinPath(installDir_, e.name);
    // Read before the removal, because the metadata file goes with the folder.
    std::string name = installedName(folder, e.name);
    // Folders removed before the failure stay removed, but the caller gets the error and not their
    // names.
    if (auto st = removeInstalled(e.name); !st) return util::fail(st.error());
    removed.push_back(name);
  }
  return removed;
}

util::Status extractZip(const std::string& archivePath, const std::string& folder, const UnpackLimits& limits) {
  if (auto lib = util::archiveLibrary(); !lib) return util::fail("open zip failed: " + lib.error().message);
  {
    // Opened once ahead of the folder, so an unreadable archive is reported before any trouble
    // with the folder. The scope closes this reader before extractInto opens its own.
    ArchiveReader r;
    if (auto st = openArchive(r, archivePath); !st) return st;
  }
  auto rootFd = util::openProjectFolder(folder, "", false);
  if (!rootFd) return util::fail("extract file failed: " + rootFd.error().message);
  return extractInto(archivePath, *rootFd, folder, limits);
}

}  // namespace solvaren::skills
