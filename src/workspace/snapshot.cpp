/*
 * Sums up a project folder as capped Markdown text and offers the scanning steps as separate
 * functions. buildSnapshotText puts the text together in a fixed order: folder tree, facts and
 * dependencies, key files, file index, fingerprint. The index and the fingerprint both start from
 * discoverSourceRoots, which picks the top-level folders richest in source files, so they describe
 * the same folders. Folder walks pass through walkFiles, which prunes by a caller's test and
 * promises no order, so callers sort what they gather. No results are kept between calls: each
 * call reads the disk again.
 */
#include "workspace/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <thread>
#include <array>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/project_fs.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "util/walk.h"
#include "workspace/file_ext.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {
namespace {

constexpr int kTreeDepth = 2;
// These caps count bytes. The four section caps add up to 8500, which leaves the whole text room
// below kSnapshotCap for headings, markers and the uncapped facts lines.
constexpr size_t kTreeCap = 2500;
constexpr size_t kDepsCap = 1500;
constexpr size_t kKeyFilesCap = 500;
constexpr size_t kIndexCap = 4000;
constexpr size_t kSnapshotCap = 12000;
constexpr int kMaxDepRows = 20;
constexpr int kSourceRootLimit = 6;
constexpr int kCountDepth = 3;
constexpr int kIndexFileLimit = 300;
constexpr int kIndexNamesPerLine = 30;
// Compared with a depth one higher than the one kIndexDepth is compared with, so 3 here and 2
// there both reach two folder levels below a source root. Change them together, or the fingerprint
// stops covering the depth the index shows.
constexpr int kFingerprintDepth = 3;
constexpr int kIndexDepth = 2;

constexpr std::string_view kTruncatedMore = "\n... [truncated, use Glob/Explore for more]\n";

// Entries are lower case with the leading dot, so a lookup must use the same form. The set is
// built on first use, and the language makes that safe for the parallel walks that call in here.
const std::unordered_set<std::string_view>& sourceExts() {
  static const std::unordered_set<std::string_view> s = {
      ".go",    ".js",  ".ts",     ".jsx", ".tsx", ".py",    ".rs",    ".java",  ".kt",  ".kts", ".c",   ".cpp",
      ".cc",    ".h",   ".hpp",    ".cs",  ".rb",  ".php",   ".swift", ".m",     ".scala", ".clj", ".ex", ".exs",
      ".lua",   ".zig", ".nim",    ".dart", ".vue", ".svelte", ".astro", ".sql", ".graphql", ".gql", ".proto"};
  return s;
}

// Matched by exact, case-sensitive name at whatever depth a walk meets the folder: "Binaries" is
// skipped, "binaries" is not.
const std::unordered_set<std::string_view>& ignoredDirs() {
  static const std::unordered_set<std::string_view> s = {
      ".git",   "node_modules", "vendor",   "__pycache__", ".venv",     "venv",       "dist",
      "build",  ".idea",        ".vscode",  ".vs",         ".solvaren", ".next",      ".nuxt",
      "target", ".cargo",       ".gradle",  ".cache",      ".tox",      "coverage",   ".nyc_output",
      ".terraform", "Intermediate", "Binaries", "Saved",   "DerivedDataCache", "obj", "bin",
      "out",    "cmake-build-debug", "cmake-build-release"};
  return s;
}

// The order here is the order of the printed list, and of two spellings that differ only in case
// the earlier one wins.
constexpr std::array<std::string_view, 20> kKeyFiles = {
    "README.md",      "readme.md",          "CLAUDE.md",           "go.mod",        "package.json",
    "Cargo.toml",     "pyproject.toml",     "requirements.txt",    "pom.xml",       "build.gradle",
    "build.gradle.kts", "Makefile",         "CMakeLists.txt",      "Dockerfile",    "docker-compose.yml",
    "docker-compose.yaml", "tsconfig.json", ".env.example",        "CHANGELOG.md",  "TODO.md"};

// Left-aligned in a field of `width` characters.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // Width is counted in characters, not bytes, so names outside ASCII still line up. A text
  // already at or over the width comes back unpadded, and the test also keeps the unsigned
  // subtraction from wrapping.
  size_t n = util::runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The first `cap` bytes (never splitting a character) followed by the marker, when longer.
std::string capText(std::string text, size_t cap, std::string_view marker) {
  // The cap covers the text alone. The marker is added on top, so a cut result can exceed cap by
  // the marker's length.
  if (text.size() <= cap) return text;
  std::string out(util::cutBytes(text, cap));
  out.append(marker);
  return out;
}

size_t countSlashes(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

// Trimming every line lets the manifest parsers compare whole lines, such as "require (" or "]",
// however they are indented.
std::vector<std::string> linesOf(std::string_view text) {
  auto parts = util::split(text, "\n");
  for (auto& p : parts) p = std::string(util::trimSpace(p));
  return parts;
}

std::string trimQuotes(std::string_view s) { return std::string(util::trim(s, "\"")); }

// "name>=1.0" → (name, ">=1.0"); without an operator the whole text and "*".
DepEntry splitRequirement(std::string_view s, std::initializer_list<std::string_view> ops) {
  // Operators are tried in the order of the list, not by their place in the text. The cut falls
  // before the operator, so it stays at the front of the version.
  for (auto op : ops) {
    auto pos = s.find(op);
    if (pos != std::string_view::npos)
      return {std::string(util::trimSpace(s.substr(0, pos))), std::string(util::trimSpace(s.substr(pos)))};
  }
  return {std::string(s), "*"};
}

// Runs fn(i) for i in [0, n) on up to n tasks (top-level folders are walked side by side: the
// walks are independent and spend their time in the kernel); joined before returning.
void forEachParallel(size_t n, const std::function<void(size_t)>& fn) {
  if (n <= 1) {
    if (n == 1) fn(0);
    return;
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one worker.
  // Ten folders on four cores give four workers.
  size_t workers = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  // Hands each index to exactly one worker, so callers can write to slot i without a lock. It must
  // be declared before tasks: the jthreads are then destroyed, and so joined, while the counter
  // still exists.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; ++w)
    tasks.emplace_back([&] {
      // fn must not throw here, since an exception that leaves a thread's function ends the
      // program.
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
}

// Visits every file below root in the folders that enter admits, in the order the system lists
// them: none of the walks here depends on the order.
// The walk's root is opened beneath the project's folder (a link inside it is followed, one
// that leads out is not walked), and every folder below it relative to its parent.
template <class Enter, class OnFile>
void walkFiles(const std::string& project, const std::string& root, Enter&& enter, OnFile&& onFile) {
  util::WalkOptions options;
  options.sorted = false;
  options.beneath = project;
  util::walkEach(
      root,
      [&](const util::WalkEntry& e) {
        // The walk's own root is let through without asking enter, so the ignore list and depth
        // tests apply only to folders below it.
        if (e.depth == 0) return util::WalkAction::Continue;
        if (e.isDir) return enter(e) ? util::WalkAction::Continue : util::WalkAction::SkipDir;
        onFile(e);
        return util::WalkAction::Continue;
      },
      options);
}

// A folder of the project listed from a descriptor opened beneath the project's folder.
util::DirListing listBeneath(const std::string& project, const std::string& dir) {
  util::WalkOptions options;
  options.beneath = project;
  return util::listDir(dir, options);
}

// Declared early because countSourceFiles calls it ahead of its definition. The second unnamed
// namespace further down is the same namespace as this one.
int countSourceFilesIn(const std::string& project, const std::string& dir, int depthLimit);

bool hasSourceExt(std::string_view name) {
  // A stack buffer spares an allocation for each file visited; 16 bytes are ample for the longest
  // listed extension, ".graphql".
  char buf[16];
  return sourceExts().contains(lowerExtInto(name, buf));
}

}  // namespace

// Expects the extension already lowered and with its dot; ".CPP" or "cpp" is not found.
bool isSourceExt(std::string_view lowerExt) { return sourceExts().contains(lowerExt); }
bool isIgnoredDir(std::string_view name) { return ignoredDirs().contains(name); }

std::string formatExtCounts(const std::map<std::string, int>& counts) {
  std::vector<std::string> parts;
  parts.reserve(counts.size());
  for (const auto& [ext, n] : counts) parts.push_back(fmt::format("{} {}", n, ext));
  // Sorts the finished texts, not the numbers: "12 .go" comes before "3 .md" because '1' sorts
  // before '3'.
  std::sort(parts.begin(), parts.end());
  return util::join(parts, ", ");
}

// Counts files by extension for each folder, then prints one line per folder. A folder appears
// only if it directly holds a file with an extension, so a parent that holds nothing but
// subfolders has no line of its own.
std::string buildCompactTree(const std::string& root, int depthLimit) {
  struct DirInfo {
    int depth = 0;
    std::map<std::string, int> exts;
  };
  std::map<std::string, int> rootExts;
  std::map<std::string, DirInfo> dirs;  // by path: byte order
  auto enter = [&](const util::WalkEntry& d) {
    // Depth is slashes plus one: "src" is 1 and "src/util" is 2, so with a limit of 2 "src/util/x"
    // is not entered.
    return !isIgnoredDir(d.name) && static_cast<int>(countSlashes(d.rel) + 1) <= depthLimit;
  };
  walkFiles(root, root, enter, [&](const util::WalkEntry& f) {
    std::string ext = lowerExt(f.name);
    if (ext.empty()) return;
    auto slash = f.rel.rfind('/');
    if (slash == std::string_view::npos) {
      rootExts[ext]++;
      return;
    }
    std::string_view folder = f.rel.substr(0, slash);
    int depth = static_cast<int>(countSlashes(folder) + 1);
    if (depth > depthLimit) return;
    auto [it, inserted] = dirs.try_emplace(std::string(folder));
    if (inserted) it->second.depth = depth;
    it->second.exts[ext]++;
  });

  std::string out = padRight("./", 30) + " " + formatExtCounts(rootExts) + "\n";
  for (const auto& [path, info] : dirs) {
    auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last path part is printed, and the indent shows the depth. At depth 1 the 2 spaces
    // plus the 28-wide name match the 30-wide "./" line, so the counts start in the same column.
    out.append(static_cast<size_t>(info.depth) * 2, ' ');
    out += padRight(last + "/", 28) + " " + formatExtCounts(info.exts) + "\n";
  }
  return out;
}

std::vector<std::string> detectKeyFiles(const std::string& root) {
  std::vector<std::string> found;
  std::set<std::string> taken;
  for (auto name : kKeyFiles) {
    std::string lower = util::toLower(name);
    // On a file system that ignores case, "README.md" and "readme.md" both answer for one file;
    // the lowered name keeps it from being listed twice.
    if (taken.contains(lower)) continue;
    struct stat st;
    if (stat(util::joinPath(root, name).c_str(), &st) == 0) {
      found.emplace_back(name);
      taken.insert(lower);
    }
  }
  return found;
}

// The folder serves as its own project boundary, so links that lead out of it are not walked.
int countSourceFiles(const std::string& dir, int depthLimit) { return countSourceFilesIn(dir, dir, depthLimit); }

namespace {
int countSourceFilesIn(const std::string& project, const std::string& dir, int depthLimit) {
  int count = 0;
  auto enter = [&](const util::WalkEntry& d) {
    // Counts levels below dir: a limit of 3 admits "a/b/c" but not "a/b/c/d", and a limit of 0
    // leaves just the files directly in dir.
    return !isIgnoredDir(d.name) && static_cast<int>(countSlashes(d.rel)) < depthLimit;
  };
  walkFiles(project, dir, enter, [&](const util::WalkEntry& f) {
    if (hasSourceExt(f.name)) count++;
  });
  return count;
}
}  // namespace

std::vector<std::string> discoverSourceRoots(const std::string& root, int limit) {
  auto listing = listBeneath(root, root);
  // A listing that failed partway is still used for what it holds; only a failure with no entries
  // gives up.
  if (listing.failedStep != nullptr && listing.entries.empty()) return {};
  std::vector<std::string> candidates;
  for (const auto& e : listing.entries)
    if (e.isDir && !isIgnoredDir(e.name) && !e.name.starts_with(".")) candidates.push_back(e.name);
  // Sized before the workers start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<int> counts(candidates.size());
  forEachParallel(candidates.size(),
                  [&](size_t i) { counts[i] = countSourceFilesIn(root, util::joinPath(root, candidates[i]), kCountDepth); });
  std::vector<std::pair<std::string, int>> scored;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (counts[i] > 0) scored.emplace_back(candidates[i], counts[i]);
  // Equal counts keep name order, so the choice is the same on every run.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // A negative limit means no limit, while 0 returns no folders.
  if (limit >= 0 && scored.size() > static_cast<size_t>(limit)) scored.resize(static_cast<size_t>(limit));
  std::vector<std::string> names;
  for (auto& s : scored) names.push_back(std::move(s.first));
  // Size decides which folders stay, name decides the order returned. With web at 9 files, lib at
  // 5, app at 2 and a limit of 2, the result is lib, web.
  std::sort(names.begin(), names.end());
  return names;
}

// Shows how many names were left out: 35 names with a limit of 30 give the first 30 and " ...
// (+5)". The limit must not be negative, as it is used as an iterator offset.
std::string joinCapped(const std::vector<std::string>& names, int limit) {
  if (static_cast<int>(names.size()) <= limit) return util::join(names, ", ");
  std::vector<std::string> head(names.begin(), names.begin() + limit);
  return util::join(head, ", ") + fmt::format(" ... (+{})", static_cast<int>(names.size()) - limit);
}

// Writes one line per folder: first the files directly in a source root, from a plain listing,
// then its subfolders, grouped during a walk. Returns an empty text when there are no source
// roots, which lets buildSnapshotText drop the heading.
std::string buildFileIndex(const std::string& root) {
  auto roots = discoverSourceRoots(root, kSourceRootLimit);
  if (roots.empty()) return {};
  std::string out;
  int total = 0;
  bool stop = false;
  for (const auto& r : roots) {
    if (stop) break;
    std::string dir = util::joinPath(root, r);
    auto listing = listBeneath(root, dir);
    if (listing.failedStep != nullptr && listing.entries.empty()) continue;
    std::vector<std::string> direct;
    for (const auto& e : listing.entries)
      if (!e.isDir && hasSourceExt(e.name)) direct.push_back(e.name);
    if (!direct.empty()) {
      out += fmt::format("{}/: {}\n", r, joinCapped(direct, kIndexNamesPerLine));
      // Adds the full number of names, including those joinCapped hides behind "(+n)".
      total += static_cast<int>(direct.size());
    }
    std::map<std::string, std::vector<std::string>> groups;
    auto enter = [&](const util::WalkEntry& d) {
      return !d.name.starts_with(".") && !isIgnoredDir(d.name) && static_cast<int>(countSlashes(d.rel)) < kIndexDepth;
    };
    walkFiles(root, dir, enter, [&](const util::WalkEntry& f) {
      auto slash = f.rel.rfind('/');
      if (slash == std::string_view::npos) return;  // directly in the root: listed above
      if (!hasSourceExt(f.name)) return;
      groups[std::string(f.rel.substr(0, slash))].emplace_back(f.name);
    });
    for (auto& [folder, names] : groups) {
      // Tested between folders, never inside one, so the total can pass the limit: at 290 a folder
      // of 40 is still listed, and the next one brings the notice and ends the outer loop too.
      if (total >= kIndexFileLimit) {
        out += "... [file index truncated, use Glob for more]\n";
        stop = true;
        break;
      }
      // The walk delivers names in system order; without this sort the text could differ between
      // runs on the same files.
      std::sort(names.begin(), names.end());
      out += fmt::format("{}/{}/: {}\n", r, folder, joinCapped(names, kIndexNamesPerLine));
      total += static_cast<int>(names.size());
    }
  }
  return capText(std::move(out), kIndexCap, kTruncatedMore);
}

// Hashes the path and size of the source files under the source roots. File contents are not read,
// so the value follows files being added, removed, renamed or resized.
std::string computeIndexFingerprint(const std::string& root) {
  auto roots = discoverSourceRoots(root, kSourceRootLimit);
  // One list per root lets the workers append without a lock; the lists are merged once all have
  // finished.
  std::vector<std::vector<std::string>> perRoot(roots.size());
  forEachParallel(roots.size(), [&](size_t i) {
    const std::string& r = roots[i];
    std::vector<std::string>& items = perRoot[i];
    // Depth is measured from the project root: the root folder itself holds no "/".
    auto enter = [&](const util::WalkEntry& d) {
      // Admits "a" and "a/b" below a source root but not "a/b/c".
      return !isIgnoredDir(d.name) && static_cast<int>(countSlashes(d.rel) + 1) < kFingerprintDepth;
    };
    walkFiles(root, util::joinPath(root, r), enter, [&](const util::WalkEntry& f) {
      if (!hasSourceExt(f.name)) return;
      auto st = util::statEntry(f);
      // A file that cannot be examined, for instance because it vanished during the walk, is left
      // out.
      if (!st) return;
      items.push_back(fmt::format("{}/{}:{}", r, f.rel, static_cast<int64_t>(st->st_size)));
    });
  });
  std::vector<std::string> items;
  for (auto& part : perRoot) std::move(part.begin(), part.end(), std::back_inserter(items));
  // Sorting removes the effect of the walk order, without which an unchanged project could hash
  // differently.
  std::sort(items.begin(), items.end());
  std::string digest = util::sha256(util::join(items, "\n"));
  // Keeps the first 8 bytes of the digest, which makes 16 hex digits.
  return util::hexEncode(digest.substr(0, 8));
}

// Reads line by line with one flag for being inside a "require (" block; the single-line "require"
// form is handled outside it.
Dependencies parseGoMod(std::string_view text) {
  Dependencies d;
  d.Facts.Language = "Go";
  d.Facts.PackageManager = "go mod";
  bool inRequire = false;
  for (const auto& line : linesOf(text)) {
    if (line.starts_with("module ")) d.Facts.Module = std::string(util::trimSpace(line.substr(7)));
    if (line.starts_with("go ")) d.Facts.LanguageVersion = std::string(util::trimSpace(line.substr(2)));
    if (line == "require (") {
      inRequire = true;
      continue;
    }
    if (line == ")") {
      inRequire = false;
      continue;
    }
    if (inRequire) {
      // Modules marked indirect are needed only through others, so the table keeps to what the
      // project itself requires.
      if (line.find("// indirect") != std::string::npos) continue;
      // Splitting on blanks takes name and version and drops a trailing comment; a line with fewer
      // than two fields is passed over.
      auto f = util::fields(line);
      if (f.size() >= 2) d.Deps.push_back({f[0], f[1]});
    } else if (line.starts_with("require ")) {
      auto f = util::fields(line.substr(8));
      if (f.size() >= 2 && line.find("// indirect") == std::string::npos) d.Deps.push_back({f[0], f[1]});
    }
  }
  return d;
}

// All or nothing: invalid JSON or a field of the wrong type returns an empty result. Its empty
// Language tells extractDependencies to try the next manifest.
Dependencies parsePackageJSON(std::string_view text) {
  auto parsed = util::parseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  const util::Json& j = *parsed;
  // Returns false only for a wrong type. A missing or null field counts as fine and leaves out
  // unchanged; depsField follows the same rule.
  auto textField = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto depsField = [&](const char* key, std::map<std::string, std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return false;
      out[k] = v.get<std::string>();
    }
    return true;
  };
  std::string name, version, pm, node;
  std::map<std::string, std::string> deps, dev;
  if (!textField("name", name) || !textField("version", version) || !textField("packageManager", pm) ||
      !depsField("dependencies", deps) || !depsField("devDependencies", dev))
    return {};
  if (auto it = j.find("engines"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return {};
    if (auto n = it->find("node"); n != it->end() && !n->is_null()) {
      if (!n->is_string()) return {};
      node = n->get<std::string>();
    }
  }
  Dependencies d;
  d.Facts.Language = "Node.js";
  d.Facts.Module = name;
  d.Facts.LanguageVersion = node;
  d.Facts.PackageManager = pm.starts_with("pnpm") ? "pnpm" : pm.starts_with("yarn") ? "yarn" : "npm";
  // Runtime packages go first, each group in name order, so the row limit of the snapshot drops
  // dev packages before runtime ones.
  for (const auto& [k, v] : deps) d.Deps.push_back({k, v});
  for (const auto& [k, v] : dev) d.Deps.push_back({k + " (dev)", v});
  return d;
}

Dependencies parseCargoToml(std::string_view text) {
  Dependencies d;
  d.Facts.Language = "Rust";
  d.Facts.PackageManager = "cargo";
  bool inDeps = false;
  for (const auto& line : linesOf(text)) {
    if (line.starts_with("name = ")) d.Facts.Module = trimQuotes(line.substr(7));
    if (line.starts_with("edition = ")) d.Facts.LanguageVersion = trimQuotes(line.substr(10));
    if (line == "[dependencies]") {
      inDeps = true;
      continue;
    }
    // Any other header ends the section, so entries under "[dev-dependencies]" are not collected.
    if (line.starts_with("[")) {
      inDeps = false;
      continue;
    }
    if (!inDeps) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name(util::trimSpace(std::string_view(line).substr(0, eq)));
    std::string value(util::trimSpace(std::string_view(line).substr(eq + 1)));
    if (name.empty()) continue;
    std::string version;
    // Handles both forms of a dependency. For { version = "1.0", features = ["derive"] } the first
    // '=' after "version" is found, the opening quote is stripped and the text up to the next
    // quote gives 1.0. A plain "1.0" just loses its quotes.
    auto vpos = value.find("version");
    auto veq = vpos == std::string::npos ? std::string::npos : value.find('=', vpos);
    if (value.starts_with("{") && veq != std::string::npos) {
      std::string_view v = util::trimSpace(std::string_view(value).substr(veq + 1));
      while (v.starts_with("\"")) v.remove_prefix(1);
      auto q = v.find('"');
      version = std::string(q == std::string_view::npos ? v : v.substr(0, q));
    } else {
      version = trimQuotes(value);
    }
    d.Deps.push_back({name, version});
  }
  return d;
}

Dependencies parsePyprojectToml(std::string_view text) {
  Dependencies d;
  d.Facts.Language = "Python";
  // The tool is judged by its section header anywhere in the text, with poetry tested before pdm
  // and pip as the fallback.
  d.Facts.PackageManager = text.find("[tool.poetry]") != std::string_view::npos ? "poetry"
                           : text.find("[tool.pdm]") != std::string_view::npos  ? "pdm"
                                                                                 : "pip";
  bool inDeps = false;
  for (const auto& line : linesOf(text)) {
    if (line.starts_with("name = ")) d.Facts.Module = trimQuotes(line.substr(7));
    if (line.starts_with("requires-python")) {
      // The first '=' is the assignment, not part of the operator: requires-python = ">=3.9"
      // leaves ">=3.9" in quotes, and trimming quotes and operator signs gives 3.9.
      auto eq = line.find('=');
      if (eq != std::string::npos)
        d.Facts.LanguageVersion =
            std::string(util::trim(util::trimSpace(std::string_view(line).substr(eq + 1)), "\">=~!"));
    }
    if (line == "dependencies = [" || line == "[project.dependencies]") {
      inDeps = true;
      continue;
    }
    if (!inDeps) continue;
    if (line == "]" || line.starts_with("[")) {
      inDeps = false;
      continue;
    }
    // Turns an array line such as "requests>=2.0", into requests>=2.0 before it is split.
    std::string_view entry = util::trimSpace(util::trim(line, "\","));
    if (entry.empty()) continue;
    d.Deps.push_back(splitRequirement(entry, {"==", ">=", "~=", "<=", "!=", ">"}));
  }
  return d;
}

Dependencies parseRequirementsTxt(std::string_view text) {
  Dependencies d;
  d.Facts.Language = "Python";
  d.Facts.PackageManager = "pip";
  for (const auto& line : linesOf(text)) {
    // Lines that start with "-" are options for pip, such as "-r other.txt", not packages.
    if (line.empty() || line.starts_with("#") || line.starts_with("-")) continue;
    d.Deps.push_back(splitRequirement(line, {"==", ">=", "~=", "<=", "!="}));
  }
  return d;
}

Dependencies extractDependencies(const std::string& root) {
  using Reader = Dependencies (*)(std::string_view);
  // The order is the priority: results are not merged, so a project with both go.mod and
  // package.json is reported as Go.
  static constexpr std::pair<const char*, Reader> kReaders[] = {
      {"go.mod", parseGoMod},
      {"package.json", parsePackageJSON},
      {"Cargo.toml", parseCargoToml},
      {"pyproject.toml", parsePyprojectToml},
      {"requirements.txt", parseRequirementsTxt},
  };
  for (const auto& [file, reader] : kReaders) {
    // Through the project walk and bounded: a manifest that is a link leading out of the
    // project, or a huge one, is left out.
    auto text = util::readProjectFile(root, file, kMaxProjectFileBytes);
    if (!text) continue;
    Dependencies d = reader(*text);
    // The parsers other than parsePackageJSON set Language up front, so their file wins as soon as
    // it can be read, even with no dependencies.
    if (!d.Deps.empty() || !d.Facts.Language.empty()) return d;
  }
  return {};
}

std::string buildSnapshotText(const std::string& root, std::string_view generatedAt) {
  std::string out = "# Project Snapshot\n";
  out += fmt::format("_Generated: {}_\n\n", generatedAt);

  std::string tree = buildCompactTree(root, kTreeDepth);
  if (!tree.empty()) {
    out += "## Structure\n```\n";
    // The closing fence is added after the cap, and the marker ends in a newline, so a cut tree
    // still leaves a closed code block.
    out += capText(std::move(tree), kTreeCap, kTruncatedMore);
    out += "```\n\n";
  }

  Dependencies deps = extractDependencies(root);
  const ProjectFacts& f = deps.Facts;
  if (!f.Module.empty()) out += fmt::format("**Module:** {}\n", f.Module);
  if (!f.Language.empty() && !f.LanguageVersion.empty())
    out += fmt::format("**Language:** {} {}\n", f.Language, f.LanguageVersion);
  else if (!f.Language.empty())
    out += fmt::format("**Language:** {}\n", f.Language);
  if (!f.PackageManager.empty()) out += fmt::format("**Package Manager:** {}\n", f.PackageManager);
  out += "\n";

  if (!deps.Deps.empty()) {
    std::string section = "## Dependencies\n| Package | Version |\n|---|---|\n";
    int rows = 0;
    for (const auto& dep : deps.Deps) {
      if (rows == kMaxDepRows) break;
      section += fmt::format("| {} | {} |\n", dep.Name, dep.Version);
      rows++;
    }
    // With 25 dependencies the table shows 20 rows and then "...and 5 more".
    if (static_cast<int>(deps.Deps.size()) > kMaxDepRows)
      section += fmt::format("| _...and {} more_ | |\n", static_cast<int>(deps.Deps.size()) - kMaxDepRows);
    section += "\n";
    out += capText(std::move(section), kDepsCap, kTruncatedMore);
  }

  auto keyFiles = detectKeyFiles(root);
  if (!keyFiles.empty()) {
    std::string section = "## Key Files\n";
    for (const auto& k : keyFiles) section += "- " + k + "\n";
    section += "\n";
    out += capText(std::move(section), kKeyFilesCap, kTruncatedMore);
  }

  std::string index = buildFileIndex(root);
  if (!index.empty()) out += "## File Index\n" + index + "\n";

  // Written as an HTML comment, so rendered Markdown does not show it. It lets a stored snapshot
  // be compared with a newly computed fingerprint.
  out += fmt::format("<!-- IndexFingerprint:{} -->\n", computeIndexFingerprint(root));
  // A cut takes from the end, where the fingerprint stands. When raising a section cap, keep their
  // sum well below kSnapshotCap so that line survives.
  return capText(std::move(out), kSnapshotCap, "\n\n_[snapshot truncated]_\n");
}

}  // namespace solvaren::workspace
