// The reader's work: the text of a PDF through poppler (read_text.h).
#include "files/pdf_reader/read_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    // The library reads the descriptor checked above, never the name again.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_file("/proc/self/fd/" + std::to_string(file.fd)));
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
