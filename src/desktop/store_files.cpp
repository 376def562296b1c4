#include "desktop/store_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace solvaren::desktop {

namespace {

std::string stamp(const util::Clock& clock) { return util::formatLocal(clock.now(), "%Y%m%d-%H%M%S"); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void logSkipped(const std::string& label, const Skipped& skipped) {
  for (const auto& s : skipped) util::logf("[desktop] {}: skipped {}", label, s);
}

std::string whyNotWhole(const std::string& path, const DocumentCheck& check) {
  auto data = util::readFile(path);
  if (!data) {
    if (data.error().is(util::ErrorCode::NotFound)) return {};
    return data.error().message;
  }
  auto j = util::parseJson(*data);
  if (!j) return j.error().message;
  auto skipped = check(*j);
  if (!skipped) return skipped.error().message;
  if (skipped->empty()) return {};
  std::string why = skipped->front();
  if (skipped->size() > 1) why += fmt::format(" (and {} more)", skipped->size() - 1);
  return why;
}

util::Result<std::string> keepAside(const std::string& path, const std::string& reason, const util::Clock& clock) {
  const std::string base = path + ".unreadable-" + stamp(clock);
  std::string target = base;
  for (int n = 2; exists(target); ++n) target = fmt::format("{}-{}", base, n);
  if (std::rename(path.c_str(), target.c_str()) != 0)
    return util::failf("keeping {} aside: {}", path, std::strerror(errno));
  util::logf("[desktop] {} cannot be read whole ({}); kept as {}", path, reason, target);
  return target;
}

util::Status keepAsideIfNotWhole(const std::string& path, const DocumentCheck& check, const util::Clock& clock) {
  std::string why = whyNotWhole(path, check);
  if (why.empty()) return util::ok();
  auto kept = keepAside(path, why, clock);
  if (!kept) return util::fail(kept.error());
  return util::ok();
}

}  // namespace solvaren::desktop
