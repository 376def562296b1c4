/*
 * Unpacks a tar.zst archive beside the installation and swaps it in by renames. ExtractAndInstall
 * has extractTarZst fill a staging folder and findSoffice locate the program there, and only then
 * moves the old installation aside and the new one into place. Extraction walks each entry's path
 * from an open root folder without following links, while staysInside judges where a link would
 * lead. Links are judged when made and again when unpacking ends, because later entries can change
 * what an earlier link resolves through.
 */
#include "runtime/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "util/archive_api.h"
#include "util/files.h"
#include "util/project_fs.h"
#include "util/place.h"
#include "util/log.h"
#include "util/walk.h"

namespace solvaren::runtime {

namespace {

// Empty components vanish, so "/a//b/" gives "a" and "b". The components "." and ".." are kept,
// since staysInside has to interpret them itself.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Joins the first n components, or all of them when n is larger: {"a", "b", "c"} with n = 2 gives
// "a/b". Used for paths in messages and for lstat.
std::string joinComps(const std::vector<std::string>& comps, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < comps.size(); ++i) {
    if (!out.empty()) out += '/';
    out += comps[i];
  }
  return out;
}

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind and copying is not
// possible, so two owners never close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Why a folder could not be reached: a link (or a non-folder) on the way, or a system error.
struct OpenDirError {
  // Tells the two cases apart for extractTarZst, which skips an entry behind a link but ends the
  // unpacking on a system error. The message is empty when this is set.
  bool throughLink = false;
  std::string message;
};

// Opens the folder root/comps[0..n) one component at a time without following links, creating
// missing folders (mode 0755) when create is set.
util::Expected<Fd, OpenDirError> openDirNoFollow(int rootFd, const std::string& rootPath,
                                                const std::vector<std::string>& comps, size_t n, bool create) {
  // Works on a duplicate, because cur is closed at each step down while the caller goes on using
  // rootFd. With n = 0 the result is simply another descriptor for the root.
  Fd cur(::dup(rootFd));
  if (cur.fd < 0) return std::unexpected(OpenDirError{false, "dup: " + util::errnoText(errno)});
  for (size_t i = 0; i < n; ++i) {
    auto opened = util::openEntryAt(cur.fd, comps[i], O_RDONLY | O_DIRECTORY);
    if (!opened && opened.error() == ENOENT && create) {
      // A name that has appeared in the meantime is no failure here; the second open below decides
      // whether it is a usable folder.
      if (auto made = util::makeFolderAt(cur.fd, comps[i], 0755); !made && made.error() != EEXIST)
        return std::unexpected(OpenDirError{
            false, "mkdir " + util::joinPath(rootPath, joinComps(comps, i + 1)) + ": " + util::errnoText(made.error())});
      opened = util::openEntryAt(cur.fd, comps[i], O_RDONLY | O_DIRECTORY);
    }
    int next = opened ? *opened : -1;
    if (next < 0) {
      int e = opened.error();
      // ELOOP is how a link shows itself when links are not followed, and ENOTDIR a file standing
      // where a folder is needed.
      if (e == ELOOP || e == ENOTDIR) return std::unexpected(OpenDirError{true, ""});
      return std::unexpected(
          OpenDirError{false, "open " + util::joinPath(rootPath, joinComps(comps, i + 1)) + ": " + util::errnoText(e)});
    }
    // The assignment closes the folder just left, so a deep path does not use up descriptors.
    cur = Fd(next);
  }
  return cur;
}

// Whether a link at root/<dir>/<name> whose text is `text` points, once every link inside root on
// the way is followed, to a place inside root. Absolute texts never count as inside (the folder is
// moved after unpacking, so only relative links stay valid).
bool staysInside(const std::string& root, std::vector<std::string> dir, const std::string& text) {
  // The walk below tracks a position under root. From folder a/b the text "../../x" climbs to root
  // and ends at x, which is inside; "../../../x" would have to climb above root and is refused.
  if (text.empty() || text.front() == '/') return false;
  std::deque<std::string> queue;
  for (auto& c : splitPath(text)) queue.push_back(c);
  // Counts links followed, not components, so that links pointing at each other end in a refusal
  // instead of an endless loop.
  int hops = 0;
  while (!queue.empty()) {
    std::string c = std::move(queue.front());
    queue.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (dir.empty()) return false;
      dir.pop_back();
      continue;
    }
    dir.push_back(c);
    std::string full = root + "/" + joinComps(dir, dir.size());
    struct stat st;
    // A plain or missing name is taken as it stands. A link may therefore point to something not
    // yet unpacked, which is one reason for the second check when extraction ends.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40) return false;
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size());
    // A text that fills the buffer may have been cut short, so it is refused rather than judged by
    // its beginning.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
    buf.resize(static_cast<size_t>(n));
    if (buf.front() == '/') return false;
    // The link's name gives way to its text, which is read from the folder holding the link. The
    // parts go in front in reverse to keep their order: for a link to "x/y" with "z" still
    // waiting, the queue becomes x, y, z.
    dir.pop_back();
    auto more = splitPath(buf);
    for (auto it = more.rbegin(); it != more.rend(); ++it) queue.push_front(*it);
  }
  return true;
}

