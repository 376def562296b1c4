// The PDF text reader is a module of its own (libsolvaren_pdf_reader.so), loaded the first time a
// PDF is read: poppler and the thirty-odd libraries behind it (fonts, images, colour management,
// NSS, ICU) would otherwise be loaded and relocated by every process start. This header is the
// module's one entry point, shared by the module and the program that loads it; both are built
// together, so C++ types cross the boundary.
#pragma once

#include <cstddef>
#include <string>

namespace solvaren::files::pdf_reader {

// The exported symbol's name.
inline constexpr const char* kEntryName = "solvaren_pdf_text";

// Reads the text of every page of the PDF open on fd, in page order, a newline between pages,
// into text; at most maxBytes are gathered and cut is set when the text was cut. Returns false
// with error set when the document cannot be read ("cannot open document", "document is
// encrypted", or the library's own message). Safe to call from several threads at once.
using TextFn = bool (*)(int fd, std::size_t maxBytes, std::string* text, bool* cut, std::string* error);

}  // namespace solvaren::files::pdf_reader
