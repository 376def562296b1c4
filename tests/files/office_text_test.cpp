// Word and PowerPoint text from packages written here: the reading rules, damaged packages, and
// packages crafted to exhaust memory.
#include <gtest/gtest.h>

#include <string>

#include "files/common.h"
#include "files/office_text.h"
#include "files/registry.h"
#include "files/packages.h"
#include "support/scratch.h"

namespace solvaren::files {
namespace {

using testing::ScratchDir;
using test::wordXml;

// Each body is wrapped by wordXml and read as a whole part. In the tab case the second paragraph
// brings a line feed, its two tab stops give two tabs before x, and the tab in the run gives the
// one between x and y.
TEST(WordText, ParagraphsBreaksAndTabs) {
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      // Empty paragraphs before the first text add no line feeds; trailing ones are trimmed.
      {"<w:p/><w:p></w:p><w:p><w:r><w:t>One</w:t></w:r></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p><w:p/><w:p/>",
       "One\nTwo"},
      // A break in the first paragraph is a line feed.
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", "a\nb"},
      // Every tab element, tab-stop definitions included, is a tab.
      {"<w:p><w:r><w:t>first</w:t></w:r></w:p><w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/>"
       "<w:tab w:val=\"left\" w:pos=\"1440\"/></w:tabs></w:pPr><w:r><w:t>x</w:t><w:tab/><w:t>y</w:t></w:r></w:p>",
       "first\n\t\tx\ty"},
      // Text outside runs is not captured; entities and character references are resolved.
      {"<w:p>stray<w:r><w:t xml:space=\"preserve\">A &amp; B &lt;&#67;&#x44;&gt; </w:t></w:r></w:p>",
       "A & B <CD>"},
      // A line ending written as CR LF reads as one line feed.
      {"<w:p><w:r><w:t>l1\r\nl2</w:t></w:r></w:p>", "l1\nl2"},
      {"<w:p><w:r><w:t><![CDATA[<kept>]]></w:t></w:r></w:p>", "<kept>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWordXML(wordXml(c.body)), c.text) << c.body;
}

// A reading that reaches the end of the XML trims its result; one stopped by damage returns what
// it has so far, outer spaces included.
TEST(WordText, MalformedXmlKeepsTheTextUpToTheDamageUntrimmed) {
  std::string cut = wordXml("<w:p><w:r><w:t> one </w:t></w:r></w:p><w:p><w:r><w:t>two</w:t></w:r></w:p>");
  // Keeps two letters of "two" and drops everything after them, so the part ends inside a text
  // element with all its parents still open.
  cut.resize(cut.find("two") + 2);
  EXPECT_EQ(parseWordXML(cut), " one \ntw");
  // The damage here is a closing tag for a run that was never opened. The line feed between the
  // two paragraphs is already in the result, though the second paragraph holds no text.
  EXPECT_EQ(parseWordXML(wordXml("<w:p><w:r><w:t> a </w:t></w:r></w:p><w:p></w:r>")), " a \n");
}

// Each level repeats the one below ten times, so lol3 would stand for 10 x 10 x 10 = 1000 copies
// of "lol", 3000 bytes from one reference; more levels would grow it tenfold each. The entity ext
// names a local file, whose content must not reach the text either.
TEST(WordText, DeclaredEntitiesAreNeverExpanded) {
  std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
      " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
      " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      " <!ENTITY ext SYSTEM \"file:///etc/passwd\">\n]>\n"
      "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&lol3;&ext;</w:t></w:r></w:p></w:body></w:document>";
  EXPECT_EQ(parseWordXML(bomb), "");
  // Without a declaration, an unknown entity still ends the reading there.
  EXPECT_EQ(parseWordXML(wordXml("<w:p><w:r><w:t>before</w:t></w:r></w:p><w:p><w:r><w:t>&lol3;</w:t></w:r></w:p>")),
            "before\n");
}

// Two ways to fail: a file that is no zip at all, and a sound zip without the main document part.
// The preview still returns a value, with the reason in Error and a notice as Content, while
// ExtractText returns an error. Both end in the same reason after a prefix of their own.
TEST(WordText, PackagesThatCannotBeReadAreSoftFailuresInThePreview) {
  ScratchDir dir;
  dir.write("plain.docx", "this is no zip archive");
  // Written with writeZip because writeDocx would add the very part that has to be absent.
  test::writeZip(dir / "nodoc.docx", {{"word/other.xml", wordXml("")}});
  auto reg = NewRegistry();
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"plain.docx", "zip: not a valid zip file"},
      {"nodoc.docx", "word/document.xml not found in archive"},
  };
  for (const auto& c : cases) {
    auto p = reg->Preview(dir / c.name);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Error, "Failed to parse DOCX: " + c.error);
    EXPECT_EQ(p->Content, "(Could not extract text from this document)");
    EXPECT_EQ(p->Format, "text");
    EXPECT_EQ(p->Language, "");
    auto t = reg->ExtractText(dir / c.name);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "extracting docx text: " + c.error);
  }
}