// Removes links under root that no longer stay inside (a later entry may have changed what an
// earlier link resolves through); repeated until nothing changes.
void dropEscapingLinks(const std::string& root) {
  // Removing one link can change how others resolve, hence the repetition. The bound matters when
  // a removal fails, since that link would be found again in each round.
  for (int round = 0; round < 64; ++round) {
    // Gathered first and removed after the walk, so the tree does not change while it is being
    // read.
    std::vector<std::string> doomed;  // relative to root
    util::walkEach(root, [&](const util::WalkEntry& e) {
      if (!e.isSymlink) return util::WalkAction::Continue;
      std::string full(e.path);
      std::string buf(4096, '\0');
      ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size());
      auto comps = splitPath(e.rel);
      // Drops the link's own name, because its text is resolved from the folder that holds it.
      comps.pop_back();
      // A link whose text cannot be read in full cannot be judged, so it is removed as well.
      if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
        doomed.emplace_back(e.rel);
      } else {
        buf.resize(static_cast<size_t>(n));
        if (!staysInside(root, comps, buf)) doomed.emplace_back(e.rel);
      }
      return util::WalkAction::Continue;
    });
    if (doomed.empty()) return;
    for (auto& rel : doomed)
      if (auto st = util::removeProjectEntry(root, rel); !st)
        util::logf("[runtime] warning: a link that leads out of the installation stays: {}", st.error().message);
  }
}

// The library, once an entry point has found it loaded.
const util::ArchiveApi& la() { return **util::archiveLibrary(); }

// The library may have no text for an error, and a std::string must not be built from a null
// pointer.
std::string archiveError(struct archive* a) {
  const char* s = la().error_string(a);
  return s ? s : "unknown error";
}

}  // namespace

