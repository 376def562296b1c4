#include "util/secrets.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "util/files.h"

namespace solvaren::util {

namespace {

// The secret names in the program's own folder.
constexpr const char* kOwnSecrets[] = {"config.yaml", "memory.key", "history"};
constexpr const char* kAuditFolder = "audit";
// Folders still held after they were moved away from their name, and folders of registered
// files; the oldest go first past these.
constexpr size_t kMaxMovedFolders = 16;
constexpr size_t kMaxRegisteredFolders = 32;

using Identity = std::pair<dev_t, ino_t>;

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Stamp stampOf(const struct stat& st) { return Stamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim}; }

// Whether name is one of the secret names or a temporary of one (".<s>.tmp-…", "<s>.…").
bool secretName(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& s : names) {
    if (name == s) return true;
    if (name.size() > s.size() && name.starts_with(s) && name[s.size()] == '.') return true;
    if (name.size() > s.size() + 1 && name[0] == '.' && name.substr(1).starts_with(s) && name[s.size() + 1] == '.')
      return true;
  }
  return false;
}

// A secret name in a held folder that is a link: what it led to when the folder was read (found
// false when it led nowhere). A file saved anew where the link leads, or a folder on its way
// replaced, changes nothing the book holds, so the name is followed again at every look.
struct LinkSeen {
  std::string name;
  bool found = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One folder the book holds: the folder of registered secret files, or a folder of secrets.
struct Held {
  std::string path;
  bool builtin = false;  // one of the default folders under the home folder
  bool all = false;      // every entry is a secret
  bool moved = false;    // no longer at path: held for what was in it
  std::vector<std::string> names;
  int fd = -1;           // the folder, open (read access, so it can be listed)
  Stamp seen;            // its status when it was last read
  int parentFd = -1;     // the folder holding it (O_PATH): any entry made, moved or removed there
  Stamp parentSeen;      // changes its times, so the name is looked up again only then
  bool parentShared = false;  // that folder is looked at for another entry already
  std::vector<LinkSeen> links;  // its secret names that are links

  Held() = default;
  Held(Held&& o) noexcept
      : path(std::move(o.path)), builtin(o.builtin), all(o.all), moved(o.moved), names(std::move(o.names)),
        fd(std::exchange(o.fd, -1)), seen(o.seen), parentFd(std::exchange(o.parentFd, -1)), parentSeen(o.parentSeen),
        parentShared(o.parentShared), links(std::move(o.links)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      path = std::move(o.path);
      builtin = o.builtin;
      all = o.all;
      moved = o.moved;
      names = std::move(o.names);
      fd = std::exchange(o.fd, -1);
      seen = o.seen;
      if (parentFd >= 0) ::close(parentFd);
      parentFd = std::exchange(o.parentFd, -1);
      parentSeen = o.parentSeen;
      parentShared = o.parentShared;
      links = std::move(o.links);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd >= 0) ::close(fd);
    if (parentFd >= 0) ::close(parentFd);
  }
};

