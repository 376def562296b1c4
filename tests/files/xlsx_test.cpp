// The spreadsheet reader on workbooks written here: cell placement, shared strings, how sheets
// are found, and workbooks crafted to blow up the table.
#include <gtest/gtest.h>

#include <string>

#include "files/packages.h"
#include "files/registry.h"
#include "files/xlsx.h"
#include "support/scratch.h"

namespace solvaren::files {
namespace {

using testing::ScratchDir;

std::string sheetXml(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" +
         rows + "</sheetData></worksheet>";
}

// A workbook with named sheets (name, rows XML), targets relative to xl/ unless given.
void writeBook(const std::string& path, const std::vector<std::pair<std::string, std::string>>& sheets,
               const std::string& shared = "", const std::string& targetPrefix = "worksheets/") {
  std::string list, rels;
  std::vector<ZipEntry> entries;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 7);
    std::string part = "sheet" + std::to_string(i + 1) + ".xml";
    list += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"worksheet\" Target=\"" + targetPrefix + part + "\"/>";
    entries.push_back({"xl/worksheets/" + part, sheetXml(sheets[i].second)});
  }
  entries.push_back({"xl/workbook.xml",
                     "<workbook xmlns=\"s\" xmlns:r=\"r\"><sheets>" + list + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", "<Relationships xmlns=\"p\">" + rels + "</Relationships>"});
  if (!shared.empty()) entries.push_back({"xl/sharedStrings.xml", "<sst xmlns=\"s\">" + shared + "</sst>"});
  test::writeZip(path, entries);
}

std::string firstSheet(const std::string& path) {
  auto p = NewRegistry()->Preview(path);
  if (!p) return "error: " + p.error().message;
  return p->Content;
}

TEST(Xlsx, CellsLandInTheirColumns) {
  ScratchDir dir;
  struct Case {
    std::string rows;
    std::string table;
  };
  const Case cases[] = {
      {"<row r=\"1\"><c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c><c r=\"D1\"><v>4</v></c></row>", "\tb\t\t4\n"},
      // Cells without references stand in the column after the cell before them (the first of a
      // row in column A), as the format defines.
      {"<row><c><v>1</v></c><c><v>2</v></c><c><v>3</v></c></row><row><c><v>4</v></c><c><v>5</v></c>"
       "<c><v>6</v></c></row>",
       "1\t2\t3\n4\t5\t6\n"},
      {"<row><c r=\"B1\"><v>b</v></c><c><v>c</v></c><c r=\"E1\"><v>e</v></c><c t=\"inlineStr\"><is><t>f</t></is></c>"
       "</row><row><c><v>x</v></c></row>",
       "\tb\tc\t\te\tf\nx\n"},
      // Rows the file skips leave no empty rows behind.
      {"<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"5\"><c r=\"A5\"><v>5</v></c></row>", "1\n5\n"},
      // Out of order in the file, in column order in the table.
      {"<row><c r=\"C1\"><v>c</v></c><c r=\"a1\"><v>a</v></c></row>", "a\t\tc\n"},
      // Tabs and line feeds inside a cell are written as they are.
      {"<row><c r=\"A1\" t=\"inlineStr\"><is><t>x\ty</t></is></c><c r=\"B1\"><v>z</v></c></row>", "x\ty\tz\n"},
      // Numbers, booleans and formulas: the stored value only.
      {"<row><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\"><f>SUM(1,2)</f><v>3</v></c><c r=\"C1\"><v>1.50</v></c></row>",
       "1\t3\t1.50\n"},
      // Rich inline text runs are joined.
      {"<row><c r=\"A1\" t=\"inlineStr\"><is><r><t>ab</t></r><r><t>cd</t></r></is></c></row>", "abcd\n"},
  };
  for (const auto& c : cases) {
    writeBook(dir / "book.xlsx", {{"S", c.rows}});
    EXPECT_EQ(firstSheet(dir / "book.xlsx"), c.table) << c.rows;
  }
}

