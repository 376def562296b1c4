// What a file was when it was examined: the file (device and inode) and its size, modification and
// change times. The change time is set by the system on every change and cannot be set back, so a
// file changed in any way since no longer matches its earlier stamp, with one exception: file
// times advance in steps of the kernel's timer tick, so two changes within one step that leave
// the size as it was leave the stamp as it was too. Only the stamp of a settled file (settledAt)
// stands for its contents.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace solvaren::util {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;

  // Whether the file's last change lies at least `settle` before `examined` (when reading it began).
  bool settledAt(std::chrono::system_clock::time_point examined, std::chrono::nanoseconds settle) const {
    const int64_t by =
        std::chrono::duration_cast<std::chrono::nanoseconds>((examined - settle).time_since_epoch()).count();
    return ctimeNs <= by && mtimeNs <= by;
  }

  static FileStamp of(const struct stat& st) {
    auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
};

}  // namespace solvaren::util