// A zip may list one name twice. The entry listed first decides the text, and the later one
// neither replaces it nor is added to it.
TEST(WordText, FirstEntryOfTheNameIsRead) {
  ScratchDir dir;
  test::writeZip(dir / "dup.docx", {{"word/document.xml", wordXml("<w:p><w:r><w:t>first</w:t></w:r></w:p>")},
                                    {"word/document.xml", wordXml("<w:p><w:r><w:t>second</w:t></w:r></w:p>")}});
  auto t = NewRegistry()->ExtractText(dir / "dup.docx");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Text, "first");
}

// The limit belongs to the preview alone: ExtractText returns the same document whole. Sizes are
// counted in bytes, so the accented letter at the start of the second paragraph counts as two.
TEST(WordText, PreviewCutsAtOneMebibyteByBytes) {
  ScratchDir dir;
  std::string run(600'000, 'w');
  test::writeDocx(dir / "long.docx", wordXml("<w:p><w:r><w:t>" + run + "</w:t></w:r></w:p><w:p><w:r><w:t>\xc3\xa9" +
                                             run + "</w:t></w:r></w:p>"));
  auto p = NewRegistry()->Preview(dir / "long.docx");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Truncated);
  // 600,000 bytes of the first paragraph, one line feed and the two-byte letter leave room for
  // 448,573 bytes of the second run before the cut.
  EXPECT_EQ(p->Content.size(), 1'048'576u);
  auto t = NewRegistry()->ExtractText(dir / "long.docx");
  ASSERT_TRUE(t);
  // 600,000 + 1 + 2 + 600,000: both runs, the line feed between the paragraphs and the two bytes
  // of the accented letter.
  EXPECT_EQ(t->Text.size(), 1'200'003u);
}

TEST(WordText, AnEntryInflatingPastTheBoundIsASoftFailure) {
  ScratchDir dir;
  // The text alone is kMaxPartBytes long, so the XML around it takes the part past the bound. One
  // repeated letter compresses to very little, which keeps the file on disk small: the check has
  // to be on the inflated size.
  std::string big = wordXml("<w:p><w:r><w:t>" + std::string(kMaxPartBytes, 'z') + "</w:t></w:r></w:p>");
  test::writeDocx(dir / "bomb.docx", big);
  big = {};
  auto p = NewRegistry()->Preview(dir / "bomb.docx");
  // Going past the bound is handled like any other unreadable package: the preview has a value,
  // and its Error names the part and the limit.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "(Could not extract text from this document)");
  EXPECT_EQ(p->Error, "Failed to parse DOCX: zip: word/document.xml: inflates past 67108864 bytes");
}

// "Slide 2" is the slide named slide2, whatever order the package lists its parts in and however
// many slides there are (by name bytes slide10 would come before slide2).
TEST(SlideText, SlidesAreReadInTheOrderOfTheirNumbers) {
  ScratchDir dir;
  std::vector<ZipEntry> entries = {{"ppt/presentation.xml", "<p:presentation/>"}};
  // The parts are written in a mixed order, with 10, 11 and 12 among them, so that neither the
  // package's order nor an order by name bytes would give the expected text.
  for (int i : {3, 12, 1, 10, 2, 11, 4, 5, 6, 7, 8, 9}) {
    entries.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", test::slideXml({"text " + std::to_string(i)})});
  }
  // Two parts that look like slides but are not: a relationships part below ppt/slides and a notes
  // page with text of its own. Neither may raise the count above 12 or show up in the content.
  entries.push_back({"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"});
  entries.push_back({"ppt/notesSlides/notesSlide1.xml", test::slideXml({"notes"})});
  test::writeZip(dir / "deck.pptx", entries);
  auto p = NewRegistry()->Preview(dir / "deck.pptx");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Slides, 12);
  std::string expected;
  int heading = 1;
  for (int i = 1; i <= 12; ++i) {
    // A heading gives the slide's position in the reading, and every block ends with an empty
    // line, the last one included.
    expected += "── Slide " + std::to_string(heading++) + " ──\ntext " + std::to_string(i) + "\n\n";
  }
  EXPECT_EQ(p->Content, expected);
}

