/*
 * Lists, reads and builds zip archives through the libarchive functions that util::archiveLibrary
 * supplies. Opening walks the directory once for the names and keeps the open file; each later
 * read makes a fresh libarchive handle and walks again from the start, with the running total
 * inflated_ carried from one pass to the next. An entry that cannot be read reaches the callback
 * as an error and the walk goes on, while a header that cannot be read ends it. Writing gathers
 * the whole zip in memory before a file is created.
 */
#include "files/zip.h"

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "util/archive_api.h"
#include "util/files.h"

namespace solvaren::files {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

// The library, once an entry point has found it loaded.
const util::ArchiveApi& la() { return **util::archiveLibrary(); }

// Owns one libarchive read handle for one pass; a is null both when the library is absent and when
// the handle could not be made, which openOn tells apart.
struct ReadArchive {
  archive* a = util::archiveLibrary() ? la().read_new() : nullptr;
  ~ReadArchive() {
    if (a) la().read_free(a);
  }
};

util::Error notZip() { return util::Error("zip: not a valid zip file"); }

// The plain call gives null when the name has no form in the current locale, hence the UTF-8
// second try; a name neither can give becomes "".
std::string entryName(archive_entry* e) {
  if (const char* n = la().entry_pathname(e)) return n;
  if (const char* n = la().entry_pathname_utf8(e)) return n;
  return "";
}

// Opens the archive on fd from its start, reading the zip directory (not the local headers in
// stream order, which a crafted file can make disagree with it).
util::Status openOn(ReadArchive& ra, int fd) {
  if (auto lib = util::archiveLibrary(); !lib) return util::fail("zip: " + lib.error().message);
  if (!ra.a) return util::fail("zip: out of memory");
  // Every pass shares one descriptor, whose offset stays where the last pass left it.
  if (::lseek(fd, 0, SEEK_SET) != 0) return util::fail(notZip());
  la().read_support_format_zip_seekable(ra.a);
  if (la().read_open_fd(ra.a, fd, kReadBlock) != ARCHIVE_OK) return util::fail(notZip());
  return util::ok();
}

}  // namespace

util::Result<ZipReader> ZipReader::open(const std::string& path) {
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  ZipReader z(std::move(*f));
  // Declared after z, so the handle is freed before the file it reads from.
  ReadArchive ra;
  if (auto s = openOn(ra, z.file_.fd()); !s) return util::fail(s.error());
  archive_entry* e = nullptr;
  for (;;) {
    int r = la().read_next_header(ra.a, &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results refuse the file.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return util::fail(notZip());
    z.names_.push_back(entryName(e));
  }
  // An empty or foreign file makes no zip even when nothing in it was refused.
  if (la().format(ra.a) != ARCHIVE_FORMAT_ZIP && z.names_.empty() && z.file_.size() < 22) {
    return util::fail(notZip());
  }
  return z;
}

util::Status ZipReader::read(const Want& want, const Take& take) {
  ReadArchive ra;
  if (auto s = openOn(ra, file_.fd()); !s) return s;
  archive_entry* e = nullptr;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBlock);
  for (;;) {
    int r = la().read_next_header(ra.a, &e);
    if (r == ARCHIVE_EOF) return util::ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return util::fail(fmt::format("zip: {}", la().error_string(ra.a) ? la().error_string(ra.a) : "damaged archive"));
    std::string name = entryName(e);
    // Data left unread here is skipped by the next read_next_header.
    if (!want(name)) continue;
    if (la().entry_is_encrypted(e)) {
      take(name, util::fail(fmt::format("zip: {}: encrypted entry", name)));
      continue;
    }
    // Refuses on the declared size before anything is inflated; the loop below counts the real
    // bytes, since the declared size may be missing or wrong.
    if (la().entry_size_is_set(e) && la().entry_size(e) > static_cast<la_int64_t>(kMaxPartBytes)) {
      take(name, util::fail(fmt::format("zip: {}: inflates past {} bytes", name, kMaxPartBytes)));
      continue;
    }
    std::string data;
    // The check above keeps this reservation within kMaxPartBytes.
    if (la().entry_size_is_set(e) && la().entry_size(e) > 0) data.reserve(static_cast<size_t>(la().entry_size(e)));
    bool failed = false;
    std::string why;
    for (;;) {
      la_ssize_t n = la().read_data(ra.a, buf.get(), kReadBlock);
      if (n == 0) break;
      if (n < 0) {
        failed = true;
        why = la().error_string(ra.a) ? la().error_string(ra.a) : "damaged entry";
        break;
      }
      size_t got = static_cast<size_t>(n);
      // Tested before the append, so data never passes the bound: with 10 bytes of room left, a
      // block of 10 is taken and one of 11 fails the entry.
      if (data.size() + got > kMaxPartBytes) {
        failed = true;
        why = fmt::format("inflates past {} bytes", kMaxPartBytes);
        break;
      }
      if (inflated_ + got > kMaxPackageBytes) {
        failed = true;
        why = fmt::format("archive inflates past {} bytes", kMaxPackageBytes);
        break;
      }
      // Blocks taken before an entry fails stay counted, and reading the same entry twice counts
      // it twice.
      inflated_ += got;
      data.append(buf.get(), got);
    }
    if (failed) {
      take(name, util::fail(fmt::format("zip: {}: {}", name, why)));
    } else {
      take(name, std::move(data));
    }
  }
}

