// The one folder walker: a depth-first walk of a folder tree, each folder's entries in byte order
// of their names (or in the order the system lists them, for walks whose result does not depend
// on it), the root first, every folder before its contents. Symbolic links below the root are
// reported, never followed; a root that is a link to a folder is walked. An entry that cannot be
// examined is passed over; a folder that cannot be listed is reported to listFailed and its
// contents are left out. Every folder is opened relative to its parent's descriptor, so nothing
// below the root is reached through a link, and a walk holds at most kHeldFolders + 2 folders
// open: past that depth a folder's descriptor is let go while its subfolders are walked and
// opened again afterwards relative to the deepest held folder (RESOLVE_BENEATH, no link), and
// the walk of that folder ends if it is no longer the same folder. While an entry is visited its
// folder is open (dirFd), so whatever the visitor opens is opened relative to it (openEntryAt).
// A walk never enters one of the program's secret folders (util/secrets.h: the audit trail); it
// is reported to listFailed with EACCES.
// listDir lists one folder the same way.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvaren::util {

enum class WalkAction { Continue, SkipDir, Stop };

struct WalkEntry {
  std::string_view path;  // the root joined with the names below it (childPath)
  std::string_view rel;   // the names below the root joined by "/"; "" for the root
  std::string_view name;  // the last element (the root's base name for the root)
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;
  int depth = 0;          // 0 for the root
  int dirFd = -1;         // the open folder holding the entry (-1 for the root)
  int selfFd = -1;        // a folder's own descriptor, in listed() only
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // SkipDir on a folder leaves its contents out (on anything else it is ignored); Stop ends the
  // walk at once.
  virtual WalkAction visit(const WalkEntry& entry) = 0;
  // A folder that was entered has been listed: the names of its entries, in the order they
  // will be visited (valid during the call only). Called before its first entry is visited.
  virtual void listed(const WalkEntry&, std::span<const std::string_view> /*names*/) {}
  // After the contents of a folder that was entered (also when its listing failed).
  virtual void leave(const WalkEntry&) {}
  // A folder that was entered could not be listed (err: the system's error number). Continue
  // passes it over.
  virtual WalkAction listFailed(const WalkEntry&, int /*err*/) { return WalkAction::Continue; }
};

struct WalkOptions {
  bool sorted = true;  // false: the order the system lists a folder in
  // The root (and listDir's folder) opened as util::openPlace opens a judged place: no link in
  // its path, beneath the thread's confinement folder, never a secret. Otherwise it is opened as
  // the system resolves it (a root that is a link to a folder is walked).
  bool place = false;
  // When not empty, the root is a path beneath this folder, opened by util::openBeneath (links
  // inside followed, one that leads out refused); place is then ignored.
  std::string beneath{};
};

// Folders held open across the walk of their subfolders; deeper ones are opened again relative
// to the deepest of these.
inline constexpr int kHeldFolders = 32;

// False when the root itself could not be examined (nothing was visited); true otherwise, also
// when the visitor stopped the walk.
bool walkTree(const std::string& root, WalkVisitor& visitor, const WalkOptions& options = {});

// The same walk with one callable, WalkAction(const WalkEntry&), for every entry.
template <class F>
bool walkEach(const std::string& root, F&& visit, const WalkOptions& options = {}) {
  struct Adapter final : WalkVisitor {
    explicit Adapter(F& f) : f(f) {}
    WalkAction visit(const WalkEntry& e) override { return f(e); }
    F& f;
  } adapter(visit);
  return walkTree(root, adapter, options);
}

// The entry's own status (a link itself, not what it points at), during the visit; none when it
// cannot be examined.
std::optional<struct stat> statEntry(const WalkEntry& entry);

// The path for a child: dir "." gives "./name" as written, a dir ending in "/" adds no second one.
std::string childPath(std::string_view dir, std::string_view name);

// One entry of a folder listing ("." and ".." left out).
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;
};

struct DirListing {
  std::vector<DirEntry> entries;  // after a failed read, the entries read before it
  // When the listing failed: the step ("open" or "readdirent") and the system's error number.
  const char* failedStep = nullptr;
  int err = 0;
  bool ok() const { return err == 0; }
};

// The entries of one folder (a link to a folder is listed, unless options.place or
// options.beneath say how the folder is opened), sorted by name unless asked not to. Entries that
// cannot be examined are left out; a secret folder fails to open with EACCES.
DirListing listDir(const std::string& dir, const WalkOptions& options = {});

}  // namespace solvaren::util
