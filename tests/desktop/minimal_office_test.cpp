// The minimal office packages a new typed file gets: their entries, in order, and what the
// document readers find in them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/minimal_office.h"
#include "files/registry.h"
#include "files/xlsx.h"
#include "files/zip.h"
#include "support/scratch.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ScratchDir;
namespace fs = std::filesystem;

TEST(MinimalOffice, PackagesHoldExactlyTheirEntriesInOrder) {
  ScratchDir d;
  // All three makers share the signature of `make`, so one loop can run the same checks on each
  // package type.
  struct Case {
    util::Status (*make)(const std::string&);
    const char* file;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {createMinimalDocx, "a.docx", {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}},
      {createMinimalXlsx,
       "a.xlsx",
       {"[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels", "xl/workbook.xml", "xl/worksheets/sheet1.xml"}},
      {createMinimalPptx,
       "a.pptx",
       {"[Content_Types].xml", "_rels/.rels", "ppt/_rels/presentation.xml.rels", "ppt/presentation.xml",
        "ppt/slides/slide1.xml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // An ASSERT that fails inside the loop leaves the whole test, so the remaining cases and the
    // relationship check below do not run.
    ASSERT_TRUE(c.make(d / c.file));
    auto zip = files::ZipReader::open(d / c.file);
    ASSERT_TRUE(zip) << zip.error().message;
    // Comparing the whole vectors fails on an extra entry and on a changed order, not just on a
    // missing one.
    EXPECT_EQ(zip->names(), c.entries);
    for (const auto& name : c.entries) {
      auto part = zip->readFirst(name);
      ASSERT_TRUE(part) << name;
      // The closing `<` in the prefix demands that the root element starts right after the
      // declaration's newline, and a byte order mark or blank line in front would fail too.
      EXPECT_TRUE(part->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<")) << name;
    }
  }
  // Reuses the a.docx that the first case of the loop left in the scratch directory.
  auto rels = files::ZipReader::open(d / "a.docx")->readFirst("_rels/.rels").value();
  EXPECT_NE(rels.find("<Relationship Id=\"rId1\" "
                      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                      "Target=\"word/document.xml\"/>"),
            std::string::npos)
      << rels;
}

TEST(MinimalOffice, TheReadersFindTheOneLineOfText) {
  ScratchDir d;
  ASSERT_TRUE(createMinimalDocx(d / "new.docx"));
  ASSERT_TRUE(createMinimalXlsx(d / "new.xlsx"));
  ASSERT_TRUE(createMinimalPptx(d / "new.pptx"));
  auto reg = files::NewRegistry();
  EXPECT_EQ(reg->ExtractText(d / "new.docx")->Text, "New Document");
  auto deck = reg->ExtractText(d / "new.pptx").value();
  EXPECT_EQ(deck.Text, "[Slide 1]\nNew Presentation\n\n");
  // The whole map is compared, so a further metadata key would fail here.
  EXPECT_EQ(deck.Metadata, (std::map<std::string, std::string>{{"slides", "1"}}));
  auto book = reg->Preview(d / "new.xlsx").value();
  EXPECT_EQ(book.Format, "table");
  EXPECT_EQ(book.Sheets, (std::vector<std::string>{"Sheet1"}));
  EXPECT_EQ(book.ActiveSheet, "Sheet1");
  // Cells are joined by tabs and the single row still ends with a newline.
  EXPECT_EQ(book.Content, "Column A\tColumn B\tColumn C\n");
}

TEST(MinimalOffice, AnExistingFileIsKeptAndAFailedWriteLeavesNothing) {
  ScratchDir d;
  d.write("mine.docx", "mine");
  auto again = createMinimalDocx(d / "mine.docx");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(util::ErrorCode::Exists));
  EXPECT_EQ(d.read("mine.docx"), "mine");

  // A package that cannot be put in place is an error and leaves nothing behind.
  EXPECT_FALSE(createMinimalPptx(d / "missing/new.pptx"));
  // The listing also shows that the failed call neither created the directory `missing` nor left a
  // temporary file at the top level.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"mine.docx"}));
}

}  // namespace
}  // namespace solvaren::desktop