TEST(Xlsx, SharedStringsByIndexAndStoredTextOtherwise) {
  ScratchDir dir;
  writeBook(dir / "book.xlsx",
            {{"S", "<row><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>7</v>"
                   "</c><c r=\"D1\" t=\"s\"><v>x</v></c><c r=\"E1\" t=\"s\"><v>+1</v></c></row>"}},
            "<si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r><rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh>"
            "<phoneticPr fontId=\"1\" type=\"noConversion\"/></si>");
  // The phonetic reading is a guide above the text, not part of it.
  EXPECT_EQ(firstSheet(dir / "book.xlsx"), "one\tzero\t7\tx\tone\n");
  writeBook(dir / "inline.xlsx", {{"S", "<row><c r=\"A1\" t=\"inlineStr\"><is><t>\xe6\x9d\xb1\xe4\xba\xac</t>"
                                        "<rPh sb=\"0\" eb=\"2\"><t>\xe3\x81\xa8\xe3\x81\x86</t></rPh></is></c>"
                                        "<c r=\"B1\"><v>2</v></c></row>"}});
  EXPECT_EQ(firstSheet(dir / "inline.xlsx"), "\xe6\x9d\xb1\xe4\xba\xac\t2\n");
}

TEST(Xlsx, SheetsInWorkbookOrderAndTheChosenSheet) {
  ScratchDir dir;
  writeBook(dir / "book.xlsx", {{"Zeta", "<row><c r=\"A1\"><v>z</v></c></row>"},
                                {"alpha", "<row><c r=\"A1\"><v>a</v></c></row>"}});
  XlsxHandler h;
  auto first = h.PreviewSheet(dir / "book.xlsx", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Format, "table");
  EXPECT_EQ(first->Language, "csv");
  EXPECT_EQ(*first->Sheets, (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_EQ(first->ActiveSheet, "Zeta");
  auto second = h.PreviewSheet(dir / "book.xlsx", "alpha");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ActiveSheet, "alpha");
  EXPECT_EQ(second->Content, "a\n");
  for (const char* other : {"Alpha", "missing"}) {
    auto p = h.PreviewSheet(dir / "book.xlsx", other);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ActiveSheet, "Zeta") << other;
  }
}

// A relationship's target is a part name as the package format resolves it: from the package's
// root when it begins with "/", else from the workbook's folder, "." and ".." steps taken. Sheets
// keep their names and are found wherever their parts lie.
TEST(Xlsx, SheetTargetsAreResolvedAsThePackageFormatDefines) {
  ScratchDir dir;
  struct Case {
    std::string prefix;
  } cases[] = {{"/xl/worksheets/"}, {"./worksheets/"}, {"../xl/worksheets/"}, {"worksheets/../worksheets/"}};
  for (const Case& c : cases) {
    writeBook(dir / "book.xlsx", {{"Named", "<row><c r=\"A1\"><v>v</v></c></row>"}}, "", c.prefix);
    auto p = NewRegistry()->Preview(dir / "book.xlsx");
    ASSERT_TRUE(p) << c.prefix;
    ASSERT_TRUE(p->Sheets) << c.prefix;
    EXPECT_EQ(*p->Sheets, (std::vector<std::string>{"Named"})) << c.prefix;
    EXPECT_EQ(p->Content, "v\n") << c.prefix;
  }
  // Parts under other names than the usual ones, named from the root.
  test::writeZip(dir / "moved.xlsx",
                 {{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" sheetId=\"1\" "
                                      "r:id=\"rId1\"/></sheets></workbook>"},
                  {"xl/_rels/workbook.xml.rels",
                   "<Relationships><Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"/xl/data/first.xml\"/>"
                   "</Relationships>"},
                  {"xl/data/first.xml", sheetXml("<row><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>")}});
  auto t = NewRegistry()->ExtractText(dir / "moved.xlsx");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Text, "=== Sheet: Data ===\n1\t2\n\n\n");
  // A target that climbs out of the package names no part.
  writeBook(dir / "out.xlsx", {{"Out", "<row><c r=\"A1\"><v>v</v></c></row>"}}, "", "../../worksheets/");
  auto o = NewRegistry()->Preview(dir / "out.xlsx");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->Sheets);
  EXPECT_EQ(*o->Sheets, (std::vector<std::string>{"sheet1"}));
}

