// The tokenizer behind every office part: what it yields, and where it stops.
#include <gtest/gtest.h>

#include <string>

#include "files/xml_tokens.h"

namespace solvaren::files {
namespace {

using Token = XmlTokenizer::Token;

// The tokens as one line: <name a=v> for starts (with the asked attributes), </name>, "text",
// and END or ERR at the close.
std::string trace(std::string_view doc, std::vector<std::string> attrs = {}) {
  // Done and Error are the two ways out of the loop, so what was read before a fault stays in the
  // trace ahead of ERR.
  XmlTokenizer tok(doc);
  std::string out;
  for (;;) {
    switch (tok.next()) {
      case Token::Start:
        out += "<" + std::string(tok.name());
        // Attributes are printed in the order asked, not in document order, and an absent one adds
        // nothing.
        for (const auto& a : attrs) {
          if (auto v = tok.attr(a)) out += " " + a + "=" + *v;
        }
        out += ">";
        break;
      case Token::End:
        out += "</" + std::string(tok.name()) + ">";
        break;
      case Token::Text:
        out += "\"" + tok.text() + "\"";
        break;
      case Token::Done:
        return out + "END";
      case Token::Error:
        return out + "ERR";
    }
  }
}

// A name loses its prefix at the first colon, so a:b:c becomes b:c, but :a and a: stay whole
// because one side would be empty. An empty element yields a start and an end, and CDATA keeps
// &amp; undecoded.
TEST(XmlTokens, YieldsLocalNamesTextAndAttributes) {
  struct Case {
    std::string doc;
    std::string trace;
  };
  // In the failing cases a bad reference gives no text token at all, while text cut off by the end
  // of the document is still delivered before ERR.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><w:p><w:t>a</w:t><w:br/></w:p>", "<p><t>\"a\"</t><br></br></p>END"},
      {"<a><!-- skipped --><?pi x?><![CDATA[<raw>&amp;]]></a>", "<a>\"<raw>&amp;\"</a>END"},
      {"<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;</a>", "<a>\"<>&'\"AB\xF0\x9F\x98\x80\"</a>END"},
      {"<a:b:c/>", "<b:c></b:c>END"},
      {"<:a/><a:/>", "<:a></:a><a:></a:>END"},
      {"", "END"},
      // Where it stops.
      {"<a><b></a>", "<a><b>ERR"},
      {"<a>text", "<a>\"text\"ERR"},
      {"</a>", "ERR"},
      {"<a>&unknown;</a>", "<a>ERR"},
      {"<a>&#0;</a>", "<a>ERR"},
      {"<a>&#xD800;</a>", "<a>ERR"},
      {"<a>& b</a>", "<a>ERR"},
      {"<!DOCTYPE a><a/>", "ERR"},
      {"<a x=1/>", "ERR"},
      {"<a x=\"<\"/>", "ERR"},
      {"<a><!-- open", "<a>ERR"},
      {"<a b='1' c=\"2\"/><", "<a></a>ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.doc), c.trace) << c.doc;
}

TEST(XmlTokens, AttributesByLocalNameWithEntitiesResolved) {
  // The whole local name is compared: id finds r:id and is not confused with sheetId.
  EXPECT_EQ(trace("<sheet name=\"A &amp; B\" sheetId=\"1\" r:id=\"rId7\"/>", {"name", "id", "sheetId", "missing"}),
            "<sheet name=A & B id=rId7 sheetId=1></sheet>END");
  // The last of two attributes with one local name wins.
  EXPECT_EQ(trace("<c x:t='1' y:t='2'/>", {"t"}), "<c t=2></c>END");
  // A bad entity in an attribute stops the reading at that tag.
  EXPECT_EQ(trace("<a><b v=\"&nope;\"/></a>", {"v"}), "<a>ERR");
}

TEST(XmlTokens, LineEndsAreNormalised) {
  // A carriage return and line feed pair becomes one line feed, and so does a lone carriage
  // return.
  EXPECT_EQ(trace("<a>1\r\n2\r3</a>"), "<a>\"1\n2\n3\"</a>END");
}

TEST(XmlTokens, NestingIsBounded) {
  // One element more than the limit is opened and none is closed. Unclosed elements would end in
  // Error anyway, so the count and the message are what prove that the depth stopped it.
  std::string deep;
  for (size_t i = 0; i < kMaxXmlDepth; ++i) deep += "<a>";
  deep += "<a>";
  XmlTokenizer tok(deep);
  size_t starts = 0;
  Token t;
  while ((t = tok.next()) == Token::Start) ++starts;
  EXPECT_EQ(t, Token::Error);
  EXPECT_EQ(starts, kMaxXmlDepth);
  EXPECT_NE(tok.error().find("nested too deeply"), std::string::npos);
}

TEST(PackageRelationships, TargetsResolveAgainstTheirSourcePart) {
  struct Case {
    const char* source;
    const char* target;
    const char* part;
  };
  // The target starts from the folder of the source part: from ppt/slides, "../charts/chart1.xml"
  // leads to ppt/charts/chart1.xml. Three steps up from two folders leave the package, and a
  // target ending in "/" names no file; both give an empty name.
  const Case cases[] = {
      {"ppt/slides/slide1.xml", "../charts/chart1.xml", "ppt/charts/chart1.xml"},
      {"ppt/slides/slide1.xml", "/ppt/charts/chart2.xml", "ppt/charts/chart2.xml"},
      {"ppt/slides/slide1.xml", "./media/../chart3.xml", "ppt/slides/chart3.xml"},
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"ppt/slides/slide1.xml", "../../../outside.xml", ""},
      {"ppt/slides/slide1.xml", "../charts/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePartName(c.source, c.target), c.part) << c.source << " " << c.target;
  // The relationships part lies in a _rels folder beside its source, with .rels added to the full
  // file name.
  EXPECT_EQ(relationshipsPartOf("ppt/slides/slide1.xml"), "ppt/slides/_rels/slide1.xml.rels");
  EXPECT_EQ(relationshipsPartOf("ppt/presentation.xml"), "ppt/_rels/presentation.xml.rels");

  // Four elements give three records, so rels[2] is rId3. Targets are stored with entities decoded
  // but not yet resolved, and a missing TargetMode counts as internal.
  auto rels = parseRelationships(
      "<Relationships xmlns=\"p\"><Relationship Id=\"rId1\" Type=\"t/chart\" Target=\"../charts/chart1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"t/hyperlink\" Target=\"https://example.com\" TargetMode=\"External\"/>"
      "<Relationship Id=\"\" Target=\"x.xml\"/><Relationship Id=\"rId3\" Target=\"a &amp; b.xml\"/>");
  ASSERT_EQ(rels.size(), 3u);  // the damage at the end stops the reading, the id-less one is left out
  EXPECT_EQ(rels[0].type, "t/chart");
  EXPECT_FALSE(rels[0].external);
  EXPECT_TRUE(rels[1].external);
  EXPECT_EQ(rels[2].target, "a & b.xml");
}

}  // namespace
}  // namespace solvaren::files
