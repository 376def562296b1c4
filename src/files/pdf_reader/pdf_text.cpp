// solvaren-pdf-text PATH MAX_BYTES: the text of a PDF through poppler, within the budgets of
// pdf_reader.h. Single-threaded; everything it holds goes with its process.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "files/pdf_reader/pdf_reader.h"
#include "files/pdf_reader/read_text.h"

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

// Standard output, each step of the reading within the page budget (the alarm ends the process).
class Stdout final : public reader::Output {
 public:
  bool write(std::string_view t) override { return writeAll(t); }
  void stepStarts() override { ::alarm(budgetSeconds(reader::kPageBudget)); }
  void stepEnded() override { ::alarm(0); }
  void failed(std::string_view why) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  }
};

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
  Stdout out;
  return reader::readText(argv[1], maxBytes, out);
}
