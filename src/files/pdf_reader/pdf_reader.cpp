/*
 * Reads a PDF's text through poppler inside the calling process, from a descriptor the caller has
 * already opened. Pages are appended in order to the caller's string until the document or
 * maxBytes ends; success with cut set means that later text was dropped.
 */
#include "files/pdf_reader/pdf_reader.h"

#include <memory>
#include <mutex>
#include <string_view>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace {

// Swallows poppler's diagnostics, which it would otherwise print to standard error.
void quiet(const std::string&, void*) {}

}  // namespace

// Text is appended to what the string already holds, and that counts towards maxBytes. After a
// false return it may still hold earlier pages.
extern "C" __attribute__((visibility("default"))) bool solvaren_pdf_text(int fd, std::size_t maxBytes,
                                                                         std::string* text, bool* cut,
                                                                         std::string* error) {
  static_assert(std::is_same_v<decltype(&solvaren_pdf_text), solvaren::files::pdf_reader::TextFn>);
  static std::once_flag silenced;
  // The error function is one setting for the whole process, so it is set once even when several
  // threads call.
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
  *cut = false;
  try {
    // The library's own reading of a file by name would open whatever the name points to when it
    // reads; it is handed the descriptor of the regular file the caller opened instead.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(fd)));
    if (!doc) {
      *error = "cannot open document";
      return false;
    }
    if (doc->is_locked()) {
      *error = "document is encrypted";
      return false;
    }
    int pages = doc->pages();
    for (int i = 0; i < pages && !*cut; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      // A page that cannot be created is skipped without a separator; the rest are still read.
      if (!page) continue;
      auto bytes = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
      std::string_view t(bytes.data(), bytes.size());
      if (!text->empty() && !text->ends_with('\n')) *text += '\n';
      if (text->size() + t.size() > maxBytes) {
        // With maxBytes 10 and 7 bytes gathered, a page of 5 gives its first 3. The comparison
        // keeps the unsigned subtraction from wrapping when the separator has used up the room.
        t = t.substr(0, maxBytes > text->size() ? maxBytes - text->size() : 0);
        *cut = true;
      }
      text->append(t);
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  } catch (...) {
    *error = "unknown failure";
    return false;
  }
  return true;
}
