// A small file system of its own (a tmpfs of a few hundred kilobytes) for the tests of what the
// window does when its disk fills up or turns read-only: fill() takes every free byte, so each
// write stops with "No space left on device" as on a full disk; release() gives the space back;
// readOnly() remounts it read-only. Mounting needs the right to mount (the suite's root); without
// it available() is false and the test skips itself. The mount goes with the object, and so does
// its folder.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/scratch.h"

namespace solvaren::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = 512 * 1024) {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted = true;
    else why = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted; }
  // Why it could not be mounted.
  const std::string& reason() const { return why; }
  const std::string& path() const { return dir.path; }
  std::string operator/(const std::string& rel) const { return dir.path + "/" + rel; }

  // Takes every free byte; true when the disk is full afterwards.
  bool fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(4096, 'f');
    int err = 0;
    while (err == 0) {
      if (::write(fd, chunk.data(), chunk.size()) < 0 && errno != EINTR) err = errno;
    }
    ::close(fd);
    return err == ENOSPC;
  }
  // Gives the space back.
  void release() { ::unlink(filler().c_str()); }
  // Read-only (true) or writable again (false).
  bool readOnly(bool on) {
    unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    return ::mount(nullptr, dir.path.c_str(), nullptr, flags, nullptr) == 0;
  }

 private:
  std::string filler() const { return dir.path + "/.filler"; }

  ScratchDir dir;  // the mount point
  bool mounted = false;
  std::string why;
};

}  // namespace solvaren::testing
