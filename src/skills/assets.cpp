/*
 * Brings a skill folder in line with a map of file contents, rewriting only what differs. The
 * folder is opened once, and the parent of each asset is then reached from that descriptor,
 * component by component. holdsSameBytes decides whether a write is needed, and replaceFileAt does
 * it relative to the open parent.
 */
#include "skills/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/clock.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/place.h"
#include "util/project_fs.h"
#include "util/writer.h"

namespace solvaren::skills {
namespace {


// Whether name in dir is a regular file (not a link) holding exactly data.
bool holdsSameBytes(int dir, const std::string& name, std::string_view data) {
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO without a writer; the S_ISREG
  // test then rejects it.
  auto opened = util::openEntryAt(dir, name, O_RDONLY | O_NONBLOCK);
  if (!opened) return false;
  int fd = *opened;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size();
  size_t at = 0;
  char buf[65536];
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as equal only when the full length was compared, which catches a file
    // that shrank after fstat. A read error counts as different, so the file is rewritten.
    if (n <= 0) {
      same = n == 0 && at == data.size();
      break;
    }
    // The length is tested first in case the file grew after fstat. For 70000 bytes, full reads
    // compare 65536 and then 4464, and a last read returns 0.
    if (at + static_cast<size_t>(n) > data.size() || data.compare(at, static_cast<size_t>(n), buf, static_cast<size_t>(n)) != 0)
      same = false;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

}  // namespace

// After a failure the call can be repeated: assets already written match and are skipped.
util::Status materializeAssets(const std::string& folder, const std::map<std::string, std::string>& assets) {
  auto root = util::openFolderNoFollow(folder);
  if (!root) return util::fail(util::wrap("mkdir " + folder, root.error()));
  for (const auto& [rel, data] : assets) {
    auto parts = util::relativeParts(rel);
    if (!parts) return util::fail(fmt::format("write {}: not a path inside the skill folder", rel));
    // "docs/a/b.md" splits into the name "b.md" and the folders docs and a, which are made when
    // missing.
    std::string name = parts->back();
    parts->pop_back();
    std::string parentPath = util::dirName(util::joinPath(folder, rel));
    auto parent = util::openParts(*root, *parts, true, util::kDirMode, folder);
    if (!parent) return util::fail(util::wrap("mkdir " + parentPath, parent.error()));
    // Only contents are compared, so a matching file keeps its present mode and modification time.
    if (holdsSameBytes(parent->get(), name, data)) continue;
    // Through util's writer: a temporary sibling renamed over the name (a link there is replaced,
    // never written through), a refused rename tried again for a while.
    util::ReplaceOptions opts;
    opts.mode = util::kFileMode;
    opts.retry = util::RenameRetry::Patient;
    if (auto st = util::replaceFileAt(parent->get(), parentPath, name,
                                      [&](util::WriteSink& out) { return out.write(data); }, opts);
        !st)
      return util::fail(util::wrap("write " + rel, st.error()));
  }
  return util::ok();
}

}  // namespace solvaren::skills