// A first match that cannot be read still sets found, so its own error is returned and a later
// duplicate is not tried.
util::Result<std::string> ZipReader::readFirst(const std::string& name) {
  bool found = false;
  util::Result<std::string> out = util::fail(util::Error(name + " not found in archive", util::ErrorCode::NotFound));
  auto s = read([&](const std::string& n) { return !found && n == name; },
                [&](const std::string&, util::Result<std::string> data) {
                  found = true;
                  out = std::move(data);
                });
  // An archive failure matters only before the match; after it, the result already stored stands.
  if (!s && !found) return util::fail(s.error());
  return out;
}

namespace {

struct WriteArchive {
  archive* a = util::archiveLibrary() ? la().write_new() : nullptr;
  ~WriteArchive() {
    if (a) la().write_free(a);
  }
};

struct MemorySink {
  std::string bytes;
};

// client is the MemorySink given to write_open2; returning the full length tells libarchive that
// nothing is left to write again.
la_ssize_t sinkWrite(archive*, void* client, const void* buffer, size_t length) {
  static_cast<MemorySink*>(client)->bytes.append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

util::Result<std::string> buildZip(const std::vector<ZipEntry>& entries) {
  if (auto lib = util::archiveLibrary(); !lib) return util::fail("zip: " + lib.error().message);
  WriteArchive wa;
  MemorySink sink;
  auto failure = [&](std::string_view what) {
    const char* why = wa.a ? la().error_string(wa.a) : nullptr;
    return util::fail(fmt::format("zip: {}: {}", what, why ? why : "failed"));
  };
  if (!wa.a) return failure("creating writer");
  // A last block of 1 byte turns off padding, so the output ends where the zip does.
  if (la().write_set_format_zip(wa.a) != ARCHIVE_OK ||
      la().write_set_options(wa.a, "zip:compression=deflate") != ARCHIVE_OK ||
      la().write_set_bytes_in_last_block(wa.a, 1) != ARCHIVE_OK ||
      la().write_open2(wa.a, &sink, nullptr, sinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return failure("creating writer");
  }
  time_t now = ::time(nullptr);
  for (const auto& ent : entries) {
    std::unique_ptr<archive_entry, decltype(la().entry_free)> e(la().entry_new(), la().entry_free);
    la().entry_set_pathname(e.get(), ent.name.c_str());
    la().entry_set_filetype(e.get(), AE_IFREG);
    la().entry_set_perm(e.get(), 0644);
    // The size has to be set before write_header, which records it for the entry.
    la().entry_set_size(e.get(), static_cast<la_int64_t>(ent.data.size()));
    la().entry_set_mtime(e.get(), now, 0);
    if (la().write_header(wa.a, e.get()) != ARCHIVE_OK) return failure("adding " + ent.name);
    if (!ent.data.empty() &&
        la().write_data(wa.a, ent.data.data(), ent.data.size()) != static_cast<la_ssize_t>(ent.data.size())) {
      return failure("adding " + ent.name);
    }
    if (la().write_finish_entry(wa.a) != ARCHIVE_OK) return failure("adding " + ent.name);
  }
  // Closing writes the zip's directory, so the bytes are complete only after it succeeds.
  if (la().write_close(wa.a) != ARCHIVE_OK) return failure("finishing");
  // A member is not moved implicitly on return; without std::move the whole archive would be
  // copied.
  return std::move(sink.bytes);
}

util::Status createZipFile(const std::string& path, const std::vector<ZipEntry>& entries, mode_t mode) {
  // Built in full first, so a failed build never touches path.
  auto bytes = buildZip(entries);
  if (!bytes) return util::fail(bytes.error());
  return util::createAtomically(path, *bytes, mode, /*masked=*/true);
}

}  // namespace solvaren::files