// The presentation's own slide list says the order: a deck whose slides were moved keeps its
// part names (slide3 shown first). Slides the list does not name come after, by their numbers;
// names without a number after those, by name; one number written twice keeps both.
TEST(SlideText, SlidesAreReadInThePresentationsOrder) {
  ScratchDir dir;
  // Targets come in two forms: relative ones start from ppt/, where the presentation part lies,
  // and the one for slide3 starts from the package root. The slide master has a relationship too,
  // but is no slide.
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId7\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
      "Target=\"slides/slide1.xml\"/>"
      "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
      "Target=\"/ppt/slides/slide3.xml\"/>"
      "<Relationship Id=\"rId8\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
      "Target=\"slides/slide10.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster\" "
      "Target=\"slideMasters/slideMaster1.xml\"/></Relationships>";
  // The order of the entries in sldIdLst counts, not their id numbers: rId9, rId7, rId8 lead to
  // slide3, slide1, slide10. The last entry, rId404, has no relationship and is passed over
  // without failing the deck.
  const std::string presentation =
      "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><p:sldMasterIdLst>"
      "<p:sldMasterId id=\"2147483648\" r:id=\"rId2\"/></p:sldMasterIdLst><p:sldIdLst>"
      "<p:sldId id=\"258\" r:id=\"rId9\"/><p:sldId id=\"256\" r:id=\"rId7\"/><p:sldId id=\"257\" r:id=\"rId8\"/>"
      "<p:sldId id=\"259\" r:id=\"rId404\"/></p:sldIdLst></p:presentation>";
  std::vector<ZipEntry> entries = {{"ppt/presentation.xml", presentation}, {"ppt/_rels/presentation.xml.rels", rels}};
  // Five of these parts are not in the slide list: slide02 and slide2, which share the number 2,
  // slide9, and slide and slideA, which have no number.
  for (const char* name : {"slide10", "slide", "slide9", "slideA", "slide02", "slide1", "slide2", "slide3"})
    entries.push_back({std::string("ppt/slides/") + name + ".xml", test::slideXml({name})});
  test::writeZip(dir / "moved.pptx", entries);
  // Returns one string per slide without headings. As each slide holds its own part name, the
  // result shows the order directly.
  auto slides = extractPptxSlides(dir / "moved.pptx");
  ASSERT_TRUE(slides) << slides.error().message;
  // First the three listed slides, then the numbered rest (02, 2, 9), then the names without a
  // number. Slide10 comes third because the list places it there, ahead of the lower numbers it
  // does not name.
  EXPECT_EQ(*slides, (std::vector<std::string>{"slide3", "slide1", "slide10", "slide02", "slide2", "slide9", "slide",
                                                "slideA"}));
}

TEST(SlideText, ParagraphsEntitiesAndBreaks) {
  // Only the two ends of the slide's whole text are trimmed: the spaces before Title go, while
  // those after it stay because a line feed and more text follow.
  EXPECT_EQ(extractSlideText(test::slideXml({"  Title  ", "Body &amp; more"})), "Title  \nBody & more");
  // A line break inside a paragraph keeps the words on either side apart.
  EXPECT_EQ(extractSlideText("<p:sld><a:p><a:r><a:t>0</a:t></a:r><a:br><a:rPr lang=\"en-US\"/></a:br>"
                             "<a:r><a:t>no action</a:t></a:r></a:p></p:sld>"),
            "0\nno action");
  // Tab stops (a:tab inside a:tabLst) are layout, not text.
  EXPECT_EQ(extractSlideText("<p:sld><a:p><a:pPr><a:tabLst><a:tab pos=\"0\"/></a:tabLst></a:pPr><a:r><a:t>a</a:t>"
                             "</a:r><a:br/><a:r><a:t>b</a:t></a:r></a:p></p:sld>"),
            "a\nb");
  // A damaged slide keeps what came before the damage, trimmed.
  EXPECT_EQ(extractSlideText("<p:sld><a:p><a:r><a:t> kept </a:t></a:r></a:p><a:p><a:t bad>lost</a:t></a:p></p:sld>"),
            "kept");
}

