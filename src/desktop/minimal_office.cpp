/*
 * Builds three small Office Open XML packages as lists of zip entries, with one builder for each
 * format. A builder starts with the content types, adds the relationships that lead from the
 * package root to the main part, and ends with the parts they point to. The names must agree in
 * three places: a part's entry name, its PartName and the Target that reaches it. The public
 * functions at the end hand the same lists either to files::buildZip for bytes or to
 * files::createZipFile for a file, so both forms carry the same parts.
 */
#include "desktop/minimal_office.h"

namespace solvaren::desktop {

namespace {

// The XML declaration has to be the very first bytes of a part, so every part's text is built by
// appending to this.
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// Serves twice: as the prefix of a relationship's Type in relationships(), and as the r: namespace
// through which the workbook and the presentation refer to a relationship by r:id.
constexpr const char* kOfficeRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kSheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kPresentationNs = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr const char* kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";

// Ties one part to its content type. The part name is absolute within the package and starts with
// a slash, unlike the zip entry names used by the builders.
struct Override {
  const char* part;
  const char* type;
};

// The values go into the XML unescaped, so callers must pass text without quotes, ampersands or
// angle brackets.
std::string contentTypes(std::initializer_list<Override> overrides) {
  std::string s = kXmlHead;
  s += std::string("<Types xmlns=\"") + kContentTypesNs + "\">\n";
  s += "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n";
  s += "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n";
  // A part without an override falls back to the general xml default above, which does not tell a
  // reader that it is a main document, a sheet or a slide.
  for (const auto& o : overrides) {
    s += std::string("  <Override PartName=\"") + o.part + "\" ContentType=\"" + o.type + "\"/>\n";
  }
  s += "</Types>";
  return s;
}

// A relationships part with the one relationship rId1 of the given officeDocument type.
std::string relationships(const char* type, const char* target) {
  // A reader resolves the target against the folder of the source part: "worksheets/sheet1.xml" in
  // xl/_rels/workbook.xml.rels means xl/worksheets/sheet1.xml, while the targets in _rels/.rels
  // start at the package root.
  return std::string(kXmlHead) + "<Relationships xmlns=\"" + kPackageRelsNs + "\">\n" +
         "  <Relationship Id=\"rId1\" Type=\"" + kOfficeRelsNs + "/" + type + "\" Target=\"" + target + "\"/>\n" +
         "</Relationships>";
}

}  // namespace

// Stays outside the unnamed namespace because the header declares it. Entries keep the order of
// the calls, and a name given twice yields two entries, since nothing here looks for duplicates.
void writeZipFile(std::vector<files::ZipEntry>& zip, std::string name, std::string content) {
  zip.push_back(files::ZipEntry{std::move(name), std::move(content)});
}

namespace {

std::vector<files::ZipEntry> docxParts() {
  std::vector<files::ZipEntry> zip;
  writeZipFile(zip, "[Content_Types].xml",
               contentTypes({{"/word/document.xml",
                              "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"}}));
  writeZipFile(zip, "_rels/.rels", relationships("officeDocument", "word/document.xml"));
  // Refers to no other part, so unlike the workbook and the presentation it comes without a
  // relationships part of its own.
  writeZipFile(zip, "word/document.xml",
               std::string(kXmlHead) + "<w:document xmlns:w=\"" + kWordNs + "\">\n" +
                   "  <w:body>\n"
                   "    <w:p><w:r><w:t xml:space=\"preserve\">New Document</w:t></w:r></w:p>\n"
                   "  </w:body>\n"
                   "</w:document>");
  return zip;
}

std::vector<files::ZipEntry> xlsxParts() {
  std::vector<files::ZipEntry> zip;
  writeZipFile(zip, "[Content_Types].xml",
               contentTypes({{"/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
                             {"/xl/worksheets/sheet1.xml",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"}}));
  writeZipFile(zip, "_rels/.rels", relationships("officeDocument", "xl/workbook.xml"));
  writeZipFile(zip, "xl/_rels/workbook.xml.rels", relationships("worksheet", "worksheets/sheet1.xml"));
  // The sheet finds its part through r:id, and rId1 is the one id relationships() writes; a second
  // sheet would need a second relationship with another id.
  writeZipFile(zip, "xl/workbook.xml",
               std::string(kXmlHead) + "<workbook xmlns=\"" + kSheetNs + "\" xmlns:r=\"" + kOfficeRelsNs + "\">\n" +
                   "  <sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets>\n"
                   "</workbook>");
  // Inline strings hold the text in the cells themselves, which spares the package a
  // shared-strings part.
  writeZipFile(zip, "xl/worksheets/sheet1.xml",
               std::string(kXmlHead) + "<worksheet xmlns=\"" + kSheetNs + "\">\n" +
                   "  <sheetData>\n"
                   "    <row r=\"1\">"
                   "<c r=\"A1\" t=\"inlineStr\"><is><t>Column A</t></is></c>"
                   "<c r=\"B1\" t=\"inlineStr\"><is><t>Column B</t></is></c>"
                   "<c r=\"C1\" t=\"inlineStr\"><is><t>Column C</t></is></c>"
                   "</row>\n"
                   "  </sheetData>\n"
                   "</worksheet>");
  return zip;
}

// The deck carries a slide size and the title shape a frame: without them an office program
// lays the title out in a shape of no width (a letter per line) and cannot print or export it.
std::vector<files::ZipEntry> pptxParts() {
  std::vector<files::ZipEntry> zip;
  writeZipFile(
      zip, "[Content_Types].xml",
      contentTypes(
          {{"/ppt/presentation.xml", "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
           {"/ppt/slides/slide1.xml", "application/vnd.openxmlformats-officedocument.presentationml.slide+xml"}}));
  writeZipFile(zip, "_rels/.rels", relationships("officeDocument", "ppt/presentation.xml"));
  writeZipFile(zip, "ppt/_rels/presentation.xml.rels", relationships("slide", "slides/slide1.xml"));
  // Sizes are in EMU, 914400 to the inch: 9144000 by 6858000 is a slide of 10 by 7.5 inches. The
  // slide id is 256 because the format reserves lower values.
  writeZipFile(zip, "ppt/presentation.xml",
               std::string(kXmlHead) + "<p:presentation xmlns:p=\"" + kPresentationNs + "\" xmlns:r=\"" +
                   kOfficeRelsNs + "\">\n" +
                   "  <p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst>\n"
                   "  <p:sldSz cx=\"9144000\" cy=\"6858000\"/>\n"
                   "</p:presentation>");
  // The title's frame is centred: 457200 + 8229600 + 457200 = 9144000 across and 2743200 + 1371600
  // + 2743200 = 6858000 down. A new slide size in presentation.xml therefore needs new numbers
  // here. Shape ids must differ within a slide; the group has 1, so the title takes 2.
  writeZipFile(zip, "ppt/slides/slide1.xml",
               std::string(kXmlHead) + "<p:sld xmlns:a=\"" + kDrawingNs + "\" xmlns:p=\"" + kPresentationNs + "\">\n" +
                   "  <p:cSld><p:spTree>\n"
                   "    <p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>\n"
                   "    <p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                   "<p:spPr><a:xfrm><a:off x=\"457200\" y=\"2743200\"/><a:ext cx=\"8229600\" cy=\"1371600\"/></a:xfrm></p:spPr>"
                   "<p:txBody><a:p><a:r><a:t>New Presentation</a:t></a:r></a:p></p:txBody></p:sp>\n"
                   "  </p:spTree></p:cSld>\n"
                   "</p:sld>");
  return zip;
}

}  // namespace

util::Result<std::string> minimalDocx() { return files::buildZip(docxParts()); }
util::Result<std::string> minimalXlsx() { return files::buildZip(xlsxParts()); }
util::Result<std::string> minimalPptx() { return files::buildZip(pptxParts()); }

util::Status createMinimalDocx(const std::string& path) { return files::createZipFile(path, docxParts(), kNewOfficeFileMode); }
util::Status createMinimalXlsx(const std::string& path) { return files::createZipFile(path, xlsxParts(), kNewOfficeFileMode); }
util::Status createMinimalPptx(const std::string& path) { return files::createZipFile(path, pptxParts(), kNewOfficeFileMode); }

}  // namespace solvaren::desktop
