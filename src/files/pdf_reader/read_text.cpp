// The reader's work: the text of a PDF through poppler (read_text.h).
#include "files/pdf_reader/read_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "files/pdf_reader/pdf_reader.h"

namespace solvaren::files::pdf_reader {
namespace {

void quiet(const std::string&, void*) {}

int fail(Output& out, const char* why) {
  out.failed(why);
  return 1;
}

// The most of a document read whole into memory: well within the reader's memory budget with
// what the library builds beside it.
constexpr unsigned long long kWholeDocumentBytes = 256ULL << 20;

// The file from its start, in blocks of up to 8 MiB, up to its end or `size` bytes (a file that
// grew meanwhile is read as it was judged); an errno value on failure.
std::expected<poppler::byte_array, int> readWhole(int fd, size_t size) {
  constexpr size_t kBlock = size_t{8} << 20;
  poppler::byte_array bytes(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes.data() + got, std::min(kBlock, size - got), static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Closes the descriptor however the reading ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int readText(const char* path, unsigned long long maxBytes, Output& out) {
  // Non-blocking, so that a FIFO put at the path is refused instead of waited on.
  const Descriptor file{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return fail(out, std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(out, "not a regular file");

  poppler::set_debug_error_function(quiet, nullptr);
  size_t written = 0;
  char last = '\0';
  bool cut = false;
  try {
    out.stepStarts();
    // The library reads what was read from the descriptor checked above, never the name again: a
    // document up to kWholeDocumentBytes is read whole in large blocks (the library's own reading
    // takes a file in pieces of a few hundred bytes, a system call each); a larger one through the
    // descriptor.
    std::unique_ptr<poppler::document> doc;
    if (static_cast<unsigned long long>(st.st_size) <= kWholeDocumentBytes) {
      auto bytes = readWhole(file.fd, static_cast<size_t>(st.st_size));
      if (!bytes) return fail(out, std::strerror(bytes.error()));
      doc.reset(poppler::document::load_from_data(&*bytes));
    } else {
      doc.reset(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(file.fd)));
    }
    if (!doc) return fail(out, "cannot open document");
    if (doc->is_locked()) return fail(out, "document is encrypted");
    const int pages = doc->pages();
    for (int i = 0; i < pages && !cut; ++i) {
      out.stepStarts();
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      auto bytes = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      out.stepEnded();
      std::string_view t(bytes.data(), bytes.size());
      if (written > 0 && last != '\n') {
        if (written + 1 > maxBytes) {
          cut = true;
          break;
        }
        if (!out.write("\n")) return fail(out, "output closed");
        ++written;
        last = '\n';
      }
      if (written + t.size() > maxBytes) {
        t = t.substr(0, maxBytes - written);
        cut = true;
      }
      if (!out.write(t)) return fail(out, "output closed");
      written += t.size();
      if (!t.empty()) last = t.back();
    }
  } catch (const std::bad_alloc&) {
    return fail(out, "out of memory");
  } catch (const std::exception& e) {
    return fail(out, e.what());
  } catch (...) {
    return fail(out, "unknown failure");
  }
  return cut ? kExitCut : kExitDone;
}

}  // namespace solvaren::files::pdf_reader