// Three grades of damage: a sound deck with no slides is a success with empty text, one spoiled
// slide costs only its own text, and a file that is no zip fails as a whole.
TEST(SlideText, NoSlidesAndDamagedSlides) {
  ScratchDir dir;
  test::writeZip(dir / "empty.pptx", {{"ppt/presentation.xml", "<p:presentation/>"}});
  auto reg = NewRegistry();
  auto p = reg->Preview(dir / "empty.pptx");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "");
  EXPECT_EQ(p->Slides, 0);
  auto t = reg->ExtractText(dir / "empty.pptx");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Text, "");
  ASSERT_TRUE(t->Metadata);
  EXPECT_EQ(*t->Metadata, (std::map<std::string, std::string>{{"slides", "0"}}));

  // The second slide's compressed bytes are spoiled: it reads as "(error reading slide)".
  std::string second(4000, 'q');
  // Fills the slide with letters that look random but are the same on every run, since the seed is
  // fixed and unsigned overflow wraps. They compress poorly, so the slide's compressed data is
  // long enough for the spoiled stretch below; 4000 equal letters would shrink to a few bytes.
  uint32_t x = 12345;
  for (char& c : second) {
    x = x * 1103515245u + 12345u;
    // Takes the upper bits, as the low bits of such a generator repeat after short cycles. The
    // result stays within a to z, so no character can be mistaken for markup.
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  auto bytes = buildZip({{"ppt/slides/slide1.xml", test::slideXml({"fine"})},
                         {"ppt/slides/slide2.xml", test::slideXml({second})},
                         {"ppt/slides/slide3.xml", test::slideXml({"also fine"})}});
  ASSERT_TRUE(bytes);
  // The first occurrence of the name is in the entry's local header, just before its data; the
  // directory at the end of the zip repeats the name later.
  size_t at = bytes->find("ppt/slides/slide2.xml");
  ASSERT_NE(at, std::string::npos);
  // The name is 21 bytes long, so the stretch starts 39 bytes after its end and spoils 340 bytes.
  // XOR with a value other than zero changes each of them. The zip's directory and the other
  // entries stay intact, so the package still opens.
  for (size_t i = at + 60; i < at + 400; ++i) (*bytes)[i] = static_cast<char>((*bytes)[i] ^ 0x5a);
  dir.write("damaged.pptx", *bytes);
  auto slides = extractPptxSlides(dir / "damaged.pptx");
  ASSERT_TRUE(slides);
  // The marker takes the spoiled slide's place in the list, so the slides after it keep their
  // numbers.
  EXPECT_EQ(*slides, (std::vector<std::string>{"fine", "(error reading slide)", "also fine"}));

  dir.write("plain.pptx", "no zip");
  auto bad = reg->Preview(dir / "plain.pptx");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Error, "Failed to parse PPTX: zip: not a valid zip file");
  EXPECT_EQ(bad->Content, "(Could not extract text from this presentation)");
  EXPECT_EQ(bad->Language, "");
  auto badText = reg->ExtractText(dir / "plain.pptx");
  ASSERT_FALSE(badText);
  EXPECT_EQ(badText.error().message, "extracting pptx text: zip: not a valid zip file");
}

// A chart part: a title, series named through string caches (one by a literal), categories, and
// numbers that are values rather than text.
std::string chartXml(const std::string& title, const std::vector<std::string>& series,
                     const std::vector<std::string>& categories) {
  // One category block is built here and put into every series below, so a reader that took each
  // copy would repeat the categories. The texts go into the XML as they are: a caller has to
  // escape them first, as in "Sales &amp; costs".
  std::string cats = "<c:cat><c:strRef><c:f>Sheet1!$A$2:$A$9</c:f><c:strCache><c:ptCount val=\"" +
                     std::to_string(categories.size()) + "\"/>";
  for (size_t i = 0; i < categories.size(); ++i) {
    cats += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + categories[i] + "</c:v></c:pt>";
  }
  cats += "</c:strCache></c:strRef></c:cat>";
  std::string sers;
  for (size_t i = 0; i < series.size(); ++i) {
    // The first series takes its name from a cached cell reference, the others carry it as a
    // literal, so a chart with two series covers both forms. The cell formula beside the cache is
    // not text.
    std::string tx = i == 0 ? "<c:tx><c:strRef><c:f>Sheet1!$B$1</c:f><c:strCache><c:pt idx=\"0\"><c:v>" + series[i] +
                                  "</c:v></c:pt></c:strCache></c:strRef></c:tx>"
                            : "<c:tx><c:v>" + series[i] + "</c:v></c:tx>";
    // The index, the format code and the value 4.3 are here to be left out: the expected texts
    // hold none of them.
    sers += "<c:ser><c:idx val=\"" + std::to_string(i) + "\"/>" + tx + cats +
            "<c:val><c:numRef><c:f>Sheet1!$B$2</c:f><c:numCache><c:formatCode>General</c:formatCode>"
            "<c:pt idx=\"0\"><c:v>4.3</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser>";
  }
  // The axis title Units stands after the series in the part, which is why it comes last in the
  // expected texts.
  return "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><c:chart><c:title><c:tx><c:rich>"
         "<a:bodyPr/><a:p><a:r><a:t>" +
         title + "</a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea><c:barChart>" + sers +
         "</c:barChart><c:valAx><c:title><c:tx><c:rich><a:p><a:r><a:t>Units</a:t></a:r></a:p></c:rich></c:tx>"
         "</c:title></c:valAx></c:plotArea></c:chart></c:chartSpace>";
}

