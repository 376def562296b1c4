// solvaren-pdf-text PATH MAX_BYTES: the text of a PDF through poppler, within the budgets of
// pdf_reader.h. Single-threaded; everything it holds goes with its process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "files/pdf_reader/pdf_reader.h"

namespace {

namespace reader = solvaren::files::pdf_reader;

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for their shadow memory
// before main runs, so in their builds a bound on the address space would refuse every later
// allocation: those builds keep the time bound only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBoundAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kBoundAddressSpace = false;
#else
constexpr bool kBoundAddressSpace = true;
#endif
#else
constexpr bool kBoundAddressSpace = true;
#endif

void quiet(const std::string&, void*) {}

int fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  return 1;
}

void limit(int resource, rlim_t value) {
  struct rlimit l {value, value};
  ::setrlimit(resource, &l);
}

// Writes all of t to standard output; false when the reader of the pipe is gone.
bool writeAll(std::string_view t) {
  while (!t.empty()) {
    ssize_t n = ::write(1, t.data(), t.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    t.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

unsigned budgetSeconds(std::chrono::seconds s) { return static_cast<unsigned>(s.count()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: solvaren-pdf-text PATH MAX_BYTES");
  char* end = nullptr;
  errno = 0;
  const unsigned long long maxBytes = std::strtoull(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0') return fail("MAX_BYTES: not a number");

  if (kBoundAddressSpace) limit(RLIMIT_AS, reader::kMemoryBudget);
  limit(RLIMIT_CPU, budgetSeconds(reader::kDocumentBudget) + 1);
  limit(RLIMIT_CORE, 0);

  // Non-blocking, so that a FIFO put at the path is refused instead of waited on.
  int fd = ::open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");

  poppler::set_debug_error_function(quiet, nullptr);
  size_t written = 0;
  char last = '\0';
  bool cut = false;
  try {
    ::alarm(budgetSeconds(reader::kPageBudget));
    // The library reads the descriptor checked above, never the name again.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(fd)));
    if (!doc) return fail("cannot open document");
    if (doc->is_locked()) return fail("document is encrypted");
    const int pages = doc->pages();
    for (int i = 0; i < pages && !cut; ++i) {
      ::alarm(budgetSeconds(reader::kPageBudget));
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      auto bytes = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      ::alarm(0);
      std::string_view t(bytes.data(), bytes.size());
      if (written > 0 && last != '\n') {
        if (written + 1 > maxBytes) {
          cut = true;
          break;
        }
        if (!writeAll("\n")) return fail("output closed");
        ++written;
        last = '\n';
      }
      if (written + t.size() > maxBytes) {
        t = t.substr(0, maxBytes - written);
        cut = true;
      }
      if (!writeAll(t)) return fail("output closed");
      written += t.size();
      if (!t.empty()) last = t.back();
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown failure");
  }
  return cut ? reader::kExitCut : reader::kExitDone;
}
