// solvaren-pdf-text PATH MAX_BYTES: the text of a PDF through poppler, within the budgets of
// pdf_reader.h. Single-threaded (the budget's timer is a signal); everything it holds goes with
// its process.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/pdf_reader/pdf_reader.h"
#include "files/pdf_reader/read_text.h"
#include "files/pdf_reader/step_budget.h"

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

// Standard output in blocks of kBlock bytes (a page's text is a few hundred: one write and one
// wake-up of the caller per page would cost more than the page), each step of the reading within
// the page budget.
class Stdout final : public reader::Output {
 public:
  static constexpr size_t kBlock = size_t{1} << 16;
  Stdout() { pending_.reserve(kBlock); }
  bool write(std::string_view t) override {
    if (pending_.size() + t.size() > kBlock && !flush()) return false;
    if (t.size() >= kBlock) return writeAll(t);
    pending_.append(t);
    return true;
  }
  bool flush() {
    const bool ok = writeAll(pending_);
    pending_.clear();
    return ok;
  }
  void stepStarts() override { reader::StepBudget::stepStarts(); }
  void stepEnded() override { reader::StepBudget::stepEnded(); }
  void failed(std::string_view why) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  }

 private:
  std::string pending_;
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
  if (!reader::StepBudget::start(reader::kPageBudget, reader::kBudgetTick)) return fail("cannot keep the page budget");
  Stdout out;
  const int status = reader::readText(argv[1], maxBytes, out);
  // A failure's text is not read; a whole or cut text is only whole once written.
  if (!out.flush() && status != 1) return fail("output closed");
  return status;
}