// The frame holds only a relationship id; the chart's text lies in another part, reached through
// the slide's relationships. The prefixes p, a and r are not declared here, so the frame has to be
// placed inside slideWith.
std::string chartFrame(const std::string& rid) {
  return "<p:graphicFrame><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">"
         "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" r:id=\"" +
         rid + "\"/></a:graphicData></a:graphic></p:graphicFrame>";
}

std::string slideWith(const std::string& tree) {
  return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\" xmlns:r=\"r\"><p:cSld><p:spTree>" + tree +
         "</p:spTree></p:cSld></p:sld>";
}

// Takes pairs of id and target. A slide layout always has rId1, so that a relationship of another
// kind stands beside the charts; the callers number their charts from rId2 on.
std::string relsWith(const std::vector<std::pair<std::string, std::string>>& charts) {
  std::string out = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/>";
  for (const auto& [id, target] : charts) {
    out += "<Relationship Id=\"" + id +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart\" Target=\"" + target +
           "\"/>";
  }
  return out + "</Relationships>";
}

// Follows a chart from the frame's id through the slide's relationships to the part. The relative
// target starts from ppt/slides, so ../charts/chart1.xml is ppt/charts/chart1.xml; the absolute
// one starts from the package root.
TEST(SlideText, ChartTextIsReadWhereTheChartStands) {
  ScratchDir dir;
  std::string para = "<p:sp><p:txBody><a:p><a:r><a:t>Before</a:t></a:r></a:p></p:txBody></p:sp>";
  std::string after = "<p:sp><p:txBody><a:p><a:r><a:t>After</a:t></a:r></a:p></p:txBody></p:sp>";
  test::writeZip(dir / "charts.pptx",
                 {{"ppt/slides/slide1.xml", slideWith(para + chartFrame("rId2") + after)},
                  {"ppt/slides/_rels/slide1.xml.rels", relsWith({{"rId2", "../charts/chart1.xml"}})},
                  // A deck whose only text is in a chart, named by an absolute target.
                  {"ppt/slides/slide2.xml", slideWith(chartFrame("rId5"))},
                  {"ppt/slides/_rels/slide2.xml.rels", relsWith({{"rId5", "/ppt/charts/chart7.xml"}})},
                  {"ppt/charts/chart1.xml", chartXml("Sales &amp; costs", {"North", "South"}, {"Q1", "Q2"})},
                  {"ppt/charts/chart7.xml", chartXml("Only a chart", {"Share"}, {"Red", "Blue"})},
                  // Not named by any slide: not read.
                  {"ppt/charts/chart9.xml", chartXml("Unused", {"x"}, {"y"})}});
  auto slides = extractPptxSlides(dir / "charts.pptx");
  ASSERT_TRUE(slides);
  // The chart's text stands between the paragraphs around its frame. Both series carry Q1 and Q2,
  // but the categories are given once, after North, and South follows with its name only.
  EXPECT_EQ(*slides, (std::vector<std::string>{"Before\nSales & costs\nNorth\nQ1\nQ2\nSouth\nUnits\nAfter",
                                               "Only a chart\nShare\nRed\nBlue\nUnits"}));
  auto t = NewRegistry()->ExtractText(dir / "charts.pptx");
  ASSERT_TRUE(t);
  // The extraction marks slides as [Slide 1], in another form than the preview's headings, and
  // ends each with an empty line.
  EXPECT_EQ(t->Text, "[Slide 1]\nBefore\nSales & costs\nNorth\nQ1\nQ2\nSouth\nUnits\nAfter\n\n"
                     "[Slide 2]\nOnly a chart\nShare\nRed\nBlue\nUnits\n\n");
  EXPECT_EQ(t->Error, "");
}

