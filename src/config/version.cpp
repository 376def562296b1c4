/*
 * Holds the program's version strings in process-wide variables, with one mutex guarding both the
 * setter and the getters.
 */
#include "config/version.h"

#include <mutex>

namespace solvaren::config {

namespace {
std::mutex mu;
std::string desktopVersion = "0.0.0";
std::string clientVersion = "unknown";
std::string codename;
}  // namespace

// One lock spans the three assignments, but each getter locks separately.
void SetVersions(const std::string& desktop, const std::string& client, const std::string& name) {
  std::lock_guard lk(mu);
  desktopVersion = desktop;
  clientVersion = client;
  codename = name;
}

// The returned copy is made before the lock is released.
std::string DesktopVersion() {
  std::lock_guard lk(mu);
  return desktopVersion;
}

std::string ClientVersion() {
  std::lock_guard lk(mu);
  return clientVersion;
}

std::string Codename() {
  std::lock_guard lk(mu);
  return codename;
}

}  // namespace solvaren::config
