// The readers meet documents that LibreOffice made from the fixture's sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files/office/sources.h"
#include "files/office_text.h"
#include "files/pdf.h"
#include "files/registry.h"
#include "files/xlsx.h"
#include "support/scratch.h"

namespace solvaren::files {
namespace {

using namespace testing::office;

// Each of the lines occurs in text, one after another.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Each search starts where the previous match ended, so a line listed twice must occur twice:
  // for {"a", "a"} against "a", the first match moves the position to 1 and the second search
  // fails. The fatal assertion leaves only this helper; the calling test carries on.
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << "\"" << l << "\" missing (in order) from:\n" << text;
    at = found + l.size();
  }
}

TEST(OfficeFiles, WordTextHoldsTheSourceLinesInOrder) {
  auto reg = NewRegistry();
  auto preview = reg->Preview(converted("lines.docx"));
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->Format, "text");
  EXPECT_EQ(preview->Language, "text");
  EXPECT_EQ(preview->Error, "");
  expectInOrder(preview->Content, kLetterLines);
  auto text = reg->ExtractText(converted("lines.docx"));
  ASSERT_TRUE(text);
  // Exact equality pins the separators too: paragraphs are joined by one newline and none follows
  // the last, although the source text ends every line with one.
  EXPECT_EQ(text->Text, kLetterLines[0] + "\n" + kLetterLines[1] + "\n" + kLetterLines[2]);
}