int openFolder(const std::string& path) {
  return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The book was last found true to its folders at `real` (the file system's own coarse clock,
// read before the folders were looked at) and `steady`, nanoseconds.
struct Verified {
  std::atomic<int64_t> real{0};
  std::atomic<int64_t> steady{0};
};

int64_t coarseNanos(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// An entry is answered from the book without looking at its folders again when its status last
// changed well before the book was last found true, and that was a moment ago. Content becomes
// a secret by being written into a held folder, renamed or linked there: each of these sets the
// entry's change time (ctime) to the file system's clock at that moment, so an entry whose ctime
// is older than the last look cannot have become a secret since, and a secret written anew is
// known at once. What could reach a secret name without its ctime changing (a folder moved to
// the audit folder's name, a link to an older file made the settings file) is content that was
// readable as it was until then; it is known at the next look, at most kRecheck later. The
// margin covers file systems that keep times in whole seconds or two.
constexpr int64_t kCtimeMargin = 2'000'000'000;
constexpr int64_t kRecheck = 50'000'000;

int64_t nanosOf(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

class Book {
 public:
  bool check(const struct stat& st, bool folder) {
    const Identity id{st.st_dev, st.st_ino};
    {
      std::shared_lock lk(mu_);
      if (!forceRefresh_ && !homeChanged() && settled(st))
        return folder ? folders_.contains(id) : files_.contains(id);
      const int64_t real = coarseNanos(CLOCK_REALTIME_COARSE);
      const int64_t steady = coarseNanos(CLOCK_MONOTONIC_COARSE);
      if (!staleLocked()) {
        verified_.real.store(real, std::memory_order_relaxed);
        verified_.steady.store(steady, std::memory_order_relaxed);
        return folder ? folders_.contains(id) : files_.contains(id);
      }
    }
    std::unique_lock lk(mu_);
    const int64_t real = coarseNanos(CLOCK_REALTIME_COARSE);
    const int64_t steady = coarseNanos(CLOCK_MONOTONIC_COARSE);
    refreshLocked();
    verified_.real.store(real, std::memory_order_relaxed);
    verified_.steady.store(steady, std::memory_order_relaxed);
    return folder ? folders_.contains(id) : files_.contains(id);
  }

  void add(const std::string& path, bool all) {
    std::unique_lock lk(mu_);
    const std::string folder = all ? cleanPath(path) : dirName(cleanPath(path));
    const std::string name = all ? std::string() : baseName(cleanPath(path));
    bool known = false;
    for (Held& h : held_) {
      if (h.builtin || h.path != folder || h.all != all) continue;
      known = true;
      if (!all && std::find(h.names.begin(), h.names.end(), name) == h.names.end()) h.names.push_back(name);
    }
    if (!known) {
      Held h;
      h.path = folder;
      h.all = all;
      if (!all) h.names.push_back(name);
      held_.push_back(std::move(h));
      size_t registered = 0;
      for (const Held& r : held_) registered += !r.builtin && !r.moved ? 1 : 0;
      if (registered > kMaxRegisteredFolders) {
        auto it = std::find_if(held_.begin(), held_.end(), [](const Held& r) { return !r.builtin && !r.moved; });
        held_.erase(it);
      }
    }
    forceRefresh_ = true;
    refreshLocked();
  }

 private:
  // Whether the entry with this status can be answered from the book as it stands (see kRecheck).
  bool settled(const struct stat& st) const {
    const int64_t real = verified_.real.load(std::memory_order_relaxed);
    if (real == 0 || nanosOf(st.st_ctim) + kCtimeMargin >= real) return false;
    return coarseNanos(CLOCK_MONOTONIC_COARSE) - verified_.steady.load(std::memory_order_relaxed) < kRecheck;
  }

  // Whether anything the identities were read from may have changed since.
  bool staleLocked() const {
    if (forceRefresh_ || homeChanged()) return true;
    for (const Held& h : held_) {
      struct stat st;
      if (h.fd >= 0 && (::fstat(h.fd, &st) != 0 || !(stampOf(st) == h.seen))) return true;
      for (const LinkSeen& l : h.links) {
        const bool found = ::fstatat(h.fd, l.name.c_str(), &st, 0) == 0;
        if (found != l.found || (found && (st.st_dev != l.dev || st.st_ino != l.ino))) return true;
      }
      if (h.moved) continue;
      // The name may lead elsewhere now (the folder appeared, was moved away, another made): that
      // changes the folder holding the name, which is looked at through its descriptor alone.
      if (h.parentShared) continue;
      if (h.parentFd >= 0) {
        if (::fstat(h.parentFd, &st) != 0 || !(stampOf(st) == h.parentSeen)) return true;
        continue;
      }
      const bool there = ::stat(h.path.c_str(), &st) == 0;
      if (h.fd < 0 ? there : !there || st.st_dev != h.seen.dev || st.st_ino != h.seen.ino) return true;
    }
    return false;
  }

  // Whether HOME names another folder than when the default folders were taken (compared as
  // the variable reads, without building a path).
  bool homeChanged() const {
    const char* h = std::getenv("HOME");
    return h == nullptr ? !homeEnvUnset_ : homeEnvUnset_ || homeEnv_ != h;
  }

  void defaultsLocked() {
    const char* env = std::getenv("HOME");
    homeEnvUnset_ = env == nullptr;
    homeEnv_ = env ? env : "";
    home_ = solvarenDir();
    std::erase_if(held_, [](const Held& h) { return h.builtin; });
    Held own;
    own.path = home_;
    own.builtin = true;
    for (const char* s : kOwnSecrets) own.names.emplace_back(s);
    Held audit;
    audit.path = joinPath(home_, kAuditFolder);
    audit.builtin = true;
    audit.all = true;
    held_.push_back(std::move(own));
    held_.push_back(std::move(audit));
  }

  void refreshLocked() {
    forceRefresh_ = false;
    if (homeChanged() || held_.empty()) defaultsLocked();
    // The folders holding the names are looked at first, so a change made while the names are
    // looked up shows at the next check.
    for (Held& h : held_) {
      if (h.moved) continue;
      h.parentShared = false;
      if (h.parentFd >= 0) ::close(h.parentFd);
      // The nearest folder on the way that exists: nothing can appear below it unseen.
      std::string up = dirName(h.path);
      h.parentFd = ::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      for (int i = 0; h.parentFd < 0 && errno == ENOENT && i < 64 && dirName(up) != up; ++i) {
        up = dirName(up);
        h.parentFd = ::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      struct stat ps;
      if (h.parentFd >= 0 && ::fstat(h.parentFd, &ps) == 0) h.parentSeen = stampOf(ps);
    }
    // A held folder no longer at its name stays held (what was in it is still a secret), and the
    // folder now at the name is held as well.
    std::vector<Held> moved;
    for (Held& h : held_) {
      if (h.moved) continue;
      struct stat byName;
      const bool there = ::stat(h.path.c_str(), &byName) == 0 && S_ISDIR(byName.st_mode);
      if (h.fd >= 0 && there && byName.st_dev == h.seen.dev && byName.st_ino == h.seen.ino) continue;
      if (h.fd >= 0 && !there) continue;  // moved or removed: keep what is held
      if (h.fd >= 0) {
        Held away;
        away.path = h.path;
        away.all = h.all;
        away.names = h.names;
        away.moved = true;
        away.fd = std::exchange(h.fd, -1);
        away.seen = h.seen;
        moved.push_back(std::move(away));
      }
      if (there) h.fd = openFolder(h.path);
    }
    for (Held& m : moved) held_.push_back(std::move(m));
    // A folder holding a name that is itself held, or already looked at for another name, is
    // looked at once.
    std::vector<std::pair<dev_t, ino_t>> looked;
    for (Held& h : held_) {
      struct stat st;
      if (h.fd >= 0 && ::fstat(h.fd, &st) == 0) looked.emplace_back(st.st_dev, st.st_ino);
    }
    for (Held& h : held_) {
      if (h.moved || h.parentFd < 0) continue;
      const std::pair<dev_t, ino_t> id{h.parentSeen.dev, h.parentSeen.ino};
      if (std::find(looked.begin(), looked.end(), id) != looked.end()) {
        ::close(h.parentFd);
        h.parentFd = -1;
        h.parentShared = true;
      } else {
        looked.push_back(id);
      }
    }
    size_t movedCount = 0;
    for (const Held& h : held_) movedCount += h.moved ? 1 : 0;
    while (movedCount > kMaxMovedFolders) {
      auto it = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.moved; });
      held_.erase(it);
      --movedCount;
    }
    files_.clear();
    folders_.clear();
    for (Held& h : held_) read(h);
  }

  // Reads the secrets of one held folder into the identity sets.
  void read(Held& h) {
    if (h.fd < 0) return;
    struct stat st;
    if (::fstat(h.fd, &st) != 0) return;
    h.seen = stampOf(st);
    h.links.clear();
    if (h.all) folders_.insert({st.st_dev, st.st_ino});
    int list = ::openat(h.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) return;
    DIR* d = ::fdopendir(list);
    if (!d) {
      ::close(list);
      return;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!h.all && !secretName(name, h.names)) continue;
      struct stat es;
      if (::fstatat(h.fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(es.st_mode)) {
        if (h.all) folders_.insert({es.st_dev, es.st_ino});
        continue;
      }
      if (S_ISLNK(es.st_mode)) {
        // A settings file kept as a link elsewhere: what it leads to is the secret.
        LinkSeen& l = h.links.emplace_back(LinkSeen{std::string(name)});
        if (::fstatat(h.fd, e->d_name, &es, 0) != 0) continue;
        l.found = true;
        l.dev = es.st_dev;
        l.ino = es.st_ino;
        if (S_ISDIR(es.st_mode)) continue;
      }
      files_.insert({es.st_dev, es.st_ino});
    }
    ::closedir(d);
  }

  mutable std::shared_mutex mu_;
  std::vector<Held> held_;
  std::set<Identity> files_;
  std::set<Identity> folders_;
  std::string home_;
  std::string homeEnv_;
  bool homeEnvUnset_ = true;
  bool forceRefresh_ = true;
  Verified verified_;
};

Book& book() {
  static Book* b = new Book();  // never destroyed: checks may run while the process ends
  return *b;
}

}  // namespace

void registerProgramSecret(const std::string& path) { book().add(path, false); }
void registerProgramSecretFolder(const std::string& path) { book().add(path, true); }

bool isProgramSecret(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return false;
  return book().check(st, false);
}

bool isProgramSecretFolder(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  return book().check(st, true);
}

bool isProgramSecretEntry(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? book().check(st, true) : book().check(st, false);
}

}  // namespace solvaren::util
