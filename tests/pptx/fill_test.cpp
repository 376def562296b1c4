// Fill over a deck LibreOffice made from a small source (template_deck.h): the slides chosen and
// renumbered, the shape texts replaced, the deck's slide list, relationships and content types
// rebuilt, and LibreOffice reading the result back.
#include <gtest/gtest.h>

#include <poppler-document.h>
#include <poppler-page.h>

#include <filesystem>
#include <memory>

#include "files/zip.h"
#include "pptx/fill.h"
#include "pptx/template_deck.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::pptx {
namespace {

using util::Json;

// Builds the path without checking that the file exists; the first test asserts that. With
// SOLVAREN_TEST_BIN_DIR unset the deck is sought under the current directory.
std::string templateDeck() {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  return std::string(bin ? bin : ".") + "/pptx-fixture/template.pptx";
}

// One entry of "replacements". Occurrence counts from 0 among the shapes of a slide that read the
// same, so 1 means the second such shape.
Json rep(const std::string& target, const std::string& text, int occurrence = 0) {
  return {{"targetText", target}, {"newText", text}, {"occurrence", occurrence}};
}
// n is the template's own slide number, from 1. Without reps the list is empty and the slide is
// taken over with its texts as they are.
Json slide(int n, Json reps = Json::array()) { return {{"sourceSlide", n}, {"replacements", std::move(reps)}}; }

// The entries of a zip file by name.
std::map<std::string, std::string> unzip(const std::string& path) {
  // An entry that cannot be read is kept with an empty text, so its name still counts as present.
  // Callers that use operator[] add absent names to the map themselves, so a check that a part is
  // missing has to come before any such lookup of it.
  std::map<std::string, std::string> out;
  auto z = files::ZipReader::open(path);
  EXPECT_TRUE(z) << (z ? "" : z.error().message);
  if (!z) return out;
  auto st = z->read([](const std::string&) { return true; },
                    [&](const std::string& name, util::Result<std::string> data) { out[name] = data.value_or(""); });
  EXPECT_TRUE(st);
  return out;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The texts of the shapes of one slide part, in document order (runs joined).
std::vector<std::string> shapeTexts(const std::string& xml) {
  // A plain text search: the tags are matched without attributes, and the closing bracket in the
  // needle keeps the enclosing p:spTree from being taken for a shape. The texts stay escaped as in
  // the XML, and a shape without runs still yields an empty string, so positions in the result
  // match the shapes.
  std::vector<std::string> out;
  for (size_t s = xml.find("<p:sp>"); s != std::string::npos; s = xml.find("<p:sp>", s + 1)) {
    size_t e = xml.find("</p:sp>", s);
    std::string text;
    // When no further run exists, find returns npos, the largest size_t, which is never below e,
    // so the loop ends there as well as at the next shape's runs.
    for (size_t r = xml.find("<a:t>", s); r < e; r = xml.find("<a:t>", r + 1)) {
      size_t end = xml.find("</a:t>", r);
      // 5 is the length of the opening tag. For a run reading "ab" that starts at 0, the closing
      // tag is at 7 and the text is 7 - 0 - 5 = 2 characters from position 5.
      text += xml.substr(r + 5, end - r - 5);
    }
    out.push_back(text);
  }
  return out;
}

// A private folder for one test, holding both the content file and the deck. dir has to be
// declared before out, whose initializer uses it.
struct FillRig {
  testing::ScratchDir dir;
  std::string out = dir / "deck.pptx";

  util::Result<FillResult> fill(const Json& content, const std::string& tpl = templateDeck()) {
    dir.write("content.json", util::dumpJson(content));
    return Fill(tpl, dir / "content.json", out);
  }
};

TEST(Fill, ThreeSlidesFromThreeOneThreeReadBackByOffice) {
  ASSERT_TRUE(std::filesystem::exists(templateDeck())) << "the fixture did not make the template";
  FillRig rig;
  // Output slides are numbered by their place in this list: sources 3, 1, 3 become slide1, slide2
  // and slide3. Source 3 is used twice with different replacements, so each copy must be edited on
  // its own.
  auto r = rig.fill({{"slides",
                      {slide(3, {rep("Hello World", "Tom & Jerry <3")}), slide(1, {rep("Alpha title", "First page")}),
                       slide(3, {rep("Gamma body", "Third page")})}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->SlidesGenerated, 3);
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_EQ(rig.dir.mode("deck.pptx"), 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.dir.path), {}), 2)
      << "only the content file and the deck: no temporary file is left";

  auto parts = unzip(rig.out);
  for (const char* name : {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml",
                           "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/_rels/slide3.xml.rels",
                           "ppt/theme/theme1.xml", "ppt/slideMasters/slideMaster1.xml", "docProps/core.xml"}) {
    EXPECT_TRUE(parts.count(name)) << name;
  }
  // The template has five slides and the result three, so parts 4 and 5 would be leftovers that no
  // slide list mentions.
  EXPECT_FALSE(parts.count("ppt/slides/slide4.xml"));
  EXPECT_FALSE(parts.count("ppt/slides/slide5.xml"));

  // The split target: its first run takes the new text (escaped), the bold second run is emptied
  // and keeps its properties.
  const std::string& s1 = parts["ppt/slides/slide1.xml"];
  EXPECT_NE(s1.find("<a:t>Tom &amp; Jerry &lt;3</a:t>"), std::string::npos);
  EXPECT_NE(s1.find("<a:rPr b=\"1\""), std::string::npos);
  // The runs are joined here, so the exact first text also proves that the second run is empty; a
  // leftover " World" would show at its end.
  EXPECT_EQ(shapeTexts(s1), (std::vector<std::string>{"Tom &amp; Jerry &lt;3", "Gamma body"}));
  EXPECT_EQ(shapeTexts(parts["ppt/slides/slide2.xml"]), (std::vector<std::string>{"First page", "Alpha subtitle"}));
  // This copy of source 3 still reads "Hello World": the replacement made in the first copy did
  // not reach it.
  EXPECT_EQ(shapeTexts(parts["ppt/slides/slide3.xml"]), (std::vector<std::string>{"Hello World", "Third page"}));

  const std::string& pres = parts["ppt/presentation.xml"];
  // The k-th output slide, from 0, gets id 256 + k and relationship rId(100 + k). Matching the
  // whole list, with its opening and closing tags, shows that none of the template's five entries
  // survived.
  EXPECT_NE(pres.find("<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId100\"/><p:sldId id=\"257\" r:id=\"rId101\"/>"
                      "<p:sldId id=\"258\" r:id=\"rId102\"/></p:sldIdLst>"),
            std::string::npos)
      << pres;
  const std::string& rels = parts["ppt/_rels/presentation.xml.rels"];
  // The closing quote in the needle keeps the slideMaster relationships out of the count.
  EXPECT_EQ(count(rels, "relationships/slide\""), 3u) << rels;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(rels.find("Id=\"rId" + std::to_string(100 + k) +
                        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
                        "Target=\"slides/slide" + std::to_string(k + 1) + ".xml\""),
              std::string::npos)
        << rels;
  }
  EXPECT_NE(rels.find("Target=\"theme/theme1.xml\""), std::string::npos) << "other relationships stay";
  const std::string& types = parts["[Content_Types].xml"];
  // The folder in the needle keeps slide layouts and slide masters out, since their parts lie in
  // other folders.
  EXPECT_EQ(count(types, "PartName=\"/ppt/slides/slide"), 3u) << types;
  EXPECT_NE(types.find("<Override PartName=\"/ppt/slides/slide3.xml\" "
                       "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>"),
            std::string::npos);

  // LibreOffice reads the deck as three pages with the new texts.
  testing::ScratchDir office;
  ASSERT_TRUE(testing::pptx::convertWithOffice(rig.out, "pdf", office.path, office / "scratch"));
  // load_from_file and create_page both return raw pointers that the caller owns, hence the
  // unique_ptrs. A document that cannot be loaded comes back null, so it is checked before its
  // pages are asked for.
  std::unique_ptr<poppler::document> pdf(poppler::document::load_from_file(office / "deck.pdf"));
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->pages(), 3);
  auto pageText = [&](int i) {
    std::unique_ptr<poppler::page> p(pdf->create_page(i));
    auto bytes = p->text().to_utf8();
    return std::string(bytes.begin(), bytes.end());
  };
  std::string p1 = pageText(0), p2 = pageText(1), p3 = pageText(2);
  EXPECT_NE(p1.find("Tom & Jerry <3"), std::string::npos) << p1;
  // "World" came from the bold second run, so its absence shows in the rendered page what the XML
  // check showed in the part.
  EXPECT_EQ(p1.find("World"), std::string::npos) << p1;
  EXPECT_NE(p1.find("Gamma body"), std::string::npos) << p1;
  EXPECT_NE(p2.find("First page"), std::string::npos) << p2;
  EXPECT_NE(p2.find("Alpha subtitle"), std::string::npos) << p2;
  EXPECT_NE(p3.find("Hello World"), std::string::npos) << p3;
  EXPECT_NE(p3.find("Third page"), std::string::npos) << p3;
}

