// Places on disk for the tools: where a path really leads, and opening exactly that place.
//
// The one way a tool path is handled: resolvePlace turns what a caller wrote into the place it
// names (absolute, no link, no "." or ".."), the caller judges that place, and the tool opens
// that same text through openPlace/openParent, which refuse to follow any link at all. A link
// swapped into the path between the judging and the opening then fails the open instead of
// leading elsewhere.
//
// Confinement: while a ConfinementScope lives on a thread, every open that thread makes through
// this header is resolved by the kernel beneath the scope's folder (openat2 with RESOLVE_BENEATH
// from an O_PATH descriptor of it), so a place outside it cannot be opened at all. The engine's
// tool runner sets the scope around a tool call when strict confinement is on; nothing else
// does. Helper threads a tool starts do not inherit it (they still open without links).
//
// The program's own secret files (config.yaml and memory.key in ~/.solvaren, and their
// temporaries) are never opened through this header, whatever path or link names them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::util {

// Whether a final link is followed (what a read, a write or a listing acts on) or the entry
// itself is meant (what a deletion or a move removes: the link, not what it names).
enum class FinalLink { Follow, Entry };

// The place path names, resolved as the kernel resolves it: "~" and "~/" expanded to the home
// folder, a relative path taken from base (itself made absolute from the working folder when
// relative), each link replaced by its target where it stands (so "lnk/.." is the parent of
// lnk's target, not the folder holding lnk), a dangling link followed to where a new file would
// be created, and the part that does not exist joined on lexically. Trailing slashes are
// ignored; with FinalLink::Entry the final element is never followed ("link/" names the link).
// Fails on an empty path, a loop of links (more than 40) and an unreadable link.
Result<std::string> resolvePlace(std::string_view path, std::string_view base, FinalLink final);

// Marks the calling thread confined to root (an absolute, link-free folder) while it lives.
// Scopes nest; the innermost one counts. root "" lifts confinement for the scope's life.
class ConfinementScope {
 public:
  explicit ConfinementScope(std::string root);
  ~ConfinementScope();
  ConfinementScope(const ConfinementScope&) = delete;
  ConfinementScope& operator=(const ConfinementScope&) = delete;

 private:
  std::string previous;
};
// The calling thread's confinement folder, "" when none.
std::string confinementRoot();

// openat2(2) of path (absolute or relative to the working folder) with flags and mode, refusing
// every link in it (RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS), beneath the thread's
// confinement folder when one is set (a place outside it gives EXDEV). A secret file of the
// program gives EACCES. The descriptor is the caller's to close; the failure is an errno value.
std::expected<int, int> openPlace(const std::string& path, int flags, mode_t mode = 0);
// The folder holding path's final element, opened O_PATH|O_DIRECTORY as openPlace opens, for
// the *at() calls that create, rename or remove that element; leaf receives the element's name.
// A path without a final name (a root, "." or "..") gives EINVAL.
std::expected<int, int> openParent(const std::string& path, std::string& leaf);
// mkdirat of every missing folder of path, one step at a time from the nearest existing one,
// never following a link; an existing non-folder in the way gives ENOTDIR.
std::expected<void, int> makeFolders(const std::string& path, mode_t mode);

// Whether the entry (by device and inode, or by its name in the program's folder) is one of the
// program's secret files.
bool isProgramSecret(const struct stat& st);
bool isProgramSecretPath(std::string_view place);

}  // namespace solvaren::util
