/*
 * Reads what a path alone tells (extension, base name, language) and opens regular files for the
 * document handlers. The language and extension checks go through fileExt and compare in lower
 * case. All reading goes through RegularFile, which owns one descriptor from open until it is
 * dropped or moved from; its reads share that descriptor's position, so a second read goes on
 * where the first stopped. regularFileSize, textPreview and readHead open a file for one call and
 * close it on return.
 */
#include "files/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/files.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

const std::unordered_map<std::string, std::string>& languages() {
  static const std::unordered_map<std::string, std::string> table = {
      {".go", "go"},           {".py", "python"},     {".js", "javascript"}, {".jsx", "javascript"},
      {".ts", "typescript"},   {".tsx", "typescript"}, {".rs", "rust"},      {".java", "java"},
      {".c", "c"},             {".h", "c"},           {".cpp", "cpp"},       {".rb", "ruby"},
      {".php", "php"},         {".sh", "bash"},       {".bash", "bash"},     {".zsh", "bash"},
      {".json", "json"},       {".yaml", "yaml"},     {".yml", "yaml"},      {".xml", "xml"},
      {".html", "html"},       {".css", "css"},       {".sql", "sql"},       {".toml", "toml"},
      {".ini", "ini"},         {".csv", "csv"},       {".txt", "text"},      {".log", "text"},
      {".env", "text"},        {".cfg", "text"},      {".conf", "text"},     {".proto", "protobuf"},
      {".lua", "lua"},         {".swift", "swift"},   {".kt", "kotlin"},     {".dart", "dart"},
      {".r", "r"},             {".m", "matlab"},
  };
  return table;
}

// Only a missing file (ENOENT) gets the code NotFound; other system failures, such as a denied
// permission, differ only in their text.
util::Error openFailure(const std::string& path, const util::OpenRefusal& why) {
  switch (why.kind) {
    case util::OpenRefusal::Kind::Directory:
      return util::Error("read " + path + ": is a directory", util::ErrorCode::InvalidArgument);
    case util::OpenRefusal::Kind::NotRegular:
      return util::Error("open " + path + ": not a regular file", util::ErrorCode::InvalidArgument);
    case util::OpenRefusal::Kind::System:
      break;
  }
  return util::Error("open " + path + ": " + util::errnoText(why.err),
                     why.err == ENOENT ? util::ErrorCode::NotFound : util::ErrorCode::None);
}

}  // namespace

std::string fileExt(std::string_view path) {
  // Scans backwards and stops at the first dot or separator: "a/b.tar.gz" gives ".gz",
  // "conf.d/hosts" gives "", and ".env" is its own extension, which is why the language table can
  // hold a row for it.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string fileBase(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool extMatch(std::string_view path, std::initializer_list<std::string_view> exts) {
  std::string ext = util::toLower(fileExt(path));
  if (ext.empty()) return false;
  for (auto e : exts) {
    if (ext == e) return true;
  }
  return false;
}

std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  // The unit is chosen before rounding, so 1,048,575 bytes (1023.999 KB) print as "1024.0 KB", not
  // as "1.0 MB".
  if (bytes < 1'048'576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

bool hasLanguage(std::string_view path) { return languages().contains(util::toLower(fileExt(path))); }

std::string detectLanguage(std::string_view path) {
  const auto& table = languages();
  if (auto it = table.find(util::toLower(fileExt(path))); it != table.end()) return it->second;
  std::string base = util::toLower(fileBase(path));
  if (base == "makefile") return "makefile";
  if (base == "dockerfile") return "dockerfile";
  return "text";
}

util::Result<RegularFile> RegularFile::open(const std::string& path) {
  auto fd = util::openRegularForRead(path);
  if (!fd) return util::fail(openFailure(path, fd.error()));
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    // close may overwrite errno, so the reason is saved first.
    int err = errno;
    ::close(*fd);
    return util::fail("stat " + path + ": " + util::errnoText(err));
  }
  return RegularFile(*fd, static_cast<int64_t>(st.st_size), path);
}

// The source is left with fd -1, so its destructor closes nothing and the descriptor has one
// owner.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<std::string> RegularFile::read(size_t max) {
  std::string out;
  // The buffer starts at the recorded size or max, whichever is less. With size 4 and max 100,
  // four bytes are read into it, then one more read into extra finds the end. A file that reports
  // size 0 but has content is read wholly through extra.
  out.resize(std::min<size_t>(max, size_ > 0 ? static_cast<size_t>(size_) : 0));
  size_t got = 0;
  char extra[65536];
  for (;;) {
    if (got == max) break;
    ssize_t n;
    if (got < out.size()) {
      n = ::read(fd_, out.data() + got, out.size() - got);
    } else {
      // The file grew since it was opened: the rest comes in pieces, still within max.
      n = ::read(fd_, extra, std::min(sizeof extra, max - got));
      // Here got equals out.size(), and appending n bytes while got grows by n keeps it so.
      if (n > 0) out.append(extra, static_cast<size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a kernel file with nothing to give now
      return util::fail("read " + path_ + ": " + util::errnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unfilled tail when the file turned out shorter than its recorded size.
  out.resize(got);
  return out;
}

std::string RegularFile::readHead(size_t max) {
  std::string out;
  // The whole of max is allocated up front, whatever the file's size, so callers should pass a
  // modest limit.
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd_, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

util::Result<int64_t> regularFileSize(const std::string& path) {
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  return f->size();
}

util::Result<PreviewResult> textPreview(const std::string& path) {
  auto size = regularFileSize(path);
  if (!size) return util::fail(size.error());
  PreviewResult r;
  r.Format = "text";
  r.FileSize = *size;
  return r;
}

// Format and FileSize already set in r are kept, so the viewer still gets them beside the
// placeholder.
PreviewResult unparsable(PreviewResult r, std::string_view kind, const util::Error& e, std::string_view placeholder) {
  r.Error = fmt::format("Failed to parse {}: {}", kind, e.message);
  r.Content = std::string(placeholder);
  return r;
}

util::Result<std::string> readHead(const std::string& path, size_t limit) {
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  return f->readHead(limit);
}

}  // namespace solvaren::files
