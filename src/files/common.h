// Routines the document handlers share: limits, the extension and base-name rules, size texts,
// the language table, and opening a file for reading. Every handler reads regular files only and
// never blocks on opening one: a FIFO, a device or a socket (also behind a link) is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "files/handler.h"
#include "util/error.h"

namespace solvaren::files {

// A preview never shows more than this of a file's text.
inline constexpr size_t kPreviewLimit = 1'048'576;
// A plain-text extraction never reads more than this, and the window's never answers more.
inline constexpr size_t kExtractLimit = 5'242'880;
// The soft error beside a text cut at kExtractLimit.
inline constexpr std::string_view kExtractCutError = "File truncated (exceeds 5MB limit)";

// Bounds that keep crafted files from exhausting memory, far above any real document: one part
// of an office package inflates to at most kMaxPartBytes, all parts one call reads together to
// at most kMaxPackageBytes, and a text that has no limit of its own stops at kMaxTextBytes.
inline constexpr size_t kMaxPartBytes = size_t{64} << 20;
inline constexpr size_t kMaxPackageBytes = size_t{256} << 20;
inline constexpr size_t kMaxTextBytes = size_t{64} << 20;
// The soft error beside a text cut at kMaxTextBytes.
inline constexpr std::string_view kTextCutError = "File truncated (exceeds 64MB limit)";

// The part of the path from its last "." on, provided no "/" or "\" follows it; "" otherwise.
std::string fileExt(std::string_view path);
// The last segment of the path ("/" and "\" both separate).
std::string fileBase(std::string_view path);
// The lowered extension equals one of exts exactly; an empty extension matches nothing.
bool extMatch(std::string_view path, std::initializer_list<std::string_view> exts);
// "1023 bytes", "1.0 KB", "1024.0 KB", "1.0 MB".
std::string formatSize(int64_t bytes);
// The language of the lowered extension, else "makefile" / "dockerfile" for those base names,
// else "text".
std::string detectLanguage(std::string_view path);
// Whether the lowered extension has a row in the language table.
bool hasLanguage(std::string_view path);

// A regular file opened for reading (openRegularForRead); closed when dropped.
class RegularFile {
 public:
  // Errors: "open <path>: <reason>", "read <path>: is a directory",
  // "open <path>: not a regular file".
  static util::Result<RegularFile> open(const std::string& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // The size when the file was opened.
  int64_t size() const { return size_; }
  // Up to max bytes from the current position; a read failure is the error value.
  util::Result<std::string> read(size_t max);
  // Up to max bytes; a read failure ends the reading and what was delivered is returned.
  std::string readHead(size_t max);

 private:
  RegularFile(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  int64_t size_ = 0;
  std::string path_;
};

// The size of a regular file (RegularFile's errors).
util::Result<int64_t> regularFileSize(const std::string& path);
// A "text" preview of a regular file with its size filled in (regularFileSize's errors).
util::Result<PreviewResult> textPreview(const std::string& path);
// The preview of a document its reader refused: the error "Failed to parse <kind>: <reason>"
// and the placeholder as its content.
PreviewResult unparsable(PreviewResult r, std::string_view kind, const util::Error& e, std::string_view placeholder);
// The first bytes of a regular file, at most limit; an error opening it is returned, an error of
// the reading is not (the bytes delivered are).
util::Result<std::string> readHead(const std::string& path, size_t limit);

}  // namespace solvaren::files
