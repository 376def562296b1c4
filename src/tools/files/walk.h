// A depth-first walk of a folder tree in lexical (byte) order of names, the root first, like the
// tools' search and copy operations need. Symbolic links below the root are reported, never
// followed; a root that is a link to a folder is walked. Unreadable folders are passed over
// after their own entry was visited.
#pragma once

#include <string>
#include <string_view>

namespace solvaren::tools::files {

enum class WalkAction { Continue, SkipDir, Stop };

struct WalkEntry {
  std::string_view path;  // the root joined with the names below it
  std::string_view name;  // the last element (the root's own path for the root)
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;
  int depth = 0;  // 0 for the root
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // SkipDir on a folder leaves its contents out (on a file it is ignored); Stop ends the walk.
  virtual WalkAction visit(const WalkEntry& entry) = 0;
  // After the contents of a folder that was entered (also when its listing failed).
  virtual void leave(const WalkEntry&) {}
  // A folder that was entered could not be listed (err: the system's error number). Continue
  // passes it over.
  virtual WalkAction listFailed(const WalkEntry&, int /*err*/) { return WalkAction::Continue; }
};

// False when the root itself could not be read (nothing was visited). Returns true otherwise,
// also when the visitor stopped the walk.
bool walkTree(const std::string& root, WalkVisitor& visitor);

// The path for a child: root "." gives "./name" as written, a root ending in "/" adds no second one.
std::string childPath(std::string_view dir, std::string_view name);

}  // namespace solvaren::tools::files