// Fills the existing folder dest. Both limits count over the whole archive, not per file. A
// failure leaves what was already unpacked in place, so removing it is up to the caller, as
// ExtractAndInstall does with its staging folder.
util::Status extractTarZst(const util::Context& ctx, const std::string& archivePath, const std::string& dest,
                           const ExtractLimits& limits) {
  auto in = util::openRegularForRead(archivePath);
  if (!in) {
    if (in.error().kind == util::OpenRefusal::Kind::System)
      return util::fail("open " + archivePath + ": " + util::errnoText(in.error().err), util::ErrorCode::NotFound);
    return util::fail("open " + archivePath + ": not a regular file");
  }
  // Declared before the reader, so the reader is freed first and the descriptor it reads from is
  // closed after it.
  Fd inFd(*in);
  // The descriptor was opened non-blocking; a regular file reads the same either way.
  if (auto lib = util::archiveLibrary(); !lib) return util::fail("failed to create zstd reader: " + lib.error().message);
  // la() dereferences the loaded library without a test of its own, so this line and all later
  // uses depend on the check just above.
  std::unique_ptr<struct archive, decltype(la().read_free)> a(la().read_new(), la().read_free);
  if (!a) return util::fail("failed to create zstd reader: out of memory");
  if (la().read_support_filter_zstd(a.get()) != ARCHIVE_OK)
    return util::fail("failed to create zstd reader: " + archiveError(a.get()));
  la().read_support_format_tar(a.get());
  if (la().read_open_fd(a.get(), inFd.fd, 65536) != ARCHIVE_OK)
    return util::fail("tar read error: " + archiveError(a.get()));

  // Cleaned because the entries' cleaned paths are compared with it as text below.
  const std::string root = util::cleanPath(dest);
  auto openedRoot = util::openProjectFolder(root, "", false);
  if (!openedRoot) return util::fail(openedRoot.error());
  Fd rootFd(openedRoot->release());

  // However the unpacking ends (a limit, a damaged archive, cancellation), no link that leads
  // outside is left behind: a later link can change where an earlier one leads.
  struct DropEscapingLinks {
    const std::string& root;
    ~DropEscapingLinks() { dropEscapingLinks(root); }
  } dropOnExit{root};

  int64_t written = 0, entries = 0;
  std::string buf(65536, '\0');
  while (true) {
    if (auto e = ctx.err()) return util::fail(*e);
    struct archive_entry* entry = nullptr;
    int rc = la().read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A mere warning still delivers an entry, so only results worse than that end the unpacking.
    if (rc < ARCHIVE_WARN) return util::fail("tar read error: " + archiveError(a.get()));
    // Counted before any entry is skipped, so entries that are left out also use up the limit.
    if (++entries > limits.maxEntries) return util::failf("archive holds more than {} entries", limits.maxEntries);

    const char* rawName = la().entry_pathname(entry);
    if (!rawName) continue;
    std::string target = util::cleanPath(util::joinPath(root, rawName));
    // Cleaning has already resolved "..", so a name that climbs out no longer begins with root.
    // The added slash matters: with root "/r/s", the entry "../s2/x" becomes "/r/s2/x" and does
    // not pass. The entry for root itself is skipped here too.
    if (!target.starts_with(root + "/")) continue;
    auto comps = splitPath(std::string_view(target).substr(root.size() + 1));
    if (comps.empty()) continue;
    const std::string& name = comps.back();

    // Hard links are tested before the type, since such an entry may otherwise look like a regular
    // file.
    if (la().entry_hardlink(entry)) continue;
    mode_t type = la().entry_filetype(entry);
    if (type == AE_IFDIR) {
      auto d = openDirNoFollow(rootFd.fd, root, comps, comps.size(), true);
      if (!d && !d.error().throughLink) return util::fail(d.error().message);
    } else if (type == AE_IFREG) {
      // Missing parents are created, because an archive may list a file without listing its
      // folders. A parent reached through a link makes the file be skipped.
      auto parent = openDirNoFollow(rootFd.fd, root, comps, comps.size() - 1, true);
      if (!parent) {
        if (parent.error().throughLink) continue;
        return util::fail(parent.error().message);
      }
      struct stat st;
      // Of two entries with the same name the later one wins. Removing the old name first also
      // means that an earlier link is replaced and not written through. A folder is left alone,
      // and the creation below then fails.
      if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        util::ignoreResult(util::removeEntryAt(parent->fd, name),
                           "a name that stays is refused by the new file's exclusive creation below");
      // The mask drops the set-user and set-group bits and write permission for group and others:
      // 0666 becomes 0644, and 04777 becomes 0755.
      mode_t mode = la().entry_perm(entry) & 0755;
      auto created = util::openEntryAt(parent->fd, name, O_WRONLY | O_CREAT | O_EXCL, mode);
      if (!created) return util::fail("open " + target + ": " + util::errnoText(created.error()));
      Fd out(*created);
      while (true) {
        la_ssize_t n = la().read_data(a.get(), buf.data(), buf.size());
        if (n < 0) return util::fail("tar read error: " + archiveError(a.get()));
        if (n == 0) break;
        written += n;
        // Tested before the piece is written, so no byte past the limit reaches the disk. The
        // count is of unpacked bytes, which a small archive can multiply.
        if (written > limits.maxBytes) return util::failf("archive unpacks to more than {} bytes", limits.maxBytes);
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
          ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n) - done);
          if (w < 0) {
            if (errno == EINTR) continue;
            return util::fail("write " + target + ": " + util::errnoText(errno));
          }
          done += static_cast<size_t>(w);
        }
      }
      // Closed by hand to catch a late write error. The descriptor is set to -1 on both paths, so
      // the destructor does not close the same number again.
      if (::close(out.fd) != 0) {
        out.fd = -1;
        return util::fail("close " + target + ": " + util::errnoText(errno));
      }
      out.fd = -1;
    } else if (type == AE_IFLNK) {
      const char* text = la().entry_symlink(entry);
      if (!text) continue;
      std::vector<std::string> dir(comps.begin(), comps.end() - 1);
      // Judged before it is created, against what is unpacked so far; a refused link is left out
      // and the unpacking goes on.
      if (!staysInside(root, dir, text)) continue;
      // Unlike for files, missing parents are not created: a link whose folder is not there yet is
      // left out.
      auto parent = openDirNoFollow(rootFd.fd, root, comps, comps.size() - 1, false);
      if (!parent) continue;
      util::ignoreResult(util::makeLinkAt(text, parent->fd, name),
                         "a link that cannot be made is left out, as one leading outside is");
    }
    // Every other kind (devices, FIFOs, sockets) is skipped.
  }
  return util::ok();
}

