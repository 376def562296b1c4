/*
 * Opens libarchive at run time and fills a table of its function pointers for callers to use in
 * place of linked calls. The first archiveLibrary() call runs load(), which publishes the table
 * through gLoaded only when every symbol was bound. Otherwise gLoaded stays null, and that call
 * and each later one return an error built from gWhy, with no second attempt.
 */
#include "util/archive_api.h"

#include <mutex>
#include <string>

#include "util/shared_library.h"

namespace solvaren::util {

namespace {

constexpr const char* kLibrary = "libarchive.so.13";

ArchiveApi gApi;
// Null until load() has bound the whole table. It is written only under call_once, so
// archiveLibrary() reads it without a lock.
const ArchiveApi* gLoaded = nullptr;
std::string gWhy;

void load() {
  void* lib = openSharedLibrary(kLibrary, gWhy);
  if (!lib) return;
  // Filled locally, so a table with missing entries never reaches gApi.
  ArchiveApi a{};
  auto bind = [&](const char* name, auto& slot) { return bindSymbol(lib, "libarchive", name, slot, gWhy); };
  // The chain stops at the first symbol that fails to bind, so no later lookup touches gWhy. A
  // field added to ArchiveApi needs its own bind here, or it stays null while ok is still true.
  bool ok = bind("archive_error_string", a.error_string) && bind("archive_format", a.format) &&
            bind("archive_read_new", a.read_new) && bind("archive_read_free", a.read_free) &&
            bind("archive_read_support_format_zip_seekable", a.read_support_format_zip_seekable) &&
            bind("archive_read_support_format_tar", a.read_support_format_tar) &&
            bind("archive_read_support_filter_zstd", a.read_support_filter_zstd) &&
            bind("archive_read_open_fd", a.read_open_fd) && bind("archive_read_open_filename", a.read_open_filename) &&
            bind("archive_read_next_header", a.read_next_header) && bind("archive_read_data", a.read_data) &&
            bind("archive_write_new", a.write_new) && bind("archive_write_free", a.write_free) &&
            bind("archive_write_set_format_zip", a.write_set_format_zip) &&
            bind("archive_write_set_options", a.write_set_options) &&
            bind("archive_write_set_bytes_in_last_block", a.write_set_bytes_in_last_block) &&
            bind("archive_write_open2", a.write_open2) && bind("archive_write_header", a.write_header) &&
            bind("archive_write_data", a.write_data) && bind("archive_write_finish_entry", a.write_finish_entry) &&
            bind("archive_write_close", a.write_close) && bind("archive_entry_new", a.entry_new) &&
            bind("archive_entry_free", a.entry_free) && bind("archive_entry_pathname", a.entry_pathname) &&
            bind("archive_entry_pathname_utf8", a.entry_pathname_utf8) && bind("archive_entry_size", a.entry_size) &&
            bind("archive_entry_size_is_set", a.entry_size_is_set) &&
            bind("archive_entry_is_encrypted", a.entry_is_encrypted) &&
            bind("archive_entry_filetype", a.entry_filetype) && bind("archive_entry_perm", a.entry_perm) &&
            bind("archive_entry_symlink", a.entry_symlink) && bind("archive_entry_hardlink", a.entry_hardlink) &&
            bind("archive_entry_set_pathname", a.entry_set_pathname) &&
            bind("archive_entry_set_filetype", a.entry_set_filetype) &&
            bind("archive_entry_set_perm", a.entry_set_perm) && bind("archive_entry_set_size", a.entry_set_size) &&
            bind("archive_entry_set_mtime", a.entry_set_mtime);
  if (!ok) return;
  gApi = a;
  gLoaded = &gApi;
}

}  // namespace

Result<const ArchiveApi*> archiveLibrary() {
  static std::once_flag once;
  // Concurrent first callers wait here until load() returns, so gLoaded and gWhy are settled when
  // read below.
  std::call_once(once, load);
  if (!gLoaded) return fail("cannot load libarchive: " + gWhy);
  return gLoaded;
}

}  // namespace solvaren::util
