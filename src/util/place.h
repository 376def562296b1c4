// Places on disk: where a path really leads, and opening exactly that place. This header (with
// walk.h for trees and project_fs.h for the program's own state in a project) is the one way the
// program opens, creates, renames or removes a file it is asked about; a source file elsewhere
// that does so by name fails the build's opener check (cmake/check_openers.cmake).
//
// Tool places: resolvePlace turns what a caller wrote into the place it names (absolute, no
// link, no "." or ".."), the caller judges that place, and the tool opens that same text through
// openPlace/openParent, which refuse to follow any link at all. A link swapped into the path
// between the judging and the opening then fails the open instead of leading elsewhere.
//
// Places beneath a folder (the project, for the window's services and the engine's own files):
// openBeneath and its siblings take a path inside the folder and follow the links they meet as
// long as they stay inside it (a repository's "docs -> ../shared/docs", "CLAUDE.md -> AGENTS.md",
// an absolute link naming a place in the folder); every open is made by the kernel beneath the
// folder's descriptor, so nothing swapped in on the way leads out, and a link that leads out is
// refused with an error (ErrorCode::Outside) that names where it leads:
// "<path> leads outside the project, to <place>".
//
// Confinement: while a ConfinementScope lives on a thread, every open that thread makes through
// this header is resolved by the kernel beneath the scope's folder (openat2 with RESOLVE_BENEATH
// from an O_PATH descriptor of it), no link followed, so a place outside it cannot be opened at
// all; util's readFile/readFilePrefix/openRegularForRead open a path inside the folder so too. The engine's tool runner sets the
// scope around a tool call when strict confinement is on; the window's services set it around
// the readers they hand a judged place to. Helper threads do not inherit it.
//
// The program's own secret files (util/secrets.h: config.yaml, memory.key, the input history,
// the audit trail) are never opened through this header, whatever path, link or hard link names
// them; nor is a process's environment ("environ" in a process's folder of the process file
// system: the program's own, or a child's that inherited it, can hold the key api_key_env names),
// refused by its path and by what an opened entry of that name is.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/project_fs.h"
#include "util/secrets.h"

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
// Fails on an empty path, a loop of links (more than 40), an unreadable link, a path (or a place
// it leads to) of PATH_MAX bytes or more ("path too long: <n> bytes (PATH_MAX is 4096)") and,
// with a context, when the context ends (its error). Each element costs one look-up relative
// to the folder before it, so the work grows with the path's length, not its square.
Result<std::string> resolvePlace(std::string_view path, std::string_view base, FinalLink final);
Result<std::string> resolvePlace(std::string_view path, std::string_view base, FinalLink final,
                                 const Context& ctx);
// The error resolvePlace gives for a path of n bytes (n at least PATH_MAX).
Error pathTooLong(size_t n);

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
Expected<int, int> openPlace(const std::string& path, int flags, mode_t mode = 0);
// The folder holding path's final element, opened O_PATH|O_DIRECTORY as openPlace opens, for
// the *at() calls that create, rename or remove that element; leaf receives the element's name.
// A path without a final name (a root, "." or "..") gives EINVAL.
Expected<int, int> openParent(const std::string& path, std::string& leaf);
// mkdirat of every missing folder of path, one step at a time from the nearest existing one,
// never following a link; an existing non-folder in the way gives ENOTDIR.
Expected<void, int> makeFolders(const std::string& path, mode_t mode);

// openat(2) of the entry name in the open folder dirFd (one name, no "/"), never following a link
// at it (O_NOFOLLOW is added), refusing the program's secrets (EACCES): how a walk opens what it
// found. The descriptor is the caller's to close; the failure is an errno value.
Expected<int, int> openEntryAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);
// The same, with the opened entry's status in *st.
Expected<int, int> openEntryAt(int dirFd, const std::string& name, int flags, mode_t mode, struct stat* st);

// The *at() calls on the entry name (one plain name) of an open folder, never following a link at
// it; the failure is an errno value (EINVAL for a name with "/" or "." / ".."). How code that
// holds a folder (openParent, openParentBeneath, util::openProjectFolder, a walk) creates, renames
// and removes what is in it. renameEntryAt without replace never replaces an entry (EEXIST).
Expected<void, int> removeEntryAt(int dirFd, const std::string& name, bool folder = false);
Expected<void, int> renameEntryAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                                       bool replace = true);
Expected<void, int> makeFolderAt(int dirFd, const std::string& name, mode_t mode);
Expected<void, int> makeLinkAt(const std::string& target, int dirFd, const std::string& name);

// Whether the entry is one of the program's secret files (util/secrets.h, by device and inode);
// isProgramSecretPath: whether place names one in the program's folder by its name.
bool isProgramSecretPath(std::string_view place);

// ---- Beneath a folder, links inside followed ----
// root: the folder (followed as the system resolves it: the user named it). path: relative to
// root ("" and "." are root itself), or absolute and leading into root. Errors: ErrorCode::Outside
// "<path> leads outside the project, to <place>" when the path or a link in it leads out of root
// (place: where it leads, as resolvePlace finds it); "open <path>: <reason>" for the system's
// errors (ErrorCode::NotFound when missing); the program's secrets "open <path>: permission
// denied"; resolvePlace's errors (too many links, too long).

// The real place path names beneath root: absolute, no link, no "." or ".." (a final link
// followed unless final is Entry), the part that does not exist joined on as written.
Result<std::string> resolveBeneath(const std::string& root, std::string_view path, FinalLink final,
                                   const Context& ctx = Context::background());
// Opens root/path with flags (O_CLOEXEC added; O_CREAT creates at the place, through a dangling
// link inside at its target; O_NOFOLLOW refuses a final link). place, when given, receives the
// real place opened.
Result<DirFd> openBeneath(const std::string& root, std::string_view path, int flags, mode_t mode = 0,
                          std::string* place = nullptr);
// The folder holding path's entry beneath root, open (O_RDONLY|O_DIRECTORY), for the *at() calls
// that create, replace, rename or remove that entry; leaf receives its name. With
// FinalLink::Follow a final link that stays inside is followed to the entry it names (a write
// replaces the link's target and leaves the link a link); with Entry the entry is the link
// itself. place, when given, receives the entry's real place. A path naming root itself gives
// "<path>: not an entry inside the project" (InvalidArgument).
Result<DirFd> openParentBeneath(const std::string& root, std::string_view path, FinalLink final, std::string& leaf,
                                std::string* place = nullptr);
// Every missing folder of path beneath root made (mode before the umask), one at a time in its
// opened parent; existing folders and links inside are followed.
Status makeFoldersBeneath(const std::string& root, std::string_view path, mode_t mode = 0755);
// The whole regular file root/path, at most maxBytes ("<path> is larger than <maxBytes> bytes";
// "read <path>: not a regular file" for anything else, never opened blocking).
Result<std::string> readBeneath(const std::string& root, std::string_view path, size_t maxBytes);
// Writes root/path atomically (a temporary sibling in the opened parent, synced, renamed over the
// entry), its missing folders made; a final link inside is followed (its target replaced).
Status writeBeneath(const std::string& root, std::string_view path, std::string_view data, mode_t mode);

}  // namespace solvaren::util