// However many times a slide names one chart part (through one id or several), its text stands
// there once: a crafted slide cannot multiply a large chart.
TEST(SlideText, AChartNamedManyTimesIsReadOnce) {
  ScratchDir dir;
  std::string frames;
  std::vector<std::pair<std::string, std::string>> rels;
  for (int i = 0; i < 200; ++i) {
    // 200 frames go round 20 ids, rId10 to rId29, so each id is used ten times.
    frames += chartFrame("rId" + std::to_string(10 + i % 20));
    // Every id gets one relationship, in the first 20 turns. The targets alternate between the
    // relative and the absolute form of the same part, so telling repeats apart by id or by the
    // target as written would not be enough: the resolved part name has to be compared.
    if (i < 20) rels.emplace_back("rId" + std::to_string(10 + i), i % 2 ? "../charts/chart1.xml" : "/ppt/charts/chart1.xml");
  }
  test::writeZip(dir / "repeat.pptx", {{"ppt/slides/slide1.xml", slideWith(frames)},
                                       {"ppt/slides/_rels/slide1.xml.rels", relsWith(rels)},
                                       {"ppt/charts/chart1.xml", chartXml("Once", {"S"}, {"C"})}});
  auto slides = extractPptxSlides(dir / "repeat.pptx");
  ASSERT_TRUE(slides);
  EXPECT_EQ(*slides, (std::vector<std::string>{"Once\nS\nC\nUnits"}));
}

// The relationship is there but the part it names is not. The marker takes the place of the
// chart's text, and the paragraph after the frame is still read.
TEST(SlideText, AChartThatCannotBeReadIsNamedAndTheSlideStillReads) {
  ScratchDir dir;
  test::writeZip(dir / "missing.pptx",
                 {{"ppt/slides/slide1.xml", slideWith(chartFrame("rId2") + "<p:sp><p:txBody><a:p><a:r><a:t>kept</a:t>"
                                                                           "</a:r></a:p></p:txBody></p:sp>")},
                  {"ppt/slides/_rels/slide1.xml.rels", relsWith({{"rId2", "../charts/chart1.xml"}})}});
  auto slides = extractPptxSlides(dir / "missing.pptx");
  ASSERT_TRUE(slides);
  EXPECT_EQ(*slides, (std::vector<std::string>{"(error reading chart)\nkept"}));
}

// A document whose only content is of a kind that is not read (pictures, embedded objects) says
// so instead of looking like an empty file; one that is really empty does not.
TEST(OfficeText, NoTextBesideUnreadContentIsSaid) {
  ScratchDir dir;
  // The picture has a name, "Picture 3", but that is an attribute and does not count as text of
  // the slide.
  const std::string picture = "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"Picture 3\"/></p:nvPicPr><p:blipFill>"
                              "<a:blip r:embed=\"rId2\"/></p:blipFill></p:pic>";
  test::writeZip(dir / "pictures.pptx", {{"ppt/slides/slide1.xml", slideWith(picture)},
                                         {"ppt/slides/slide2.xml", slideWith(picture)}});
  // An empty paragraph is neither text nor unread content, so this deck gets no message. In the
  // blank Word document below, the section properties are layout and do not count either.
  test::writeZip(dir / "blank.pptx", {{"ppt/slides/slide1.xml", slideWith("<p:sp><p:txBody><a:p/></p:txBody></p:sp>")}});
  test::writeDocx(dir / "drawing.docx", wordXml("<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData>"
                                                "<pic:pic/></a:graphicData></a:graphic></wp:inline></w:drawing>"
                                                "</w:r></w:p>"));
  test::writeDocx(dir / "blank.docx", wordXml("<w:p/><w:sectPr/>"));
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"pictures.pptx",
       "No text found in this presentation: its slides hold only pictures, diagrams or other content that is "
       "not read"},
      {"blank.pptx", ""},
      {"drawing.docx", "No text found in this document: it holds only pictures or other content that is not read"},
      {"blank.docx", ""},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    // Finding no text is no failure: both calls return a value, and the same sentence stands in
    // Error for the preview and the extraction.
    auto t = reg->ExtractText(dir / c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->Error, c.error) << c.name;
    auto p = reg->Preview(dir / c.name);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Error, c.error) << c.name;
    // The language stays "text" even with a message in Error, because the document itself could be
    // read; a package that cannot be opened leaves it empty.
    EXPECT_EQ(p->Language, "text") << c.name;
  }
}

}  // namespace
}  // namespace solvaren::files
