/*
 * Keeps templates on disk as content files named by hash, with a JSON index from template name to
 * entry. Put writes the content, then updates the index under the folder's lock; Has and GetPath
 * read the index and confirm that the content file is there, without taking that lock. File access
 * goes by paths relative to the root, while the joined path serves as lock key, result and message
 * text.
 */
#include "skills/template_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/project_fs.h"

namespace solvaren::skills {
namespace {

// An index larger than this is not a cache index this program wrote; it reads as empty.
constexpr size_t kMaxIndexBytes = 8u << 20;

// One lock per cache folder, by its absolute path, for the life of the process.
std::mutex& folderLock(const std::string& dir) {
  // tableMu covers only the lookup, so waiting on one folder does not hold up another. Entries are
  // never erased and each mutex sits behind a pointer, so the returned reference stays valid as
  // the map grows.
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(tableMu);
  auto& m = locks[util::absPath(dir)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// A regular file at rel below root itself (no link on the way or at the end).
bool isPlainFile(const std::string& root, const std::string& rel) {
  std::string folder = util::dirName(rel);
  // A bare name such as "ab12.bin" has the folder ".", which is passed as "" for root itself. The
  // false keeps a mere check from creating folders.
  auto dir = util::openProjectFolder(root, folder == "." ? "" : folder, false);
  if (!dir) return false;
  struct stat st;
  return ::fstatat(dir->get(), util::baseName(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool isHexDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// dir_ is built from the members, since the parameters are already moved from; this relies on dir_
// being declared last.
TemplateCache::TemplateCache(std::string root, std::string rel)
    : root_(std::move(root)), rel_(std::move(rel)), dir_(rel_.empty() ? root_ : util::joinPath(root_, rel_)) {}

std::string TemplateCache::below(const std::string& name) const { return rel_.empty() ? name : util::joinPath(rel_, name); }

std::string TemplateCache::contentPath(const std::string& hash) const { return util::joinPath(dir_, hash + ".bin"); }

CacheIndex TemplateCache::loadIndex() const {
  CacheIndex index;
  auto text = util::readProjectFile(root_, below("index.json"), kMaxIndexBytes);
  if (!text) return index;
  auto doc = util::parseJson(*text);
  if (!doc || !doc->is_object()) return index;
  for (const auto& [name, v] : doc->items()) {
    if (!v.is_object()) continue;
    CacheEntry e;
    e.Version = util::jsonStringOr(v, "version", "");
    e.ContentHash = util::jsonStringOr(v, "content_hash", "");
    e.TemplateFile = util::jsonStringOr(v, "template_file", "");
    // A missing hash reads as "" and is dropped here too. Put saves what this returns plus its own
    // entry, so entries dropped here leave the file at the next Put.
    if (!isHexDigits(e.ContentHash)) continue;
    index[name] = std::move(e);
  }
  return index;
}

// Takes no lock: a caller that reads, changes and saves must hold folderLock throughout, as Put
// does.
util::Status TemplateCache::saveIndex(const CacheIndex& index) const {
  util::OrderedJson doc = util::OrderedJson::object();
  for (const auto& [name, e] : index) {
    util::OrderedJson entry;
    entry["version"] = e.Version;
    entry["content_hash"] = e.ContentHash;
    entry["template_file"] = e.TemplateFile;
    doc[name] = std::move(entry);
  }
  return util::writeProjectFile(root_, below("index.json"), util::dumpJsonIndented(doc), util::kFileMode);
}

bool TemplateCache::Has(const std::string& name, const std::string& version) const {
  auto index = loadIndex();
  auto it = index.find(name);
  if (it == index.end()) return false;
  if (!version.empty() && it->second.Version != version) return false;
  return isPlainFile(root_, below(it->second.ContentHash + ".bin"));
}

util::Result<std::string> TemplateCache::GetPath(const std::string& name) const {
  auto index = loadIndex();
  auto it = index.find(name);
  if (it == index.end()) return util::fail(fmt::format("template '{}' not in cache", name), util::ErrorCode::NotFound);
  std::string path = contentPath(it->second.ContentHash);
  if (!isPlainFile(root_, below(it->second.ContentHash + ".bin")))
    return util::fail("cached file missing: " + path, util::ErrorCode::NotFound);
  return path;
}

util::Status TemplateCache::Put(const std::string& name, const std::string& version, const std::string& contentHash,
                                const std::string& templateFile, std::string_view data) {
  if (auto folder = util::openProjectFolder(root_, rel_, true); !folder)
    return util::fail(util::wrap("create cache dir", folder.error()));
  // "ab12" is used as given; "v1" is not hexadecimal, so the digest of data replaces it.
  std::string hash = isHexDigits(contentHash) ? contentHash : util::sha256Hex(data);
  // Content goes first: a failure after it leaves an unlisted file, not a new entry whose file is
  // missing.
  if (auto st = util::writeProjectFile(root_, below(hash + ".bin"), data, util::kFileMode); !st)
    return util::fail(util::wrap("write template", st.error()));
  std::lock_guard lk(folderLock(dir_));
  CacheIndex index = loadIndex();
  index[name] = CacheEntry{version, hash, templateFile};
  return saveIndex(index);
}

}  // namespace solvaren::skills