TEST(Xlsx, EmptyAndBrokenWorkbooks) {
  ScratchDir dir;
  test::writeZip(dir / "empty.xlsx", {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}});
  auto reg = NewRegistry();
  auto empty = reg->Preview(dir / "empty.xlsx");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Content, "(Empty spreadsheet)");
  EXPECT_EQ(empty->Format, "text");
  EXPECT_FALSE(empty->Sheets);

  dir.write("plain.xlsx", "no zip");
  auto bad = reg->Preview(dir / "plain.xlsx");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Error, "Failed to parse XLSX: zip: not a valid zip file");
  EXPECT_EQ(bad->Content, "(Could not extract data from this spreadsheet)");
  auto badText = reg->ExtractText(dir / "plain.xlsx");
  ASSERT_FALSE(badText);
  EXPECT_EQ(badText.error().message, "extracting xlsx text: zip: not a valid zip file");

  // A damaged worksheet keeps the rows before the damage.
  std::string cut = sheetXml("<row><c r=\"A1\"><v>kept</v></c></row><row><c r=\"A2\"><v>lost");
  cut.resize(cut.find("lost") + 2);
  test::writeZip(dir / "cut.xlsx", {{"xl/worksheets/sheet1.xml", cut}});
  EXPECT_EQ(firstSheet(dir / "cut.xlsx"), "kept\n");
}

TEST(Xlsx, ColumnNumbers) {
  struct Case {
    const char* ref;
    int col;
  };
  const Case cases[] = {{"A1", 1}, {"Z9", 26}, {"AA3", 27}, {"xfd1", 16384}, {"XFE1", 0},
                        {"ZZZZZZZZZZZZ1", 0}, {"1", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(colIndex(c.ref), c.col) << c.ref;
}

// Every row names the last column: the table is written up to its limit, never built whole.
TEST(Xlsx, WideSparseRowsStayWithinTheLimit) {
  ScratchDir dir;
  std::string rows;
  for (int i = 0; i < 2000; ++i) rows += "<row><c r=\"XFD1\"><v>" + std::to_string(i) + "</v></c></row>";
  writeBook(dir / "wide.xlsx", {{"Wide", rows}});
  auto p = NewRegistry()->Preview(dir / "wide.xlsx");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Truncated);
  EXPECT_EQ(p->Content.size(), 1'048'576u);
  EXPECT_EQ(p->Content.substr(0, 16384), std::string(16383, '\t') + "0");
}

TEST(Xlsx, ExtractionListsEverySheet) {
  ScratchDir dir;
  writeBook(dir / "book.xlsx", {{"One", "<row><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"},
                                {"Two", ""}});
  auto t = NewRegistry()->ExtractText(dir / "book.xlsx");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Text, "=== Sheet: One ===\n1\t2\n\n\n=== Sheet: Two ===\n\n\n");
  EXPECT_EQ(t->Error, "");
  EXPECT_FALSE(t->Metadata);
}

// A macro-enabled workbook is the same package with a macro part beside it: its cells are read and
// nothing in it runs.
TEST(Xlsx, MacroEnabledWorkbooksReadTheirCells) {
  ScratchDir dir;
  writeBook(dir / "macros.xlsm", {{"Data", "<row><c r=\"A1\"><v>7</v></c></row>"}});
  auto reg = NewRegistry();
  EXPECT_EQ(reg->Resolve(dir / "MACROS.XLSM").Kind(), "xlsx");
  auto p = reg->Preview(dir / "macros.xlsm");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Format, "table");
  EXPECT_EQ(p->Content, "7\n");
  auto t = reg->ExtractText(dir / "macros.xlsm");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Text, "=== Sheet: Data ===\n7\n\n\n");
}

// Cells whose reference names no column a sheet can have cannot be placed: the reader says how
// many it left out instead of showing a table that silently lacks them.
TEST(Xlsx, CellsThatCannotBePlacedAreReported) {
  ScratchDir dir;
  writeBook(dir / "bad.xlsx", {{"S", "<row><c r=\"7\"><v>a</v></c><c r=\"XFE1\"><v>b</v></c></row>"}});
  auto reg = NewRegistry();
  auto p = reg->Preview(dir / "bad.xlsx");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "\n");
  EXPECT_EQ(p->Error, "2 cells without a readable position were left out");
  auto t = reg->ExtractText(dir / "bad.xlsx");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Error, "2 cells without a readable position were left out");
  // A cell after one that cannot be placed has no position either.
  writeBook(dir / "after.xlsx", {{"S", "<row><c r=\"A1\"><v>a</v></c><c r=\"1\"><v>b</v></c><c><v>c</v></c></row>"}});
  auto q = reg->Preview(dir / "after.xlsx");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Content, "a\n");
  EXPECT_EQ(q->Error, "2 cells without a readable position were left out");
}

}  // namespace
}  // namespace solvaren::files