TEST(Fill, MissingTemplateSlideIsAWarning) {
  FillRig rig;
  // Slide 99 lies beyond the template's five. It costs a warning, not the whole fill, and takes no
  // number in the output.
  auto r = rig.fill({{"slides", {slide(2), slide(99)}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->SlidesGenerated, 1);
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"slide99.xml not found"});
  auto parts = unzip(rig.out);
  EXPECT_EQ(shapeTexts(parts["ppt/slides/slide1.xml"]), (std::vector<std::string>{"Same text", "Same text", "Beta note"}));
  EXPECT_FALSE(parts.count("ppt/slides/slide2.xml"));
  // The space after the tag name keeps the enclosing p:sldIdLst out of the count. The list, the
  // relationships and the content types must all agree on one slide.
  EXPECT_EQ(count(parts["ppt/presentation.xml"], "<p:sldId "), 1u);
  EXPECT_EQ(count(parts["ppt/_rels/presentation.xml.rels"], "relationships/slide\""), 1u);
  EXPECT_EQ(count(parts["[Content_Types].xml"], "PartName=\"/ppt/slides/slide"), 1u);
}

TEST(Fill, OccurrenceCountsEqualShapesAndCleanupBlanksTheRest) {
  FillRig rig;
  auto r = rig.fill({{"slides",
                      {slide(2, {rep("Same text", "Second one", 1), rep("Same text", "Third one", 2),
                                 rep("Nowhere", "x")}),
                       slide(2), slide(1, {rep("Alpha title", "Same text")})}},
                     {"cleanup_texts", {"Same text", "  "}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->SlidesGenerated, 3);
  // A miss leaves the slide in the deck and the fill successful. The number in the text is that of
  // the source slide, here 2, although this is the first slide of the output. Slide 2 has only two
  // equal boxes, so occurrence 2 finds none.
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"MISS: \"Same text\" not found in slide 2",
                                                   "MISS: \"Nowhere\" not found in slide 2"}));
  auto parts = unzip(rig.out);
  // Occurrence 1 took the second shape; the cleanup text then blanked the first, on every slide,
  // including the shape a replacement had just made equal to it.
  EXPECT_EQ(shapeTexts(parts["ppt/slides/slide1.xml"]), (std::vector<std::string>{" ", "Second one", "Beta note"}));
  // Without a replacement before it, cleanup blanks both equal boxes; it is not limited to one
  // occurrence. A blanked shape reads as a single space, not as an empty text.
  EXPECT_EQ(shapeTexts(parts["ppt/slides/slide2.xml"]), (std::vector<std::string>{" ", " ", "Beta note"}));
  EXPECT_EQ(shapeTexts(parts["ppt/slides/slide3.xml"]), (std::vector<std::string>{" ", "Alpha subtitle"}));
}

