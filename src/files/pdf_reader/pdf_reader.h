// The PDF text reader is a program of its own (solvaren-pdf-text), run once per document. Poppler
// and the thirty-odd libraries behind it (fonts, images, colour management, NSS, ICU) are thus
// never loaded into the program that asks, and a document whose text would take the library
// minutes and gigabytes (one page showing the same run of text a hundred thousand times at one
// place makes its text layout quadratic) ends with the reader's process, within the budgets
// below, instead of holding the caller. This header is shared by the reader and its caller; both
// are built together.
//
// Run as: solvaren-pdf-text PATH MAX_BYTES
// The reader opens PATH only when it is a regular file (never blocking on anything else) and
// writes the text of every page to its standard output, in page order, a newline between pages,
// at most MAX_BYTES in all. Its exit status says how it ended.
#pragma once

#include <chrono>
#include <cstddef>

namespace solvaren::files::pdf_reader {

// The program's file name: beside the running program, else where the build put it.
inline constexpr const char* kProgramName = "solvaren-pdf-text";

// Every page's text was written.
inline constexpr int kExitDone = 0;
// The text was written up to MAX_BYTES and stops there.
inline constexpr int kExitCut = 3;
// Any other end is a failure: status 1 with the reason on standard error ("cannot open
// document", "document is encrypted", the library's message), or a signal (SIGALRM: a page ran
// past its budget; SIGKILL: the document did; SIGXCPU, or an allocation refused at the memory
// bound).

// Budgets. Opening the document and each page's text get kPageBudget of wall-clock time each
// (the reader's timer ends it, step_budget.h); the whole document gets kDocumentBudget (the caller ends the
// reader's process group); the reader's address space is bounded by kMemoryBudget.
inline constexpr auto kPageBudget = std::chrono::seconds(8);
// How often the page budget is looked at (a step ends at most this much past it).
inline constexpr auto kBudgetTick = std::chrono::milliseconds(250);
inline constexpr auto kDocumentBudget = std::chrono::seconds(30);
inline constexpr std::size_t kMemoryBudget = std::size_t{1} << 30;

}  // namespace solvaren::files::pdf_reader
