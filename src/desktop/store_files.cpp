#include "desktop/store_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "util/files.h"
#include "util/log.h"

namespace solvaren::desktop {

namespace {

std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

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

util::Result<std::string> keepAside(const std::string& path, const std::string& reason) {
  const std::string base = path + ".unreadable-" + stamp();
  std::string target = base;
  for (int n = 2; exists(target); ++n) target = fmt::format("{}-{}", base, n);
  if (std::rename(path.c_str(), target.c_str()) != 0)
    return util::failf("keeping {} aside: {}", path, std::strerror(errno));
  util::logf("[desktop] {} cannot be read whole ({}); kept as {}", path, reason, target);
  return target;
}

util::Status keepAsideIfNotWhole(const std::string& path, const DocumentCheck& check) {
  std::string why = whyNotWhole(path, check);
  if (why.empty()) return util::ok();
  auto kept = keepAside(path, why);
  if (!kept) return util::fail(kept.error());
  return util::ok();
}

}  // namespace solvaren::desktop
