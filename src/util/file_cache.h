// What was made from a small definition file, kept while the file stays the same. Definition
// folders are listed again on every use (each turn's skill list, each spawn); the files in them
// are read and parsed only when they are new or changed, where "the same" means the same device,
// inode, size, modification and change time of the file the path leads to (FileStamp). A value
// is kept only once the file has settled (its last change at least `settle` before it was read):
// a file changed within the last timer tick may change again without a new stamp. A file over
// the size bound is refused from its size alone, without being read.
//
// Thread-safe: one lock guards the table and is never held while a file is read or parsed (two
// callers may parse the same new file; the later result is the one kept).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.h"
#include "util/file_stamp.h"
#include "util/files.h"

namespace solvaren::util {

template <class T>
class ParsedFileCache {
 public:
  using Parse = std::function<Result<T>(std::string_view text)>;

  static constexpr std::chrono::nanoseconds kSettled = std::chrono::seconds(2);

  // maxBytes: the largest file read; maxEntries: paths kept (the table starts afresh beyond).
  explicit ParsedFileCache(size_t maxBytes, size_t maxEntries = 4096, std::chrono::nanoseconds settle = kSettled)
      : maxBytes_(maxBytes), maxEntries_(maxEntries), settle_(settle) {}

  size_t maxBytes() const { return maxBytes_; }

  // parse's answer for the file at path (links followed), from the table when the file has not
  // changed since. Errors not cached: the path cannot be examined ("stat <path>: <reason>",
  // NotFound when missing), it is not a regular file or is larger than the bound ("read <path>:
  // larger than N bytes", InvalidArgument), reading fails. A parse error is kept like a value.
  Result<T> get(const std::string& path, const Parse& parse) {
    const auto examined = std::chrono::system_clock::now();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      return fail(Error(fmt::format("stat {}: {}", path, errnoText(err)),
                        err == ENOENT || err == ENOTDIR ? ErrorCode::NotFound : ErrorCode::None));
    }
    if (!S_ISREG(st.st_mode))
      return fail(Error("read " + path + ": not a regular file", ErrorCode::InvalidArgument));
    if (static_cast<uint64_t>(st.st_size) > maxBytes_)
      return fail(Error(fmt::format("read {}: larger than {} bytes", path, maxBytes_), ErrorCode::InvalidArgument));
    const FileStamp stamp = FileStamp::of(st);
    {
      std::lock_guard lk(mu_);
      if (auto it = table_.find(path); it != table_.end() && it->second.stamp == stamp) return it->second.value;
    }
    // One byte more than the bound shows a file that grew after it was examined.
    auto text = readFilePrefix(path, maxBytes_ + 1);
    if (!text) return fail(text.error());
    if (text->size() > maxBytes_)
      return fail(Error(fmt::format("read {}: larger than {} bytes", path, maxBytes_), ErrorCode::InvalidArgument));
    Result<T> value = parse(*text);
    if (!stamp.settledAt(examined, settle_)) return value;
    std::lock_guard lk(mu_);
    if (table_.size() >= maxEntries_) table_.clear();
    table_.insert_or_assign(path, Entry{stamp, value});
    return value;
  }

 private:
  struct Entry {
    FileStamp stamp;
    Result<T> value;
  };

  const size_t maxBytes_;
  const size_t maxEntries_;
  const std::chrono::nanoseconds settle_;
  std::mutex mu_;
  std::map<std::string, Entry> table_;
};

}  // namespace solvaren::util