// Only the order is checked here, since the page layout decides what whitespace stands between the
// lines of a PDF.
TEST(OfficeFiles, PdfTextHoldsTheSourceLinesInOrder) {
  auto reg = NewRegistry();
  auto text = reg->ExtractText(converted("lines.pdf"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Error, "");
  expectInOrder(text->Text, kLetterLines);
  auto preview = reg->Preview(converted("lines.pdf"));
  ASSERT_TRUE(preview);
  expectInOrder(preview->Content, kLetterLines);
}

// The PDF comes from an empty text file. The two calls report the lack of text differently:
// ExtractText succeeds with empty Text and sets Error, while Preview puts the notice into Content
// and leaves Error empty.
TEST(OfficeFiles, PdfWithoutTextGivesTheNoticeAndTheSoftError) {
  auto reg = NewRegistry();
  auto text = reg->ExtractText(converted("empty.pdf"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "");
  EXPECT_EQ(text->Error, "Could not extract text from this PDF (it may be image-based or encrypted)");
  auto preview = reg->Preview(converted("empty.pdf"));
  ASSERT_TRUE(preview);
  // Start and end are compared separately because the size between them depends on what
  // LibreOffice wrote.
  EXPECT_TRUE(preview->Content.starts_with("PDF Document\n\nFile: empty.pdf\nSize: "));
  EXPECT_TRUE(preview->Content.ends_with(
      "\n\nCould not extract text from this PDF (it may be image-based or encrypted)."));
  EXPECT_EQ(preview->Error, "");
}

TEST(OfficeFiles, PresentationSlidesHoldTheSourceParagraphs) {
  auto reg = NewRegistry();
  auto preview = reg->Preview(converted("deck.pptx"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Slides, 3);
  std::vector<std::string> expected;
  for (size_t i = 0; i < kDeckSlides.size(); ++i) {
    // Headings are interleaved with the paragraphs, so a paragraph that shows up under an earlier
    // or later slide breaks the order. Index 0 is expected as Slide 1.
    expected.push_back("── Slide " + std::to_string(i + 1) + " ──\n");
    for (const auto& p : kDeckSlides[i]) expected.push_back(p);
  }
  expectInOrder(preview->Content, expected);
  auto slides = extractPptxSlides(converted("deck.pptx"));
  ASSERT_TRUE(slides);
  ASSERT_EQ(slides->size(), 3u);
  EXPECT_EQ((*slides)[0], "Quarterly review\nNumbers went up");
  auto text = reg->ExtractText(converted("deck.pptx"));
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->Metadata);
  EXPECT_EQ(text->Metadata->at("slides"), "3");
  // Extraction marks slides as "[Slide 1]" with a blank line between them, unlike the ruled
  // headings of the preview.
  EXPECT_TRUE(text->Text.starts_with("[Slide 1]\nQuarterly review\nNumbers went up\n\n[Slide 2]\n"));
}

// Twelve slides reach two-digit numbers: sorted as plain text, slide10 would come before slide2,
// which a deck of three cannot show.
TEST(OfficeFiles, TwelveSlidesComeInTheOrderOfTheirNumbers) {
  auto slides = extractPptxSlides(converted("deck12.pptx"));
  ASSERT_TRUE(slides);
  std::vector<std::string> expected;
  for (int n = 1; n <= 12; ++n) expected.push_back(deck12Text(n));
  EXPECT_EQ(*slides, expected);
  auto preview = NewRegistry()->Preview(converted("deck12.pptx"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Slides, 12);
  // One unbroken string proves that exactly one blank line separates neighbouring slides and that
  // slide 2 is followed by 3, not 10.
  EXPECT_NE(preview->Content.find("── Slide 2 ──\nSlide text 2\n\n── Slide 3 ──\nSlide text 3"), std::string::npos);
}

TEST(OfficeFiles, TwoSheetWorkbookPreviewsAsATableInWorkbookOrder) {
  auto reg = NewRegistry();
  auto preview = reg->Preview(converted("book.xlsx"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Format, "table");
  EXPECT_EQ(preview->Language, "csv");
  ASSERT_TRUE(preview->Sheets);
  EXPECT_EQ(*preview->Sheets, kBookSheets);
  EXPECT_EQ(preview->ActiveSheet, "Budget");
  // Cells are separated by tabs and every row ends with a newline, even though Language says
  // "csv".
  EXPECT_EQ(preview->Content, "Item\tCost\nPaper\t42\nInk\t3.5\n");

  // A reference cast throws std::bad_cast if Resolve picks another handler, so the test fails here
  // instead of going on with the wrong type.
  const auto& xlsx = dynamic_cast<const XlsxHandler&>(reg->Resolve(converted("book.xlsx")));
  auto second = xlsx.PreviewSheet(converted("book.xlsx"), "Second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ActiveSheet, "Second");
  EXPECT_EQ(second->Content, "Only here\n");
  // Sheet names match by exact case. An unmatched name is not an error: it gives the same sheet as
  // the plain preview, and ActiveSheet tells which one was used.
  auto wrongCase = xlsx.PreviewSheet(converted("book.xlsx"), "second");
  ASSERT_TRUE(wrongCase);
  EXPECT_EQ(wrongCase->ActiveSheet, "Budget");
  EXPECT_EQ(wrongCase->Content, "Item\tCost\nPaper\t42\nInk\t3.5\n");

  auto text = reg->ExtractText(converted("book.xlsx"));
  ASSERT_TRUE(text);
  // Every sheet contributes a heading, its rows and two more newlines, the last sheet included,
  // which is why the text ends in three.
  EXPECT_EQ(text->Text,
            "=== Sheet: Budget ===\nItem\tCost\nPaper\t42\nInk\t3.5\n\n\n=== Sheet: Second ===\nOnly here\n\n\n");
  EXPECT_FALSE(text->Metadata);
}

// The CSV source has no sheet list of its own, so the workbook made from it must come out with a
// single sheet.
TEST(OfficeFiles, CsvMadeWorkbookHoldsTheCells) {
  auto preview = NewRegistry()->Preview(converted("table.xlsx"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Content, kCsvRows);
  ASSERT_TRUE(preview->Sheets);
  EXPECT_EQ(preview->Sheets->size(), 1u);
}

// The extension selects the Word reader while the bytes are a workbook: the zip opens, but the
// part the reader needs is absent. Preview still returns a result, with a placeholder as Content
// and the reason in Error.
TEST(OfficeFiles, AWorkbookRenamedDocxIsASoftFailure) {
  testing::ScratchDir dir;
  std::string renamed = dir / "book-as-word.docx";
  std::filesystem::copy_file(converted("book.xlsx"), renamed, std::filesystem::copy_options::overwrite_existing);
  auto preview = NewRegistry()->Preview(renamed);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Error, "Failed to parse DOCX: word/document.xml not found in archive");
  EXPECT_EQ(preview->Content, "(Could not extract text from this document)");
  EXPECT_EQ(preview->Language, "");
  auto text = NewRegistry()->ExtractText(renamed);
  // ExtractText has no such soft form for this case: the call itself fails, with the same reason
  // behind its own prefix.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "extracting docx text: word/document.xml not found in archive");
}

}  // namespace
}  // namespace solvaren::files
