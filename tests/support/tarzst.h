// Writes small tar archives compressed with Zstandard for the runtime installer's tests: regular
// files, folders, links (symbolic and hard), devices and FIFOs, with the names and modes given.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace solvaren::testing {

// Tar entries are plain values that the small helpers fill in for the common kinds; a hard link,
// device or FIFO is spelled out by hand. The writer hands them to libarchive in list order, a
// header each, with bytes following only for a non-empty regular file. Names, modes and link
// targets pass through unchecked, so a test can describe odd paths or duplicates.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Kind kind = File;
  std::string data;  // a file's bytes
  unsigned mode = 0644;
  std::string link;  // a link's target
};

inline TarEntry tarFile(std::string name, std::string data, unsigned mode = 0644) {
  // The values go in by position, so the order of the fields in TarEntry matters here and in the
  // helpers below.
  return {std::move(name), TarEntry::File, std::move(data), mode, ""};
}
inline TarEntry tarDir(std::string name) { return {std::move(name), TarEntry::Dir, "", 0755, ""}; }
inline TarEntry tarLink(std::string name, std::string target) {
  return {std::move(name), TarEntry::Symlink, "", 0777, std::move(target)};
}

// True when the archive was written.
inline bool writeTarZst(const std::string& path, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_zstd(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size stands in the header, ahead of the bytes, so it must be set first: data "abc"
        // gives 3.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        // The target, not the file type, makes this a hard link; its data is ignored.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(en, AE_IFCHR);
        // Only numbers in the header: no device node is made, so no privilege is needed.
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    // Even a warning counts as failure, yet the remaining entries are still tried.
    if (archive_write_header(a, en) != ARCHIVE_OK) ok = false;
    if (e.kind == TarEntry::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the compressed tail, so a late write error can first show here.
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  archive_write_free(a);
  return ok;
}

}  // namespace solvaren::testing
