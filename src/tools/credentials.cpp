#include "tools/credentials.h"

namespace solvaren::tools {

namespace {

// Each place once: its name, and whether it is a folder whose every entry is a credential.
struct Place {
  const char* name;
  bool folder;
};
constexpr Place kPlaces[] = {
    {".ssh", true}, {".aws", true}, {".env", false}, {"credentials*", false}, {".gitconfig", false},
};

}  // namespace

const std::vector<std::string>& credentialPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const Place& p : kPlaces) out.push_back(std::string("*/") + p.name + (p.folder ? "/*" : ""));
    return out;
  }();
  return patterns;
}

const std::vector<std::string>& credentialNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Place& p : kPlaces) out.emplace_back(p.name);
    return out;
  }();
  return names;
}

}  // namespace solvaren::tools
