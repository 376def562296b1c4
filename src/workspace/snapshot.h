// The pieces of the project snapshot: the compact folder tree, key files, source roots, the
// file index, the fingerprint of the source files and the facts read from the first manifest.
// All take the project root; paths in their output use "/" whatever the platform. Nothing here
// reports an error: unreadable folders and files only shorten the result.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::workspace {

struct DepEntry {
  std::string Name;
  std::string Version;
  bool operator==(const DepEntry&) const = default;
};

struct ProjectFacts {
  std::string Module;
  std::string Language;
  std::string LanguageVersion;
  std::string PackageManager;
};

struct Dependencies {
  std::vector<DepEntry> Deps;
  ProjectFacts Facts;
};

bool isSourceExt(std::string_view lowerExt);
bool isIgnoredDir(std::string_view name);

std::string buildCompactTree(const std::string& root, int depthLimit);
std::string formatExtCounts(const std::map<std::string, int>& counts);
std::vector<std::string> detectKeyFiles(const std::string& root);

std::vector<std::string> discoverSourceRoots(const std::string& root, int limit);
int countSourceFiles(const std::string& dir, int depthLimit);
std::string buildFileIndex(const std::string& root);
std::string joinCapped(const std::vector<std::string>& names, int limit);
std::string computeIndexFingerprint(const std::string& root);

Dependencies extractDependencies(const std::string& root);
Dependencies parseGoMod(std::string_view text);
Dependencies parsePackageJSON(std::string_view text);
Dependencies parseCargoToml(std::string_view text);
Dependencies parsePyprojectToml(std::string_view text);
Dependencies parseRequirementsTxt(std::string_view text);

// The snapshot text for a root, generated at the given local time text ("2006-01-02 15:04").
std::string buildSnapshotText(const std::string& root, std::string_view generatedAt);

}  // namespace solvaren::workspace
