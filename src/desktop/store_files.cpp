/*
 * Decides whether replacing a stored file would lose something and, if so, renames that file out
 * of the way. keepAsideIfNotWhole asks whyNotWhole for a reason, where an empty string means there
 * is nothing to keep. Any other reason goes to keepAside, which opens the folder and lets
 * keepAsideAt rename and log.
 */
#include "desktop/store_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/place.h"
#include "util/project_fs.h"

namespace solvaren::desktop {

namespace {

std::string stamp(const util::Clock& clock) { return util::formatLocal(clock.now(), "%Y%m%d-%H%M%S"); }

}  // namespace

void logSkipped(const std::string& label, const Skipped& skipped) {
  for (const auto& s : skipped) util::logf("[desktop] {}: skipped {}", label, s);
}

std::string whyNotWhole(const std::string& path, const DocumentCheck& check) {
  return whyNotWhole(util::readFile(path), check);
}

std::string whyNotWhole(const util::Result<std::string>& data, const DocumentCheck& check) {
  if (!data) {
    // A missing file counts as whole: there is nothing to lose.
    if (data.error().is(util::ErrorCode::NotFound)) return {};
    return data.error().message;
  }
  auto j = util::parseJson(*data);
  if (!j) return j.error().message;
  auto skipped = check(*j);
  if (!skipped) return skipped.error().message;
  if (skipped->empty()) return {};
  std::string why = skipped->front();
  // Three skipped parts give the first note followed by " (and 2 more)".
  if (skipped->size() > 1) why += fmt::format(" (and {} more)", skipped->size() - 1);
  return why;
}

util::Result<std::string> keepAsideAt(int dirFd, const std::string& dirPath, const std::string& name,
                                      const std::string& reason, const util::Clock& clock) {
  const std::string path = util::joinPath(dirPath, name);
  const std::string base = name + ".unreadable-" + stamp(clock);
  // Tries the plain stamped name first, then "-2", "-3" and so on, which matters when one file is
  // set aside twice within a second.
  for (int n = 1;; ++n) {
    const std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
    // With replace off, the rename itself finds out whether the name is taken, leaving no gap
    // between a test and the move.
    auto moved = util::renameEntryAt(dirFd, name, dirFd, target, /*replace=*/false);
    if (moved) {
      util::logf("[desktop] {} cannot be read whole ({}); kept as {}", path, reason, util::joinPath(dirPath, target));
      return util::joinPath(dirPath, target);
    }
    // Only a taken name is worth another try; any other error would repeat, so it ends the loop.
    if (moved.error() != EEXIST) return util::failf("keeping {} aside: {}", path, std::strerror(moved.error()));
  }
}

util::Result<std::string> keepAside(const std::string& path, const std::string& reason, const util::Clock& clock) {
  const std::string dir = util::dirName(path);
  auto folder = util::openProjectFolder(dir, "", false);
  if (!folder) return util::fail(util::wrap("keeping " + path + " aside", folder.error()));
  return keepAsideAt(folder->get(), dir, util::baseName(path), reason, clock);
}

util::Status keepAsideIfNotWhole(const std::string& path, const DocumentCheck& check, const util::Clock& clock) {
  std::string why = whyNotWhole(path, check);
  if (why.empty()) return util::ok();
  auto kept = keepAside(path, why, clock);
  if (!kept) return util::fail(kept.error());
  return util::ok();
}

}  // namespace solvaren::desktop