// Tries the fixed places in the order listed, then searches the tree and takes the first match.
// stat follows links, so a link to the program counts in a fixed place while a dangling one does
// not.
util::Result<std::string> findSoffice(const std::string& root) {
  static const char* const kCandidates[] = {
      "LibreOffice.app/Contents/MacOS/soffice", "App/libreoffice/program/soffice", "program/soffice",
      "opt/libreoffice/program/soffice",        "LibreOffice/program/soffice",
  };
  for (const char* c : kCandidates) {
    std::string p = util::joinPath(root, c);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  std::string found;
  util::walkEach(root, [&](const util::WalkEntry& e) {
    // Folders named "soffice" are passed over, and so is an entry at depth 0.
    if (!e.isDir && e.name == "soffice" && e.depth > 0) {
      found = std::string(e.path);
      return util::WalkAction::Stop;
    }
    return util::WalkAction::Continue;
  });
  if (found.empty()) return util::fail("soffice binary not found in extracted archive");
  return found;
}

// Until the new tree is unpacked and its program found, the current installation is not touched,
// so a bad archive or a cancellation costs only the staging folder. Returns the program's path
// under dest.
util::Result<std::string> ExtractAndInstall(const util::Context& ctx, const std::string& archive,
                                            const std::string& dest, const ExtractLimits& limits) {
  util::logf("[runtime] ExtractAndInstall called destDir={}", dest);
  // The staging folder, the installation and its backup are siblings in one folder, moved by
  // renames inside it.
  const std::string parentDir = util::dirName(dest);
  // For dest "/opt/rt" the siblings are "/opt/rt.staging" and "/opt/rt.old". Being in one folder,
  // they can trade places by renaming, without copying any files.
  const std::string destName = util::baseName(dest);
  const std::string stagingName = destName + ".staging";
  const std::string backupName = destName + ".old";
  const std::string staging = util::joinPath(parentDir, stagingName);
  const std::string backup = util::joinPath(parentDir, backupName);
  auto removeStaging = [&] {
    util::ignoreResult(util::removeTree(staging), "a staging folder left behind is removed by the next installation");
  };
  util::ignoreResult(util::removeTree(staging), "a staging folder that stays makes the creation below fail in words");
  if (auto made = util::createProjectFolder(parentDir, stagingName); !made)
    return util::fail("failed to create staging dir: " + made.error().message);
  if (auto st = extractTarZst(ctx, archive, staging, limits); !st) {
    removeStaging();
    return util::fail(util::wrap("extraction failed", st.error()));
  }
  auto found = findSoffice(staging);
  if (!found) {
    removeStaging();
    return util::fail(found.error());
  }
  util::ignoreResult(util::removeTree(backup),
                     "an old backup that stays keeps the installation from being moved aside, which is logged below");
  auto parent = util::openProjectFolder(parentDir, "", false);
  if (!parent) {
    removeStaging();
    return util::fail("failed to move staging to dest: " + parent.error().message);
  }
  struct stat st;
  // Does not follow links, so even a dangling link at dest is moved aside. On a first installation
  // nothing is there and the step is skipped.
  if (::fstatat(parent->get(), destName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a warning, because the next rename settles the matter: it cannot replace a folder that
    // still has contents, and that failure is the one returned.
    if (auto moved = util::renameEntryAt(parent->get(), destName, parent->get(), backupName); !moved)
      util::logf("[runtime] warning: could not rename destDir to backup: rename {} {}: {}", dest, backup,
                 util::errnoText(moved.error()));
  }
  if (auto moved = util::renameEntryAt(parent->get(), stagingName, parent->get(), destName); !moved) {
    int e = moved.error();
    std::string restored;
    // Puts the previous installation back under its name. The addition to the message stays empty
    // when that succeeds or there was no backup; otherwise it tells the user where the old files
    // are.
    if (::fstatat(parent->get(), backupName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      if (auto back = util::renameEntryAt(parent->get(), backupName, parent->get(), destName); !back)
        restored = fmt::format("; the previous installation stays at {}: {}", backup, util::errnoText(back.error()));
    removeStaging();
    return util::fail("failed to move staging to dest: rename " + staging + " " + dest + ": " + util::errnoText(e) +
                      restored);
  }
  // The new installation is already in place by now, so a backup that cannot be removed costs disk
  // space but not the result.
  if (auto gone = util::removeTree(backup); !gone)
    util::logf("[runtime] warning: the previous installation stays at {}: {}", backup, gone.error().message);
  // The program was found under the staging name, which the rename has ended. Its path relative to
  // staging is joined to dest instead: "/opt/rt.staging/program/soffice" becomes
  // "/opt/rt/program/soffice".
  auto rel = util::relPath(staging, *found);
  std::string path = rel ? util::joinPath(dest, *rel) : util::joinPath(dest, util::baseName(*found));
  // The mode is set through an open descriptor, so it applies to the very file that was opened. A
  // failed change is logged, and the path is returned all the same.
  if (auto program = util::openProjectFile(util::dirName(path), util::baseName(path), O_RDONLY | O_NONBLOCK);
      program && ::fchmod(program->get(), 0755) != 0)
    util::logf("[runtime] warning: {} may not be runnable: chmod: {}", path, util::errnoText(errno));
  return path;
}

}  // namespace solvaren::runtime
