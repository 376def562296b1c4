// The presentation template cache: template files stored by content in one folder
// (<content_hash>.bin) and an index.json mapping each template name to its version, content
// hash and own file name. Nothing is kept in memory; every call reads the index from disk.
// Writes replace files by rename (never removing them first), so a reader sees the old or the
// new file. The folder is root/rel, and every read and write walks there from root without
// following a link (util/project_fs.h): a project cloned with its cache folder (or any folder on
// the way) linked elsewhere has nothing written there and nothing read from there. Put holds one lock per cache folder (within the process) from reading the index to
// renaming the new one into place, so concurrent puts of different templates keep both.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::skills {

struct CacheEntry {
  std::string Version;       // version
  std::string ContentHash;   // content_hash: the content file's name without ".bin"
  std::string TemplateFile;  // template_file: the template's own file name, as given
};

// Template name → entry.
using CacheIndex = std::map<std::string, CacheEntry>;

class TemplateCache {
 public:
  // rel: the cache folder below root ("" for root itself).
  explicit TemplateCache(std::string root, std::string rel = "");
  // root joined with rel.
  const std::string& dir() const { return dir_; }

  // The index has name, version is empty or equals the entry's, and the content file is there.
  // Never fails: any problem reads as absent.
  bool Has(const std::string& name, const std::string& version) const;
  // The content file's path. Errors: "template '<name>' not in cache", "cached file missing:
  // <path>".
  util::Result<std::string> GetPath(const std::string& name) const;
  // Stores data under its content hash (the supplied one when it is made of hexadecimal digits
  // only, else the SHA-256 of data in lower-case hexadecimal) and sets the entry of name.
  // Errors: "create cache dir: …" (such as "<path> is a symbolic link" for a link on the way),
  // "write template: …", and the index's own write errors.
  util::Status Put(const std::string& name, const std::string& version, const std::string& contentHash,
                   const std::string& templateFile, std::string_view data);

  // The index; empty when the file is missing, unreadable or not a JSON object. Entries that
  // are not objects, or whose content_hash is not hexadecimal (a forged index could otherwise
  // name a file outside the folder), are left out.
  CacheIndex loadIndex() const;
  // Writes the index as JSON indented by two blanks, replacing index.json by rename.
  util::Status saveIndex(const CacheIndex& index) const;

 private:
  // rel joined with name: the path below root.
  std::string below(const std::string& name) const;
  std::string contentPath(const std::string& hash) const;
  std::string root_;
  std::string rel_;
  std::string dir_;
};

inline TemplateCache NewTemplateCache(std::string root, std::string rel = "") {
  return TemplateCache(std::move(root), std::move(rel));
}

// Whether s is non-empty and made of hexadecimal digits only.
bool isHexDigits(std::string_view s);

}  // namespace solvaren::skills
