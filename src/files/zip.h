// Zip archives (office packages) through libarchive. Reading stays within bounds whatever the
// archive claims: an entry inflates to at most kMaxPartBytes and all entries one reader inflates
// together to at most kMaxPackageBytes; an entry past a bound counts as one that cannot be read.
// Writing never replaces an existing file and leaves nothing behind when it fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "files/common.h"
#include "util/error.h"

namespace solvaren::files {

class ZipReader {
 public:
  // The file (a regular file only, RegularFile's errors) opened as a zip archive; one whose
  // directory cannot be read gives "zip: not a valid zip file".
  static util::Result<ZipReader> open(const std::string& path);

  // Entry names in the order of the archive's directory.
  const std::vector<std::string>& names() const { return names_; }

  using Want = std::function<bool(const std::string& name)>;
  using Take = std::function<void(const std::string& name, util::Result<std::string> data)>;
  // Goes through the archive once in directory order: each entry that want accepts is inflated
  // and handed to take with its bytes, or with why it could not be read (encrypted, damaged,
  // past a bound). An error only when the archive itself stops being readable part-way.
  util::Status read(const Want& want, const Take& take);
  // The content of the first entry named exactly name; "<name> not found in archive" (NotFound)
  // when there is none.
  util::Result<std::string> readFirst(const std::string& name);

 private:
  explicit ZipReader(RegularFile f) : file_(std::move(f)) {}
  RegularFile file_;
  std::vector<std::string> names_;
  size_t inflated_ = 0;  // over every read of this reader, against kMaxPackageBytes
};

struct ZipEntry {
  std::string name;
  std::string data;
};

// The zip bytes of the entries, in order, each compressed with Deflate.
util::Result<std::string> buildZip(const std::vector<ZipEntry>& entries);
// buildZip written to a new file at path (util::createAtomically with mode under the umask):
// an existing entry at path is never replaced (ErrorCode::Exists), and a failure while building
// or writing leaves no file.
util::Status createZipFile(const std::string& path, const std::vector<ZipEntry>& entries, mode_t mode = 0666);

}  // namespace solvaren::files