TEST(Fill, BadInputFailsAndWritesNothing) {
  FillRig rig;
  rig.dir.write("not-a-zip.pptx", "plain text, not an archive");
  struct Case {
    const char* name;
    std::string content;  // "" for no content file
    std::string tpl;
    std::string want;  // the error, or its beginning when it ends in "..."
  } cases[] = {
      {"no slides", R"({"slides":[]})", templateDeck(), "no slides in content.json"},
      {"slides absent", R"({"cleanup_texts":["x"]})", templateDeck(), "no slides in content.json"},
      {"not a zip", R"({"slides":[{"sourceSlide":1}]})", rig.dir / "not-a-zip.pptx", "open template: ..."},
      {"no template", R"({"slides":[{"sourceSlide":1}]})", rig.dir / "missing.pptx", "open template: ..."},
      {"no content", "", templateDeck(), "read content: ..."},
      {"bad json", "{\"slides\":", templateDeck(), "parse content: ..."},
      {"slides of another kind", R"({"slides":{"sourceSlide":1}})", templateDeck(), "parse content: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. Without this the "no content" case would read the file of the
    // case before it.
    std::filesystem::remove(rig.dir / "content.json");
    if (!c.content.empty()) rig.dir.write("content.json", c.content);
    auto r = Fill(c.tpl, rig.dir / "content.json", rig.out);
    // Has to stop the test on failure, because the lines below read the error, which a successful
    // result does not have.
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (want.ends_with("...")) {
      // Cuts the three dots off: "open template: ..." shrinks from 18 to 15 characters, and the
      // message must begin with those and go on with the cause.
      want.resize(want.size() - 3);
      EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
      EXPECT_GT(r.error().message.size(), want.size()) << "the cause follows";
    } else {
      EXPECT_EQ(r.error().message, want);
    }
    // Checked after every case, as the shared folder would otherwise not tell which one wrote a
    // deck.
    EXPECT_FALSE(rig.dir.exists("deck.pptx"));
  }
}

TEST(Fill, ReplaceTextInShapeCases) {
  // Three shapes: one with an escaped character, one whose run tag has an attribute, and one whose
  // text is split over two runs with blanks around it. The last joins to "  Two lines ", which
  // matches the target "Two lines" because the outer blanks of both sides are ignored.
  const std::string xml =
      "<p:spTree><p:sp><a:p><a:r><a:t>Tom &amp; Jerry</a:t></a:r></a:p></p:sp>"
      "<p:sp><a:p><a:r><a:t xml:space=\"preserve\">Hidden</a:t></a:r></a:p></p:sp>"
      "<p:sp>\n<a:p><a:r><a:t>  Two</a:t></a:r>\n<a:r><a:t> lines </a:t></a:r></a:p></p:sp></p:spTree>";
  struct Case {
    const char* target;
    const char* text;
    int occurrence;
    bool replaced;
    const char* shape;  // what the replaced shape's runs read afterwards
  } cases[] = {
      {"Tom & Jerry", "x", 0, false, ""},  // the target is compared as written in the XML
      {"Tom &amp; Jerry", "a\"b'c>", 0, true, "<a:t>a&quot;b&apos;c&gt;</a:t>"},
      {"Two lines", "one\ntwo", 0, true, "<a:t>one\ntwo</a:t></a:r>\n<a:r><a:t></a:t>"},
      {"  Two lines\n", "y", 0, true, "<a:t>y</a:t></a:r>\n<a:r><a:t></a:t>"},
      {"Two lines", "y", 1, false, ""},
      {"Two lines", "y", -1, false, ""},
      {"two lines", "y", 0, false, ""},  // case-sensitive
      {"Hidden", "y", 0, false, ""},     // a run whose tag has attributes is not seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto [out, ok] = replaceTextInShape(xml, c.target, c.text, c.occurrence);
    EXPECT_EQ(ok, c.replaced);
    if (!c.replaced) {
      // A miss hands the input back byte for byte, so a caller can go on with the returned text
      // either way.
      EXPECT_EQ(out, xml);
    } else {
      EXPECT_NE(out.find(c.shape), std::string::npos) << out;
      // Replacing changes the text inside the runs only; the three shapes and the run that is not
      // seen have to remain.
      EXPECT_EQ(count(out, "<p:sp>"), 3u);
      EXPECT_NE(out.find("<a:t xml:space=\"preserve\">Hidden</a:t>"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace solvaren::pptx
