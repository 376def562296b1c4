// Writes the office fixture's sources (sources.h) into DIR/src and converts them with
// LibreOffice into DIR/out, once per test run. Exit status 1 when a conversion fails.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/minimal_office.h"
#include "files/office/sources.h"
#include "support/soffice.h"

namespace fs = std::filesystem;
using namespace solvaren::testing::office;

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b & c"
// becomes "a&lt;b &amp; c". Quotes stay as they are, which suits element text but not attribute
// values.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Looks at the characters only and does not parse: "42" and "3.5" count as numbers, "Paper" and
// the empty string do not.
bool isNumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789.-") == std::string::npos;
}

// Builds the workbook as a flat OpenDocument file, a single XML text that LibreOffice opens
// without a zip around it. kBookCells must hold an entry for every name in kBookSheets, as both
// are read with the same index.
std::string fods() {
  std::string body;
  for (size_t s = 0; s < kBookSheets.size(); ++s) {
    // The name goes into the attribute unescaped, so sheet names must be free of quotes and markup
    // characters.
    body += "   <table:table table:name=\"" + kBookSheets[s] + "\">\n";
    for (const auto& row : kBookCells[s]) {
      body += "    <table:table-row>\n";
      for (const auto& cell : row) {
        if (isNumber(cell)) {
          // A float cell carries its value in the attribute and its shown text in the paragraph;
          // without the type, 42 would not reach the xlsx as a number. No escaping is needed,
          // since isNumber lets only digits, dots and minus signs through.
          body += "     <table:table-cell office:value-type=\"float\" office:value=\"" + cell + "\"><text:p>" + cell +
                  "</text:p></table:table-cell>\n";
        } else {
          body += "     <table:table-cell office:value-type=\"string\"><text:p>" + xmlEscape(cell) +
                  "</text:p></table:table-cell>\n";
        }
      }
      body += "    </table:table-row>\n";
    }
    body += "   </table:table>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">\n"
         " <office:body>\n  <office:spreadsheet>\n" +
         body + "  </office:spreadsheet>\n </office:body>\n</office:document>\n";
}

// Makes one page per inner vector, with a single text box holding one paragraph per string. That
// is why the tests can expect a slide's strings back as separate lines.
std::string fodp(const std::vector<std::vector<std::string>>& slides) {
  std::string pages;
  for (size_t i = 0; i < slides.size(); ++i) {
    pages += "   <draw:page draw:name=\"page" + std::to_string(i + 1) + "\">\n";
    pages += "    <draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"8cm\"><draw:text-box>";
    for (const auto& p : slides[i]) pages += "<text:p>" + xmlEscape(p) + "</text:p>";
    pages += "</draw:text-box></draw:frame>\n   </draw:page>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
         "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.presentation\">\n"
         " <office:body>\n  <office:presentation>\n" +
         pages + "  </office:presentation>\n </office:body>\n</office:document>\n";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before LibreOffice reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: office_fixtures DIR\n");
    // Status 2 keeps a wrong call apart from a failed conversion, which gives 1.
    return 2;
  }
  std::string dir = argv[1];
  std::string src = dir + "/src", out = dir + "/out", home = dir + "/home";
  // Deletes everything under DIR, so pass only a directory that may be lost. Starting empty also
  // means that a file left by an earlier run cannot satisfy the existence check at the end.
  fs::remove_all(dir);
  fs::create_directories(src);
  fs::create_directories(out);
  fs::create_directories(home);

  std::string letter;
  for (const auto& l : kLetterLines) letter += l + "\n";
  write(src + "/lines.txt", letter);
  // Converts to a PDF with no text in it, the case behind the readers' "could not extract" notice.
  write(src + "/empty.txt", "");
  write(src + "/table.csv", kCsv);
  write(src + "/book.fods", fods());
  write(src + "/deck.fodp", fodp(kDeckSlides));
  std::vector<std::vector<std::string>> twelve;
  // Each slide gets a single paragraph made from its number, counted from 1, so a misplaced slide
  // can be recognised by its text.
  for (int i = 1; i <= 12; ++i) twelve.push_back({deck12Text(i)});
  write(src + "/deck12.fodp", fodp(twelve));

  // The program's own minimal documents, as a new typed file gets them.
  bool ok = solvaren::desktop::createMinimalDocx(src + "/new-doc.docx") &&
            solvaren::desktop::createMinimalXlsx(src + "/new-book.xlsx") &&
            solvaren::desktop::createMinimalPptx(src + "/new-deck.pptx");
  if (!ok) fprintf(stderr, "writing the minimal documents failed\n");

  using solvaren::testing::sofficeConvert;
  // The chain stops at the first failure, so later conversions are then not run. Outputs take the
  // base name of their source: book.fods becomes book.xlsx, and lines.txt is converted twice, to
  // docx and to pdf.
  ok = ok && sofficeConvert({src + "/lines.txt"}, "docx", out, home) &&
            sofficeConvert({src + "/lines.txt", src + "/empty.txt"}, "pdf", out, home) &&
            sofficeConvert({src + "/table.csv", src + "/book.fods"}, "xlsx", out, home) &&
            sofficeConvert({src + "/deck.fodp", src + "/deck12.fodp"}, "pptx", out, home) &&
            sofficeConvert({src + "/new-doc.docx", src + "/new-book.xlsx", src + "/new-deck.pptx"}, "pdf", out, home);
  // Checks the files themselves even if every conversion reported success. The loop does not stop
  // at the first gap, so one run names all the missing outputs; a new fixture document has to be
  // added to this list as well.
  for (const char* name :
       {"lines.docx", "lines.pdf", "empty.pdf", "table.xlsx", "book.xlsx", "deck.pptx", "deck12.pptx",
        "new-doc.pdf", "new-book.pdf", "new-deck.pdf"}) {
    if (!fs::exists(out + "/" + name)) {
      fprintf(stderr, "missing after conversion: %s\n", name);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
