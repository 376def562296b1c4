// The yardstick of the PDF reader: Poppler's own text of every page of a PDF, as `pdftotext`
// takes it (each page's text through the library's text output, written to standard output in
// large blocks, a form feed after each page), in one process with no budget, no bound and no
// descriptor handed over. Machines without poppler-utils have the library (the reader needs it).
//   poppler_text FILE
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace {
void quiet(const std::string&, void*) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: poppler_text FILE\n");
    return 2;
  }
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[1]));
  if (!doc || doc->is_locked()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const auto text = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\f', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
