// The reader's work without its process: the text of the PDF at a path through poppler, page by
// page, into an Output. The program (pdf_text.cpp) runs it within its budgets, writing to its
// standard output; the fuzz target runs it in its own process, so that a crash in the parsing is
// the target's crash. Not part of the files package: only the reader's program and the fuzz
// target link it, with poppler.
#pragma once

#include <string_view>

namespace solvaren::files::pdf_reader {

class Output {
 public:
  virtual ~Output() = default;
  // Takes the next piece of text; false when it can take no more (the reading stops).
  virtual bool write(std::string_view text) = 0;
  // A step of the reading starts (opening the document, then each page) or has ended.
  virtual void stepStarts() {}
  virtual void stepEnded() {}
  // Why the reading failed, once, before readText answers 1.
  virtual void failed(std::string_view why) = 0;
};

// Reads the file at path, a regular file opened without blocking and read through its
// descriptor, and writes every page's text in page order, a newline between pages, at most
// maxBytes in all. Answers the program's exit status (pdf_reader.h): kExitDone, kExitCut, or 1
// after telling the Output why.
int readText(const char* path, unsigned long long maxBytes, Output& out);

}  // namespace solvaren::files::pdf_reader
