// The sources the office fixture writes and converts with LibreOffice, and what the readers must
// find again in the converted files.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace solvaren::testing::office {

// lines.txt → lines.docx and lines.pdf
inline const std::vector<std::string> kLetterLines = {
    "First line of the letter",
    "Second line, with a comma",
    "Third line with digits 12345",
};

// table.csv → table.xlsx (one sheet, named after the file)
inline const std::string kCsv = "name,count\nalpha,1\nbeta,22\n";
inline const std::string kCsvRows = "name\tcount\nalpha\t1\nbeta\t22\n";

// book.fods → book.xlsx: two sheets, numbers stored as digits
inline const std::vector<std::string> kBookSheets = {"Budget", "Second"};
inline const std::vector<std::vector<std::vector<std::string>>> kBookCells = {
    {{"Item", "Cost"}, {"Paper", "42"}, {"Ink", "3.5"}},
    {{"Only here"}},
};

// deck.fodp → deck.pptx: three slides of two paragraphs; deck12.fodp → deck12.pptx: twelve
// slides whose texts name their number.
inline const std::vector<std::vector<std::string>> kDeckSlides = {
    {"Quarterly review", "Numbers went up"},
    {"Second slide title", "A body line"},
    {"Closing words", "Thank you"},
};
inline std::string deck12Text(int n) { return "Slide text " + std::to_string(n); }

// empty.txt → empty.pdf (a page with no text)

// Where the fixture leaves the converted files (out/) and its sources (src/).
inline std::string fixtureDir() {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  return std::string(bin ? bin : ".") + "/office-fixtures";
}
inline std::string converted(const std::string& name) { return fixtureDir() + "/out/" + name; }

}  // namespace solvaren::testing::office
