// The presentation template scripts the two presentation skills carry, as the program writes them
// into a project's skill folders and the model runs them (no NODE_PATH, nothing set by the user):
// over small decks zipped from slide XML here and over a deck saved by LibreOffice Impress. The
// decks written are opened with the program's own reader and, when installed, with Impress.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "files/office_text.h"
#include "files/packages.h"
#include "skills/core/core_skills.h"
#include "skills/skill.h"
#include "support/bash_words.h"
#include "support/scratch.h"
#include "tools/bash/bash_security.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"
#include "workspace/workspace.h"

namespace solvaren::skills {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;
namespace fs = std::filesystem;

// Node.js from the third-party tree, fixed when the tests are built. The commands shown to the
// model must name this same path, which one test below compares word for word.
const std::string kNode = std::string(SOLVAREN_THIRD_PARTY) + "/node/bin/node";

using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries are written in the order given, each with its size set before its header. An ASSERT here
// ends only this helper, so the calling test goes on after a failure and then fails on an archive
// that is incomplete or absent.
void writePackage(const std::string& path, const Entries& entries) {
  fs::create_directories(fs::path(path).parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory; without it the file would hold the data but could
  // not be opened as an archive by readers that go by that directory.
  archive_write_close(a);
  archive_write_free(a);
}

// Every file of a zip archive by name; empty when the archive cannot be read.
std::map<std::string, std::string> readZip(const std::string& path) {
  // A map, so names come out sorted whatever their order in the archive, and the tests that list
  // names rely on that order. If a name occurs twice, the later content replaces the earlier.
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      // Folder entries are skipped, so a folder cannot pass for a part when references are
      // checked.
      if (archive_entry_filetype(e) != AE_IFREG) continue;
      std::string data;
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      out[archive_entry_pathname(e)] = data;
    }
  }
  archive_read_free(a);
  return out;
}

// A text box shape; the size in hundredths of a point.
std::string textBox(int id, const std::string& name, const std::vector<std::string>& runs, int size = 1800,
                    const std::string& xfrm = "") {
  std::string rs;
  // Each string becomes a run of its own with the same formatting, so {"Big ", "title"} gives one
  // paragraph whose text is split over two runs. The text goes in unescaped: a caller must pass it
  // ready for XML.
  for (const auto& r : runs) rs += "<a:r><a:rPr lang=\"en-US\" sz=\"" + std::to_string(size) + "\"/><a:t>" + r + "</a:t></a:r>";
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>" + xfrm + "</p:spPr><p:txBody><a:bodyPr/><a:p>" +
         rs + "</a:p></p:txBody></p:sp>";
}

// Declares the three namespaces the shapes use. An empty argument gives a valid slide without
// shapes, which one test uses as a deck with no slots and another cuts open to put its own shapes
// inside.
std::string slide(const std::string& shapes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><p:cSld><p:spTree>" +
         shapes + "</p:spTree></p:cSld></p:sld>";
}

// Ends with a slash so that a relationship type is made by adding its last word. Where the bare
// namespace is needed, as in the presentation part, the last character is taken off again.
const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A small package: the given slides, each tied to one layout and to a notes page, with the
// presentation part, its relationships and the content types written the way office programs
// write them.
Entries deck(const std::vector<std::string>& slides, const std::map<size_t, std::string>& extraRels = {}) {
  // Content types, relationships and slide ids are gathered as text while the slides are added and
  // closed at the end. rId1 belongs to the slide master, so slide 1 has rId2 and id 256, slide 2
  // has rId3 and id 257, and so on. The tests count on these numbers. Keys of extraRels are slide
  // numbers starting at 1.
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+"
      "xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/ppt/presentation.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>";
  std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"http://schemas."
                     "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                     kRelNs + "slideMaster\" Target=\"slideMasters/slideMaster1.xml\"/>";
  std::string ids;
  Entries e;
  for (size_t i = 0; i < slides.size(); ++i) {
    std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/ppt/slides/slide" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    rels += "<Relationship Id=\"rId" + std::to_string(i + 2) + "\" Type=\"" + kRelNs + "slide\" Target=\"slides/slide" +
            n + ".xml\"/>";
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 2) + "\"/>";
    types += "<Override PartName=\"/ppt/notesSlides/notesSlide" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml\"/>";
    e.emplace_back("ppt/slides/slide" + n + ".xml", slides[i]);
    // Layout and notes take rId1 and rId2 in a slide's own relationships, so anything passed in
    // extraRels has to start at rId3.
    e.emplace_back("ppt/slides/_rels/slide" + n + ".xml.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Type=\"" + kRelNs +
                       "slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/><Relationship Id=\"rId2\" "
                       "Type=\"" + kRelNs + "notesSlide\" Target=\"../notesSlides/notesSlide" + n + ".xml\"/>" +
                       (extraRels.contains(i + 1) ? extraRels.at(i + 1) : "") + "</Relationships>");
    // The notes page points back at its slide. A filled deck that renumbers or drops a slide
    // therefore has a second place to correct, which the reference check below would otherwise
    // report.
    e.emplace_back("ppt/notesSlides/notesSlide" + n + ".xml", "<p:notes/>");
    e.emplace_back("ppt/notesSlides/_rels/notesSlide" + n + ".xml.rels",
                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Type=\"" + kRelNs + "slide\" Target=\"../slides/slide" + n +
                       ".xml\"/></Relationships>");
  }
  e.emplace_back("[Content_Types].xml", types + "</Types>");
  e.emplace_back("ppt/_rels/presentation.xml.rels", rels + "</Relationships>");
  e.emplace_back("ppt/presentation.xml",
                 "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                 "xmlns:r=\"" + kRelNs.substr(0, kRelNs.size() - 1) +
                     "\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
                     "<p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>");
  e.emplace_back("ppt/slideLayouts/slideLayout1.xml", "<p:sldLayout/>");
  e.emplace_back("ppt/slideMasters/slideMaster1.xml", "<p:sldMaster/>");
  return e;
}

// Reads the texts as they stand in the XML: entities stay escaped, so an expected value has to say
// "&amp;amp;" for an ampersand in the file. An emptied run written as an open and a close tag
// counts as an empty string.
std::vector<std::string> runTexts(const std::string& xml) {
  std::vector<std::string> out;
  static const std::regex run("<a:t>([^<]*)</a:t>");
  for (std::sregex_iterator it(xml.begin(), xml.end(), run), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Takes the first opening mark and the first closing mark after it. The word returned when either
// is absent keeps that case apart from an element that is there but empty.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  auto a = text.find(open);
  if (a == std::string::npos) return "<none>";
  auto b = text.find(close, a + open.size());
  return b == std::string::npos ? "<none>" : text.substr(a + open.size(), b - a - open.size());
}

// Every relationship target (package-internal) and every content-type override names a part.
void expectEveryReferenceResolves(const std::map<std::string, std::string>& parts) {
  static const std::regex rel("<Relationship\\s[^>]*>");
  static const std::regex target("\\bTarget=\"([^\"]*)\"");
  for (const auto& [name, xml] : parts) {
    if (!name.ends_with(".rels")) continue;
    // A target is relative to the folder of the part that owns the relationships, one level above
    // _rels. For ppt/slides/_rels/slide1.xml.rels the base is ppt/slides, so
    // ../slideLayouts/slideLayout1.xml resolves to ppt/slideLayouts/slideLayout1.xml.
    fs::path relsDir = fs::path(name).parent_path();  // <folder>/_rels
    for (std::sregex_iterator it(xml.begin(), xml.end(), rel), end; it != end; ++it) {
      std::string r = it->str();
      // An external target is a web address and names no part of the archive.
      if (r.find("TargetMode=\"External\"") != std::string::npos) continue;
      std::smatch t;
      ASSERT_TRUE(std::regex_search(r, t, target)) << r;
      std::string path = t[1];
      // A target with a leading slash counts from the root of the package; part names in the
      // archive have no such slash, so it is dropped before the lookup.
      std::string resolved = path.starts_with("/") ? path.substr(1)
                                                   : (relsDir.parent_path() / path).lexically_normal().generic_string();
      EXPECT_TRUE(parts.contains(resolved)) << name << ": " << r;
    }
  }
  static const std::regex part("<Override\\s[^>]*\\bPartName=\"/([^\"]*)\"");
  // Uses at(), so a package without its content types makes the test fail with an exception and
  // does not slip through as having no overrides.
  const std::string& types = parts.at("[Content_Types].xml");
  for (std::sregex_iterator it(types.begin(), types.end(), part), end; it != end; ++it)
    EXPECT_TRUE(parts.contains((*it)[1])) << (*it)[0];
}

// Every r:id the presentation part and the slides use names one of their relationships.
void expectEverySlideLinkResolves(const std::map<std::string, std::string>& parts) {
  static const std::regex use("\\br:(?:id|embed|link)=\"([^\"]+)\"");
  for (const auto& [name, xml] : parts) {
    // The prefix ends in "slide", which leaves out ppt/slides/_rels and keeps the slide parts
    // themselves.
    if (!name.starts_with("ppt/slides/slide") && name != "ppt/presentation.xml") continue;
    fs::path p(name);
    std::string relsName = (p.parent_path() / "_rels" / p.filename()).string() + ".rels";
    // A part without a relationships file is compared against an empty text, so any id it uses is
    // reported. The search below includes the closing quote: rId1 does not match where only rId10
    // is present.
    const std::string rels = parts.contains(relsName) ? parts.at(relsName) : "";
    for (std::sregex_iterator it(xml.begin(), xml.end(), use), end; it != end; ++it)
      EXPECT_NE(rels.find("Id=\"" + (*it)[1].str() + "\""), std::string::npos) << name << ": " << (*it)[0];
  }
}

// Every XML part of the archive parses and holds only characters XML 1.0 allows (the parser lets
// control characters through).
void expectWellFormed(const std::map<std::string, std::string>& parts) {
  for (const auto& [name, data] : parts) {
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    pugi::xml_document doc;
    auto r = doc.load_buffer(data.data(), data.size());
    EXPECT_TRUE(r) << name << ": " << r.description() << " at " << r.offset;
    // The cast matters: where char is signed, the bytes of accented letters are negative and would
    // all count as below 0x20. Tab, line feed and carriage return are the allowed exceptions.
    auto bad = std::find_if(data.begin(), data.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
    EXPECT_EQ(bad, data.end()) << name << ": control character at " << (bad - data.begin());
    // These are the UTF-8 bytes of U+FFFE and U+FFFF, which XML excludes although they are above
    // the control range, so the byte test before cannot find them.
    for (const std::string nonChar : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"})
      EXPECT_EQ(data.find(nonChar), std::string::npos) << name;
  }
}

// The slide texts as the program's own reader gives them ("[Slide 1]\n...").
std::string readerText(const std::string& path) {
  // A failure to read is recorded and an empty text returned, so the caller's own comparison also
  // fails but the test does not stop there.
  auto r = files::PptxHandler().ExtractText(path);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? r->Text : "";
}

bool haveImpress() { return !util::lookPath("soffice").empty(); }

// Converts the decks with LibreOffice (its profile and home in scratch) and returns each PDF's
// page count by the deck's base name; a deck Impress cannot convert has no entry.
std::map<std::string, int> impressPages(const ScratchDir& scratch, const std::vector<std::string>& decks) {
  // A profile of its own keeps the conversion apart from a LibreOffice the user may have running
  // and from the user's settings. All the decks go through one start of the program.
  util::ProcessOptions conv;
  conv.argv = {"soffice", "-env:UserInstallation=" + util::fileUrl(scratch / "profile"), "--headless", "--norestore",
               "--convert-to", "pdf", "--outdir", scratch / "pdf"};
  conv.argv.insert(conv.argv.end(), decks.begin(), decks.end());
  conv.extraEnv = {"HOME=" + scratch.path};
  conv.mergeStderr = true;
  conv.timeout = std::chrono::minutes(5);
  auto c = util::runProcess(util::Context::background(), conv);
  EXPECT_TRUE(c && c->exitCode == 0) << (c ? c->out : c.error().message);
  std::map<std::string, int> pages;
  // Counts page objects in the raw PDF text. The lookahead keeps "/Type /Pages", the node above
  // the pages, from being counted as one more page.
  static const std::regex page("/Type\\s*/Page(?![s\\w])");
  for (const auto& d : decks) {
    std::string stem = fs::path(d).stem().string();
    // A deck without a PDF is left out and not given as 0; the caller reads the map with [], which
    // then yields 0 and fails its comparison with the expected count.
    if (!scratch.exists("pdf/" + stem + ".pdf")) continue;
    std::string pdf = scratch.read("pdf/" + stem + ".pdf");
    pages[stem] = static_cast<int>(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()));
  }
  return pages;
}

// A project whose two presentation skills have been loaded: the program has written their
// scripts into .solvaren/skills/{digest,fill}/scripts. The scripts run in the project folder with
// the program's Node.js and an environment without NODE_PATH.
// The project's path holds a space, as a user's home or project folder may.
struct ScriptsFixture : ::testing::Test {
  ScratchHome home;
  ScratchDir work{"solvaren scripts"};
  std::string digestJs, catalogJs, fillJs;

  void SetUp() override {
    // A skip during setup also keeps the test body from running, so no test is left with empty
    // script paths.
    if (!fs::exists(kNode)) GTEST_SKIP() << "Node.js is not installed in third_party (scripts/deps)";
    core::RegisterCoreSkills();
    work.write(".solvaren/skills/digest/SKILL.yaml", "name: ppt_template_digest\ntype: core_go\n");
    work.write(".solvaren/skills/fill/SKILL.yaml", "name: ppt_from_template\ntype: core_go\n");
    Loader loader(work.path);
    const auto& table = loader.LoadAll();
    for (const std::string name : {"ppt_template_digest", "ppt_from_template"}) {
      ASSERT_TRUE(table.contains(name)) << name;
      // Called for its effect, with the returned text dropped; whether it worked is asked
      // separately on the next line. Without this step the error check would speak of nothing yet
      // done.
      table.at(name)->GetInstructions();
      ASSERT_FALSE(table.at(name)->GetInstructionsError()) << name;
    }
    digestJs = work / ".solvaren/skills/digest/scripts/digest.js";
    catalogJs = work / ".solvaren/skills/digest/scripts/catalog.js";
    fillJs = work / ".solvaren/skills/fill/scripts/fill.js";
  }

  // The script runs in the project folder, so relative names in args and in the output mean files
  // there. Standard output and standard error stay separate, as the tests compare each. The
  // environment is built from scratch, and extraEnv lets a test put a variable such as NODE_PATH
  // back in.
  util::ProcessResult run(const std::string& script, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv = {}) {
    util::ProcessOptions opts;
    opts.argv = {kNode, script};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = work.path;
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.dir.path};
    opts.extraEnv = extraEnv;
    opts.timeout = std::chrono::minutes(2);
    auto r = util::runProcess(util::Context::background(), opts);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    // If the process could not be run the failure is already recorded, and a default result is
    // returned so that the calling test can go on to its other checks.
    return r ? *r : util::ProcessResult{};
  }
};

TEST_F(ScriptsFixture, WithoutTheirInputsTheScriptsPrintTheirUsageAndFail) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::string usage;
  };
  const std::string fillUsage = "Usage: node fill.js --template <.pptx> --data <data.json> --output <output.pptx>\n";
  // A flag alone does not count as a template: digest.js with just --full still prints its usage.
  // For fill.js, leaving out --data is enough. Usage goes to standard error, with nothing on
  // standard output and exit code 1.
  for (const auto& c : std::vector<Case>{
           {digestJs, {}, "Usage: node digest.js <template.pptx> [--output <path>] [--full]\n"},
           {digestJs, {"--full"}, "Usage: node digest.js <template.pptx> [--output <path>] [--full]\n"},
           {catalogJs,
            {},
            "Usage: node catalog.js <templates-dir> [--output templates.yaml] [--specs-dir specs/]\n"},
           {fillJs, {}, fillUsage},
           {fillJs, {"--template", "t.pptx", "--output", "o.pptx"}, fillUsage},
       }) {
    auto r = run(c.script, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.script;
    EXPECT_EQ(r.err, c.usage) << c.script;
    EXPECT_EQ(r.out, "") << c.script;
  }
}

TEST_F(ScriptsFixture, FillChangesTheShapeItMatchedAndKeepsFormatting) {
  // Both copies have the same id, name and text, so only their order can tell them apart. That is
  // what "occurrence" is for; it counts from 0, so 1 means the second copy.
  const std::string same = textBox(2, "TextBox 1", {"Same text"});
  writePackage(work / "t.pptx",
           deck({slide(same + same + textBox(4, "TextBox 3", {"Big ", "title"}, 4400)), slide(textBox(2, "TextBox 1", {"Other"}))}));
  // On the first output slide the blanks around " Big title " are ignored and the text is matched
  // across two runs. "Other" stands on template slide 2, so it is a miss here. The empty newText
  // changes nothing and prints no line. On the second, two equal targets without an occurrence
  // fill the first and then the second copy.
  work.write("data.json", R"({"slides": [
      {"sourceSlide": 1, "replacements": [
          {"targetText": "Same text", "newText": "Second", "occurrence": 1},
          {"targetText": " Big title ", "newText": "R&D <1> \"q\" 'a'"},
          {"targetText": "Other", "newText": "never there"},
          {"targetText": "Same text", "newText": ""}]},
      {"sourceSlide": 1, "replacements": [
          {"targetText": "Same text", "newText": "One"},
          {"targetText": "Same text", "newText": "Two"}]}]})");
  // The unread --spec option is accepted, and the file it names does not exist. The command shown
  // to the model passes --spec too, so an error about it would break that command.
  auto r = run(fillJs, {"--template", "t.pptx", "--spec", "ignored.json", "--data", "data.json",
                                       "--output", "out.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the start is compared because the file size follows in the brackets. A miss is reported
  // on standard output and does not change the exit code.
  EXPECT_TRUE(r.out.starts_with("Template: t.pptx\nOutput: out.pptx\nSlides to generate: 2\n\n"
                                "Slide 1 (from template slide 1):\n"
                                "  OK: \"Same text\" -> \"Second\"\n"
                                "  OK: \" Big title \" -> \"R&D <1> \"q\" 'a'\"\n"
                                "  MISS: \"Other\" not found\n\n"
                                "Slide 2 (from template slide 1):\n"
                                "  OK: \"Same text\" -> \"One\"\n"
                                "  OK: \"Same text\" -> \"Two\"\n\n"
                                "Output written: out.pptx ("))
      << r.out;

  auto out = readZip(work / "out.pptx");
  const std::string& first = out["ppt/slides/slide1.xml"];
  // The first copy is untouched and the second filled. The new title goes whole into the first of
  // its two runs and the other run is emptied, not removed, which is why the list ends with an
  // empty string.
  EXPECT_EQ(runTexts(first),
            (std::vector<std::string>{"Same text", "Second", "R&amp;D &lt;1&gt; &quot;q&quot; &apos;a&apos;", ""}));
  // The emptied run keeps its formatting: 4400 is the 44 points the template gave it.
  EXPECT_NE(first.find("<a:rPr lang=\"en-US\" sz=\"4400\"/><a:t></a:t>"), std::string::npos) << first;
  // Both output slides come from template slide 1, and this one still has "Big " and "title": the
  // first slide's replacements must work on a copy and not on the shared source.
  EXPECT_EQ(runTexts(out["ppt/slides/slide2.xml"]), (std::vector<std::string>{"One", "Two", "Big ", "title"}));
  EXPECT_EQ(out.count("ppt/slides/_rels/slide2.xml.rels"), 1u);
  expectEveryReferenceResolves(out);
}

// A selection of a slide the template lacks writes nothing for it: no slide id, relationship or
// content type stands for a part the archive does not hold.
TEST_F(ScriptsFixture, FillLeavesOutAMissingSlideEntirely) {
  writePackage(work / "t.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}))}));
  work.write("data.json", R"({"slides": [{"sourceSlide": 9, "replacements": [{"targetText": "Hello", "newText": "x"}]},
                                         {"sourceSlide": 1, "replacements": [{"targetText": "Hello", "newText": "Hi"}]}]})");
  auto r = run(fillJs, {"--template", "t.pptx", "--data", "data.json", "--output", "out.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The unknown slide is reported on standard error while the run still succeeds, since another
  // selected slide could be written.
  EXPECT_EQ(r.err, "  ERROR: slide9.xml not found\n");
  auto out = readZip(work / "out.pptx");
  std::vector<std::string> slides;
  for (const auto& [name, data] : out)
    if (name.starts_with("ppt/slides/")) slides.push_back(name);
  // Output numbers follow the position in the selection and are not closed up: the second choice
  // stays slide2, with id 256 + 1 and relationship rId100 + 1, although no slide1 exists. Sorting
  // puts _rels first because the underscore comes before the letter s.
  EXPECT_EQ(slides, (std::vector<std::string>{"ppt/slides/_rels/slide2.xml.rels", "ppt/slides/slide2.xml"}));
  EXPECT_EQ(between(out["ppt/presentation.xml"], "<p:sldIdLst>", "</p:sldIdLst>"), "<p:sldId id=\"257\" r:id=\"rId101\"/>");
  EXPECT_EQ(out["[Content_Types].xml"].find("/ppt/slides/slide1.xml"), std::string::npos) << out["[Content_Types].xml"];
  EXPECT_TRUE(out.contains("ppt/slideLayouts/slideLayout1.xml"));
  expectEveryReferenceResolves(out);
  // The reader numbers slides by their order in the deck, so the part called slide2 is read as
  // Slide 1.
  EXPECT_EQ(readerText(work / "out.pptx"), "[Slide 1]\nHi\n\n");
}

// When no selected slide exists there is no deck to write: the run fails and leaves no file.
TEST_F(ScriptsFixture, FillWritesNothingWhenNoSelectedSlideExists) {
  writePackage(work / "t.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}))}));
  struct Case {
    std::string data;
    std::string err;
  };
  const std::string none = "Error: no slide to write: none of the selected template slides exists\n";
  // A sourceSlide that is 0 or not a number takes the same path as one too high: it is put into
  // the part name, which is then not found. An empty selection gives just the closing message.
  for (const auto& c : std::vector<Case>{
           {R"({"slides": [{"sourceSlide": 9}, {"sourceSlide": 0}, {"sourceSlide": "x"}]})",
            "  ERROR: slide9.xml not found\n  ERROR: slide0.xml not found\n  ERROR: slidex.xml not found\n" + none},
           {R"({"slides": []})", none},
       }) {
    work.write("data.json", c.data);
    auto r = run(fillJs, {"--template", "t.pptx", "--data", "data.json", "--output", "out.pptx"});
    EXPECT_EQ(r.exitCode, 1) << c.data;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Output written"), std::string::npos) << r.out;
    // The file name is the same for every case, so a deck written by an earlier case would be
    // noticed here as well.
    EXPECT_FALSE(work.exists("out.pptx")) << c.data;
  }
}

// Characters XML 1.0 cannot hold never reach the slide: the deck parses and keeps the rest.
TEST_F(ScriptsFixture, FillDropsCharactersXmlCannotHold) {
  writePackage(work / "t.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}) + textBox(3, "TextBox 2", {"World"}))}));
  work.write("data.json", R"({"slides": [{"sourceSlide": 1, "replacements": [
      {"targetText": "Hello", "newText": "a\u0001b\u0000c\u001fd\u000be\ufffef\ud800g\tI\u00e7\ud83d\ude00<&"},
      {"targetText": "World", "newText": "\u0007"}]}]})");
  auto r = run(fillJs, {"--template", "t.pptx", "--data", "data.json", "--output", "out.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = readZip(work / "out.pptx");
  expectWellFormed(out);
  EXPECT_EQ(runTexts(out["ppt/slides/slide1.xml"]), (std::vector<std::string>{"abcdefg\tIç😀&lt;&amp;", ""}));
  // Only the heading is compared, which is enough to show that the program's reader opens the
  // deck.
  EXPECT_EQ(readerText(work / "out.pptx").substr(0, 10), "[Slide 1]\n");
}

// A link from one slide to another follows its slide to its new number; a link to a slide left
// out goes, its relationship and the hyperlinks that use it both.
TEST_F(ScriptsFixture, FillRenumbersLinksBetweenSlidesAndDropsLinksToSlidesLeftOut) {
  // Each shape carries its link twice, on the shape as an element closed in itself and on the run
  // as one with a child and a closing tag. Dropping a link has to handle both forms or the XML
  // would no longer parse. One linked shape thus counts as two hyperlinks below.
  auto linked = [](int id, const std::string& text, const std::string& rid) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"TextBox " + std::to_string(id) +
           "\"><a:hlinkClick r:id=\"" + rid + "\" action=\"ppaction://hlinksldjump\"/></p:cNvPr><p:cNvSpPr "
           "txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang=\"en-US\">"
           "<a:hlinkClick r:id=\"" + rid + "\" action=\"ppaction://hlinksldjump\"><a:extLst/></a:hlinkClick></a:rPr>"
           "<a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp>";
  };
  auto link = [](const std::string& rid, const std::string& target) {
    return "<Relationship Id=\"" + rid + "\" Type=\"" + kRelNs + "slide\" Target=\"" + target + "\"/>";
  };
  // Slide 1 links to slide 2; slide 2 to slides 1 and 3 (written as an absolute part name); slide 3
  // to a web page.
  writePackage(work / "t.pptx",
           deck({slide(linked(2, "One", "rId3")), slide(linked(2, "Two", "rId3") + linked(3, "Two b", "rId4")),
                 slide(linked(2, "Three", "rId3"))},
                {{1, link("rId3", "slide2.xml")},
                 {2, link("rId3", "slide1.xml") + link("rId4", "/ppt/slides/slide3.xml")},
                 {3, "<Relationship Id=\"rId3\" Type=\"" + kRelNs +
                         "hyperlink\" Target=\"https://example.com/\" TargetMode=\"External\"/>"}}));
  struct Case {
    std::string name;
    std::vector<int> selection;
    // Per output slide: its slide links ("rId3->slide2.xml") and how many hyperlinks it keeps.
    std::vector<std::pair<std::vector<std::string>, int>> slides;
  };
  // In "swapped", template slide 2 comes first: its link to slide 1 now leads to slide2.xml, and
  // its link to slide 3 goes with two of its four hyperlinks. In "twice", order 3, 2, 2, 1, the
  // copies of slide 2 point at slide4.xml and slide1.xml, and slide 1 points at slide2.xml, the
  // first of the two copies.
  for (const auto& c : std::vector<Case>{
           {"swapped", {2, 1}, {{{"rId3->slide2.xml"}, 2}, {{"rId3->slide1.xml"}, 2}}},
           {"alone", {1}, {{{}, 0}}},
           {"twice", {3, 2, 2, 1},
            {{{}, 2}, {{"rId3->slide4.xml", "rId4->slide1.xml"}, 4}, {{"rId3->slide4.xml", "rId4->slide1.xml"}, 4},
             {{"rId3->slide2.xml"}, 2}}},
       }) {
    std::string sel;
    for (int n : c.selection) sel += std::string(sel.empty() ? "" : ", ") + R"({"sourceSlide": )" + std::to_string(n) + "}";
    work.write("data.json", R"({"slides": [)" + sel + "]}");
    auto r = run(fillJs, {"--template", "t.pptx", "--data", "data.json", "--output", c.name + ".pptx"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = readZip(work / (c.name + ".pptx"));
    // The type has to end in "/slide", so layouts, notes pages and web links are not listed. The
    // web link of template slide 3 shows only in the count of hyperlinks.
    static const std::regex slideLink("<Relationship Id=\"([^\"]*)\" Type=\"[^\"]*/slide\" Target=\"([^\"]*)\"/>");
    for (size_t i = 0; i < c.slides.size(); ++i) {
      std::string n = std::to_string(i + 1);
      const std::string& rels = out["ppt/slides/_rels/slide" + n + ".xml.rels"];
      std::vector<std::string> links;
      for (std::sregex_iterator it(rels.begin(), rels.end(), slideLink), end; it != end; ++it)
        links.push_back((*it)[1].str() + "->" + (*it)[2].str());
      EXPECT_EQ(links, c.slides[i].first) << c.name << " slide " << n << ": " << rels;
      const std::string& xml = out["ppt/slides/slide" + n + ".xml"];
      EXPECT_EQ(util::countSubstr(xml, "<a:hlinkClick "), static_cast<size_t>(c.slides[i].second)) << c.name << ": " << xml;
    }
    expectEveryReferenceResolves(out);
    // Needed beside the check before it: that one finds targets without a part, this one finds a
    // hyperlink left in a slide after its relationship was removed.
    expectEverySlideLinkResolves(out);
    expectWellFormed(out);
  }
  EXPECT_EQ(readerText(work / "swapped.pptx"), "[Slide 1]\nTwo\nTwo b\n\n[Slide 2]\nOne\n\n");
  EXPECT_EQ(readerText(work / "alone.pptx"), "[Slide 1]\nOne\n\n");
}

// A custom show keeps the written slides under their new relationship ids, in its own order, and
// loses the slides left out.
TEST_F(ScriptsFixture, FillKeepsCustomShowsToWrittenSlidesOnly) {
  Entries e = deck({slide(textBox(2, "TextBox 1", {"One"})), slide(textBox(2, "TextBox 1", {"Two"})),
                    slide(textBox(2, "TextBox 1", {"Three"}))});
  // The show goes in by a replacement of length zero just before the closing tag. In this deck
  // rId2, rId3 and rId4 stand for slides 1, 2 and 3, as slide ids start after the master's rId1.
  for (auto& [name, data] : e)
    if (name == "ppt/presentation.xml")
      data.replace(data.find("</p:presentation>"), 0,
                   "<p:custShowLst><p:custShow name=\"Short\" id=\"0\"><p:sldLst><p:sld r:id=\"rId2\"/>"
                   "<p:sld r:id=\"rId3\"/><p:sld r:id=\"rId4\"/></p:sldLst></p:custShow></p:custShowLst>");
  writePackage(work / "t.pptx", e);
  work.write("data.json", R"({"slides": [{"sourceSlide": 3}, {"sourceSlide": 1}, {"sourceSlide": 3}]})");
  auto r = run(fillJs, {"--template", "t.pptx", "--data", "data.json", "--output", "out.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = readZip(work / "out.pptx");
  // The selection 3, 1, 3 gives rId100 to template slide 3, rId101 to slide 1 and rId102 to the
  // repeated slide 3. The show listed 1, 2, 3, so it becomes rId101 and rId100: slide 2 is gone,
  // and the repeated slide is shown once, by its first copy.
  EXPECT_EQ(between(out["ppt/presentation.xml"], "<p:sldLst>", "</p:sldLst>"),
            "<p:sld r:id=\"rId101\"/><p:sld r:id=\"rId100\"/>");
  expectWellFormed(out);
}

// The scripts load the program's own zip package by its path: a package of the same name in the
// project, on NODE_PATH, or a project that makes its .js files ES modules changes nothing.
TEST_F(ScriptsFixture, ScriptsLoadTheProgramsZipPackageWhateverTheProjectHolds) {
  writePackage(work / "tpl/t.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}))}));
  work.write("data.json", R"({"slides": [{"sourceSlide": 1, "replacements": []}]})");
  // A package that leaves a file behind when loaded, so a wrong lookup shows even if the script
  // still succeeds. Dumping the path as JSON gives a quoted JavaScript string with any special
  // character escaped.
  const std::string impostor = "require('fs').writeFileSync(" + util::Json(work / "MARKER").dump() +
                               ", 'ran');\nmodule.exports = {};\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> env;
  };
  // Node.js looks for packages in node_modules folders upward from a script and then on NODE_PATH;
  // the scripts lie inside the project, so both would be reached by a plain lookup. A package.json
  // of type "module" would turn .js files below it into ES modules, where require does not exist.
  for (const auto& c : std::vector<Case>{
           {"project node_modules",
            {{"node_modules/jszip/package.json", R"({"name": "jszip", "main": "index.js"})"},
             {"node_modules/jszip/index.js", impostor}},
            {}},
           {"NODE_PATH",
            {{"elsewhere/jszip/package.json", R"({"name": "jszip", "main": "index.js"})"},
             {"elsewhere/jszip/index.js", impostor}},
            {"NODE_PATH=" + work / "elsewhere"}},
           {"ES module project", {{"package.json", R"({"type": "module"})"}}, {}},
       }) {
    for (const auto& [rel, text] : c.files) work.write(rel, text);
    for (const auto& [script, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {digestJs, {"tpl/t.pptx", "--output", "spec.json"}},
             {catalogJs, {"tpl", "--output", "cat.yaml"}},
             {fillJs, {"--template", "tpl/t.pptx", "--data", "data.json", "--output", "out.pptx"}}}) {
      auto r = run(script, args, c.env);
      EXPECT_EQ(r.exitCode, 0) << c.name << ": " << script << ": " << r.err;
    }
    EXPECT_FALSE(work.exists("MARKER")) << c.name;
    EXPECT_EQ(readZip(work / "out.pptx").count("ppt/slides/slide1.xml"), 1u) << c.name;
    // Removes the top folder or file of every path written, so one case's setup cannot act on the
    // next. With two files in the same folder the second removal finds nothing, which is no error.
    for (const auto& [rel, text] : c.files) fs::remove_all(work / fs::path(rel).begin()->string());
    // Without this, the next case could pass its check on a deck written by the one before.
    fs::remove(work / "out.pptx");
  }
}

// Out of the box, the commands the model is shown for the two skills pass the shell tool's checks
// and run as they are: no Node.js on PATH, no NODE_PATH.
TEST_F(ScriptsFixture, TheCommandsTheModelIsShownRunAsInstalled) {
  work.write(".solvaren/PROJECT.md", "# P\n");
  auto ws = workspace::New(work.path);
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->Load());
  std::string context = (*ws)->GetContext();
  std::vector<std::string> commands;
  // The commands are taken from the context text itself, so the test fails if wording, quoting or
  // paths change there. The filter keeps the lines that name a script inside a skills folder.
  static const std::regex usage("\n  Uso: ([^\n]*)");
  for (std::sregex_iterator it(context.begin(), context.end(), usage), end; it != end; ++it)
    if ((*it)[1].str().find("/.solvaren/skills/") != std::string::npos) commands.push_back((*it)[1]);
  // As bash reads them: the Node.js and the scripts by their whole paths, whatever spaces or
  // quotes those hold.
  const std::string skills = work.path + "/.solvaren/skills/";
  // Compared as words and not as text, since the project's path holds a space: a command with
  // missing quotes would split the path into two words here.
  std::vector<std::vector<std::string>> read;
  for (const auto& command : commands) read.push_back(testing::bashWords(command));
  EXPECT_EQ(read, (std::vector<std::vector<std::string>>{
                      {kNode, skills + "fill/scripts/fill.js", "--template", "source.pptx", "--spec",
                       "template_spec.json", "--data", "content.json", "--output", "output.pptx"},
                      {kNode, skills + "digest/scripts/digest.js", "template.pptx", "--output", "template_spec.json"},
                      {kNode, skills + "digest/scripts/digest.js", "template.pptx", "--full", "--output",
                       "template_full.json"},
                      {kNode, skills + "digest/scripts/catalog.js", "templates", "--output", "templates.yaml"}}))
      << context;

  // Inputs get the names the commands use: template.pptx, source.pptx, content.json and the
  // templates folder. The commands then run unchanged.
  writePackage(work / "template.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}))}));
  writePackage(work / "templates/Pitch Slides/deck.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}))}));
  fs::copy_file(work / "template.pptx", work / "source.pptx");
  work.write("content.json", R"({"slides": [{"sourceSlide": 1, "replacements": [{"targetText": "Hello", "newText": "Oi"}]}]})");
  // An empty folder serves as the whole PATH, so a command that called node by its bare name would
  // not find it.
  work.mkdir("nobin");
  // The order matters little to the commands: the fill command is first and names
  // template_spec.json before the digest command has written it, and still has to succeed.
  for (const auto& command : commands) {
    auto verdict = tools::bash::ValidateBashCommand(command);
    EXPECT_TRUE(verdict.ok) << command << ": " << verdict.reason;
    util::ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", command};
    opts.cwd = work.path;
    opts.env = std::vector<std::string>{"PATH=" + work / "nobin", "HOME=" + home.dir.path};
    opts.mergeStderr = true;
    opts.timeout = std::chrono::minutes(2);
    auto r = util::runProcess(util::Context::background(), opts);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << command << "\n" << r->out;
  }
  EXPECT_TRUE(work.exists("template_spec.json"));
  EXPECT_TRUE(work.exists("template_full.json"));
  // The template lies in the folder "Pitch Slides", and its key drops the word "Slides" and the
  // capitals.
  EXPECT_NE(work.read("templates.yaml").find("\npitch:\n"), std::string::npos) << work.read("templates.yaml");
  EXPECT_EQ(readerText(work / "output.pptx"), "[Slide 1]\nOi\n\n");
}

// A template that already uses "rId100" for another part keeps it; the new slide takes a free id.
TEST_F(ScriptsFixture, FillGivesTheSlideAFreeRelationshipId) {
  // The master's rId1 is renamed in both places that use it, its entry in the presentation part
  // and its relationship, so that the template stays consistent. The slide keeps rId2.
  Entries e = deck({slide(textBox(2, "TextBox 1", {"Hello"}))});
  for (auto& [name, data] : e) {
    std::string from = name == "ppt/presentation.xml"                ? "r:id=\"rId1\""
                       : name == "ppt/_rels/presentation.xml.rels" ? " Id=\"rId1\""
                                                                    : "";
    if (from.empty()) continue;
    auto at = data.find(from);
    ASSERT_NE(at, std::string::npos) << data;
    // Cutting the last two characters, the 1 and the quote, and adding 100 with a quote turns rId1
    // into rId100 under either spelling of the attribute.
    data.replace(at, from.size(), from.substr(0, from.size() - 2) + "100\"");
  }
  writePackage(work / "t.pptx", e);
  work.write("data.json", R"({"slides": [{"sourceSlide": 1, "replacements": []}]})");
  auto r = run(fillJs, {"--template", "t.pptx", "--data", "data.json", "--output", "out.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = readZip(work / "out.pptx");
  const std::string& pres = out["ppt/presentation.xml"];
  EXPECT_NE(pres.find("<p:sldMasterId id=\"2147483648\" r:id=\"rId100\"/>"), std::string::npos) << pres;
  // Numbering starts at 100 unless that id is taken. Reusing it would leave two relationships with
  // the same id, and the master or the slide would resolve to the wrong part.
  EXPECT_EQ(between(pres, "<p:sldIdLst>", "</p:sldIdLst>"), "<p:sldId id=\"256\" r:id=\"rId101\"/>");
  const std::string& rels = out["ppt/_rels/presentation.xml.rels"];
  EXPECT_NE(rels.find("Id=\"rId100\" Type=\"" + kRelNs + "slideMaster\""), std::string::npos) << rels;
  EXPECT_NE(rels.find("<Relationship Id=\"rId101\" Type=\"" + kRelNs + "slide\" Target=\"slides/slide1.xml\"/>"),
            std::string::npos)
      << rels;
}

TEST_F(ScriptsFixture, FillRejectsDataItCannotRead) {
  writePackage(work / "t.pptx", deck({slide(textBox(2, "TextBox 1", {"Hello"}))}));
  work.write("broken.json", "{\"slides\": [");
  work.write("noslides.json", "{\"pages\": []}");
  work.write("notazip.pptx", "plain text");
  work.write("ok.json", R"({"slides": [{"sourceSlide": 1, "replacements": []}]})");
  // Four ways in: JSON that breaks off, JSON without a slides list, a data file that is not there,
  // and a template that is no zip. Each must end in the same form of error and without an output
  // file.
  for (const auto& [tpl, data] : std::vector<std::pair<std::string, std::string>>{
           {"t.pptx", "broken.json"}, {"t.pptx", "noslides.json"}, {"t.pptx", "absent.json"}, {"notazip.pptx", "ok.json"}}) {
    auto r = run(fillJs, {"--template", tpl, "--data", data, "--output", "out.pptx"});
    EXPECT_EQ(r.exitCode, 1) << data;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_FALSE(work.exists("out.pptx")) << data;
  }
}

// Saves <scratch>/deck.pptx with LibreOffice Impress: one slide per page, each with the heading
// "Heading of slide N" and a "Body text" box; links[N] lists the pages slide N's heading links to
// (one run "to K" each); customShow, when given, lists the pages ("page2,page1") of a custom show.
void saveImpressDeck(const ScratchDir& scratch, int count, const std::map<int, std::vector<int>>& links = {},
                     const std::string& customShow = "") {
  // Builds a flat OpenDocument presentation, a single XML file, and has Impress convert it. Pages
  // are named page1, page2 and so on, since links and the custom show refer to pages by name.
  std::string pages;
  for (int i = 1; i <= count; ++i) {
    std::string heading = "Heading of slide " + std::to_string(i);
    if (links.contains(i))
      for (int k : links.at(i))
        heading += " <text:a xlink:type=\"simple\" xlink:href=\"#page" + std::to_string(k) + "\">to " +
                   std::to_string(k) + "</text:a>";
    pages += "<draw:page draw:name=\"page" + std::to_string(i) +
             "\" draw:master-page-name=\"Default\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" "
             "svg:height=\"3cm\"><draw:text-box><text:p>" + heading +
             "</text:p></draw:text-box></draw:frame><draw:frame svg:x=\"2cm\" svg:y=\"8cm\" svg:width=\"20cm\" "
             "svg:height=\"3cm\"><draw:text-box><text:p>Body text</text:p></draw:text-box></draw:frame></draw:page>";
  }
  scratch.write("src/deck.fodp",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
                "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
                "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
                "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" office:version=\"1.3\" "
                "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:master-styles>"
                "<style:master-page style:name=\"Default\"/></office:master-styles><office:body><office:presentation>" +
                    pages +
                    (customShow.empty() ? ""
                                        : "<presentation:settings><presentation:show presentation:name=\"Short\" "
                                          "presentation:pages=\"" + customShow + "\"/></presentation:settings>") +
                    "</office:presentation></office:body></office:document>");
  util::ProcessOptions conv;
  conv.argv = {"soffice", "-env:UserInstallation=" + util::fileUrl(scratch / "profile"), "--headless", "--norestore",
               "--convert-to", "pptx", "--outdir", scratch.path, scratch / "src/deck.fodp"};
  conv.extraEnv = {"HOME=" + scratch.path};
  conv.mergeStderr = true;
  conv.timeout = std::chrono::minutes(5);
  auto c = util::runProcess(util::Context::background(), conv);
  // A failed ASSERT returns from this helper alone; the tests that call it therefore check
  // HasFatalFailure before they use the deck.
  ASSERT_TRUE(c && c->exitCode == 0) << (c ? c->out : c.error().message);
}

TEST_F(ScriptsFixture, FillOnADeckSavedByImpress) {
  if (!haveImpress()) GTEST_SKIP() << "LibreOffice Impress is not installed";
  saveImpressDeck(work, 7);
  ASSERT_FALSE(HasFatalFailure());
  auto source = readZip(work / "deck.pptx");
  // Makes sure that Impress wrote all seven slides, so that the later result of one slide comes
  // from the script leaving six out.
  ASSERT_TRUE(source.contains("ppt/slides/slide7.xml"));

  work.write("data.json", R"({"slides": [{"sourceSlide": 6, "replacements": [
      {"targetText": "Heading of slide 6", "newText": "Filled"}]}]})");
  auto r = run(fillJs, {"--template", "deck.pptx", "--data", "data.json", "--output", "out.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  OK: \"Heading of slide 6\" -> \"Filled\"\n"), std::string::npos) << r.out;

  auto out = readZip(work / "out.pptx");
  std::vector<std::string> slides;
  for (const auto& [name, data] : out)
    if (name.starts_with("ppt/slides/") && !name.starts_with("ppt/slides/_rels/")) slides.push_back(name);
  // Template slide 6 becomes slide1 in the new deck, and the seven original parts are gone. The
  // relationship files are left out of this list by the second condition above.
  EXPECT_EQ(slides, std::vector<std::string>{"ppt/slides/slide1.xml"});
  EXPECT_EQ(runTexts(out["ppt/slides/slide1.xml"]), (std::vector<std::string>{"Filled", "Body text"}));
  EXPECT_EQ(between(out["ppt/presentation.xml"], "<p:sldIdLst>", "</p:sldIdLst>"),
            "<p:sldId id=\"256\" r:id=\"rId100\"/>");
  const std::string& rels = out["ppt/_rels/presentation.xml.rels"];
  EXPECT_NE(rels.find("<Relationship Id=\"rId100\" Type=\"" + kRelNs + "slide\" Target=\"slides/slide1.xml\"/>"),
            std::string::npos)
      << rels;
  // The slide's content type must be declared under its new name; without the override the part
  // would fall back to the default for its extension and not be taken as a slide.
  EXPECT_NE(out["[Content_Types].xml"].find("<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"application/"
                                            "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>"),
            std::string::npos);
  expectEveryReferenceResolves(out);
}

// A deck Impress saved with links between its slides and a custom show, filled with a control
// character in the new text: Impress opens every result with one page per selected slide, and
// no slide or show refers to a part the deck does not hold.
TEST_F(ScriptsFixture, FilledImpressDecksOpenInImpress) {
  if (!haveImpress()) GTEST_SKIP() << "LibreOffice Impress is not installed";
  saveImpressDeck(work, 3, {{1, {2}}, {2, {1, 3}}}, "page2,page1");
  ASSERT_FALSE(HasFatalFailure());
  // A raw string, so the escape for U+0001 reaches the JSON parser. The expected texts have "Now
  // here", with the control character gone and the space after it kept.
  const std::string filled = R"({"targetText": "Body text", "newText": "Now\u0001 here"})";
  struct Case {
    std::string name;
    std::string data;
    int pages;
    std::string text;
    std::string show;  // the custom show's slide list
  };
  // The show lists page 2, then page 1. Swapping makes these rId100 and rId101; with slide 1 alone
  // only that page remains, as rId100. The words "to 2" stay in the heading although the link's
  // slide was left out: the hyperlink goes, its text does not.
  std::vector<Case> cases{
      {"swapped", R"({"slides": [{"sourceSlide": 2, "replacements": [)" + filled + R"(]}, {"sourceSlide": 1}]})", 2,
       "[Slide 1]\nHeading of slide 2 to 1 to 3\nNow here\n\n[Slide 2]\nHeading of slide 1 to 2\nBody text\n\n",
       "<p:sld r:id=\"rId100\"/><p:sld r:id=\"rId101\"/>"},
      {"alone", R"({"slides": [{"sourceSlide": 1, "replacements": [)" + filled + "]}]}", 1,
       "[Slide 1]\nHeading of slide 1 to 2\nNow here\n\n", "<p:sld r:id=\"rId100\"/>"},
  };
  std::vector<std::string> decks;
  for (const auto& c : cases) {
    work.write(c.name + ".json", c.data);
    auto r = run(fillJs, {"--template", "deck.pptx", "--data", c.name + ".json", "--output", c.name + ".pptx"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto out = readZip(work / (c.name + ".pptx"));
    expectWellFormed(out);
    expectEveryReferenceResolves(out);
    expectEverySlideLinkResolves(out);
    EXPECT_EQ(readerText(work / (c.name + ".pptx")), c.text);
    EXPECT_EQ(between(out["ppt/presentation.xml"], "<p:sldLst>", "</p:sldLst>"), c.show) << c.name;
    decks.push_back(work / (c.name + ".pptx"));
  }
  // All decks are converted together after the loop, so Impress starts once for both cases.
  auto pages = impressPages(work, decks);
  for (const auto& c : cases) EXPECT_EQ(pages[c.name], c.pages) << c.name;
}

TEST_F(ScriptsFixture, DigestStoresRepeatedLongTextsOnceAndNamesRoles) {
  const std::string shared = "Make a big impact with your words";  // 33 characters, in two slots
  const std::string box4x1 = "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"3657600\" cy=\"914400\"/></a:xfrm>";
  // One shape per rule for naming roles, in the order of the list expected below. Sizes are in
  // hundredths of a point, so 6000 is 60 points and makes a title, 2800 a subtitle. The last shape
  // is called Freeform and counts as decoration, not as a slot.
  std::string roles = textBox(10, "TextBox 10", {"A"}) + textBox(11, "TextBox 11", {"45%"}) +
                      textBox(12, "TextBox 12", {"12K+"}) + textBox(13, "TextBox 13", {"title 01"}) +
                      textBox(14, "TextBox 14", {"Big words"}, 6000) + textBox(15, "TextBox 15", {"A subtitle"}, 2800) +
                      textBox(16, "TextBox 16", {"SHORT CAPS"}) + textBox(17, "TextBox 17", {"Short words"}) +
                      textBox(18, "TextBox 18", {std::string(30, 'x') + " and more text to pass"}) +
                      textBox(19, "TextBox 19", {"  "}) + textBox(20, "Freeform 3", {"not a slot"});
  writePackage(work / "tpl/Brand Deck.pptx",
           deck({slide(textBox(2, "TextBox 1", {shared}, 2000, box4x1) + roles),
                 slide(textBox(2, "TextBox 1", {"Make a big ", "impact with your words"}, 2000))}));
  auto r = run(digestJs, {"tpl/Brand Deck.pptx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Without --output the name comes from the template: "Brand Deck.pptx" gives
  // brand_deck_spec.json in the working folder, not beside the template in tpl.
  EXPECT_TRUE(r.out.starts_with("Digesting: tpl/Brand Deck.pptx (slim)\nOutput: brand_deck_spec.json\nSize: ")) << r.out;
  EXPECT_NE(r.out.find("\nSlides: 2\nTheme: \n"), std::string::npos) << r.out;

  auto spec = util::parseJson(work.read("brand_deck_spec.json"));
  ASSERT_TRUE(spec) << work.read("brand_deck_spec.json");
  // Only the sentence that occurs twice is stored here. The 52-character text of TextBox 18 is
  // long too but occurs once, so it gets no entry.
  EXPECT_EQ((*spec)["textDict"], (util::Json{{"t0", shared}}));
  EXPECT_EQ((*spec)["template"], "Brand Deck.pptx");
  EXPECT_EQ((*spec)["_meta"], (util::Json{{"version", "1.0.0"}, {"generator", "ppt_template_digest"}}));
  const auto& s1 = (*spec)["slides"][0];
  EXPECT_EQ(s1["n"], 1);
  // The Freeform shape is the one decoration; it must not turn up among the slots.
  EXPECT_EQ(s1["deco"], 1);
  // 4 in x 1 in at 20 pt: 28 characters a line, 3 lines.
  EXPECT_EQ(s1["slots"][0], (util::Json{{"role", "section_desc"}, {"ref", "t0"}, {"max", 84}}));
  // This box has no size in its XML, so no maximum length can be worked out and the "max" key is
  // left out.
  EXPECT_EQ((*spec)["slides"][1]["slots"][0], (util::Json{{"role", "section_desc"}, {"ref", "t0"}}));
  // Starts at 1 because slot 0, the shared sentence, has been checked above. Digits with a percent
  // sign or K+ are a stat, a single letter is a badge, and blanks alone give "empty".
  std::vector<std::string> got;
  for (size_t i = 1; i < s1["slots"].size(); ++i) got.push_back(s1["slots"][i]["role"]);
  EXPECT_EQ(got, (std::vector<std::string>{"badge", "stat", "stat", "section_title", "title", "subtitle",
                                           "section_title", "section_title", "subtitle", "empty"}));
}

TEST_F(ScriptsFixture, DigestReportsAnUnreadableTemplate) {
  work.write("notazip.pptx", "plain text");
  // A file that is no zip and a file that does not exist take the same way out, with no spec
  // written in either case.
  for (const std::string t : {"notazip.pptx", "absent.pptx"}) {
    auto r = run(digestJs, {t, "--output", "spec.json"});
    EXPECT_EQ(r.exitCode, 1) << t;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_FALSE(work.exists("spec.json"));
  }
}

TEST_F(ScriptsFixture, CatalogKeysTemplatesByTheirFolder) {
  // Two slides with two slots and one slot give the range 1-2. The numbered title and the short
  // words are both section_title, which the catalogue lists once beside stat.
  writePackage(work / "templates/Business Plan Slides/deck.pptx",
           deck({slide(textBox(2, "TextBox 1", {"TITLE 01"}) + textBox(3, "TextBox 2", {"75%"})),
                 slide(textBox(2, "TextBox 1", {"Short words"}))}));
  // A name beginning with ~$ is the lock file an office program leaves beside an open document. It
  // is not counted: three files are found and not four.
  writePackage(work / "templates/Pitch/~$deck.pptx", {{"lock", "x"}});
  work.write("templates/Pitch/broken.pptx", "not a zip");
  // A folder named only "Slides" leaves no key of its own: the file's name gives it.
  writePackage(work / "templates/Slides/Quarterly Review.pptx", deck({slide("")}));
  auto r = run(catalogJs, {"templates", "--specs-dir", "specs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Scanning: templates\nFound: 3 .pptx files\n\n")) << r.out;
  // The broken file costs one error but neither the exit code nor the other entries: three found,
  // two catalogued.
  EXPECT_NE(r.out.find("Done: 2 templates, 1 errors\nCatalog: templates.yaml "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nJSON: templates.json\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("  ERROR: broken.pptx: ")) << r.err;
  EXPECT_TRUE(work.exists("specs"));

  std::string yaml = work.read("templates.yaml");
  // The catalogue is checked at its start and its end because the "Generated" line between them
  // changes with each run.
  EXPECT_TRUE(yaml.starts_with("# PPT Template Catalog\n# Generated: ")) << yaml;
  EXPECT_TRUE(yaml.ends_with("# Templates: 2\n\nbusiness_plan:\n  file: \"deck.pptx\"\n  desc: \"Business Plan\"\n"
                             "  slides: 2\n  slots: 1-2\n  roles: [section_title, stat]\n\n"
                             "quarterly_review:\n  file: \"Quarterly Review.pptx\"\n  desc: \"Quarterly Review\"\n"
                             "  slides: 1\n  slots: 0\n  roles: []\n\n"))
      << yaml;
  auto json = util::parseJson(work.read("templates.json"));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["business_plan"]["path"], "templates/Business Plan Slides/deck.pptx");
  EXPECT_EQ((*json)["business_plan"]["slotsRange"], "1-2");
}

// The largest resident size of any child this process has waited for, in KiB.
long childrenMaxRssKb() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  // A high-water mark over all children so far: it can only rise. One large child earlier in the
  // run hides what a later one used, so a caller has to compare with a value taken before.
  return ru.ru_maxrss;
}

// Templates crafted against the scripts: a slide that unpacks to 1 GiB from about a megabyte, and
// a slide of 60,000 shapes none of which is closed. Every script stops with an error naming the
// part and never holds the unpacked slide; the catalogue names the template and goes on.
TEST_F(ScriptsFixture, HostileTemplatesFailWithAClearErrorWithinTheBounds) {
  // Takes a sound deck and swaps in one prepared slide. The other parts are passed on with an
  // empty middle repeated 0 times, so they are written as they are.
  auto withSlide1 = [](const files::test::RepeatedEntry& slide1) {
    std::vector<files::test::RepeatedEntry> out;
    for (auto& [name, data] : deck({slide(textBox(2, "TextBox 1", {"Hello"}))})) {
      if (name == "ppt/slides/slide1.xml") {
        out.push_back(slide1);
      } else {
        out.push_back({name, data, "", "", 0});
      }
    }
    return out;
  };
  // An empty slide cut just before its shape tree closes. The tail supplies the closing tags, so
  // whatever is wrong with the second deck comes from the shapes put between.
  const std::string head = slide("").substr(0, slide("").find("</p:spTree>"));
  const std::string tail = "</p:spTree></p:cSld></p:sld>";
  std::string text = "<p:sp><p:txBody><a:p><a:r><a:t>";
  std::string mib(1 << 20, 'x');
  fs::create_directories(work / "tpl/Bomb");
  fs::create_directories(work / "tpl/Open");
  // The middle part is 1 MiB of one letter, repeated 1024 times inside a single text run, which
  // makes 1 GiB of well-formed XML. Only its size is at fault, so the error must come from the
  // bound and not from the parser.
  files::test::writeRepeatedZip(work / "tpl/Bomb/bomb.pptx",
                         withSlide1({"ppt/slides/slide1.xml", head + text, mib, "</a:t></a:r></a:p></p:txBody></p:sp>" + tail,
                                     1024}));
  // Every repeat opens a shape and never closes it, so the elements nest 60,000 deep. This deck is
  // small enough for the size bound and has to be stopped by the check for well-formed XML.
  files::test::writeRepeatedZip(work / "tpl/Open/open.pptx",
                         withSlide1({"ppt/slides/slide1.xml", head,
                                     "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"TextBox 1\"/></p:nvSpPr><p:txBody><a:p><a:r>"
                                     "<a:t>x</a:t></a:r></a:p></p:txBody>",
                                     tail, 60000}));
  // Confirms that the archive itself is small, below 4 MiB, so that its size on disk gives no hint
  // of what it unpacks to.
  ASSERT_LT(fs::file_size(work / "tpl/Bomb/bomb.pptx"), 4u << 20);
  work.write("data.json", R"({"slides": [{"sourceSlide": 1, "replacements": [{"targetText": "x", "newText": "y"}]}]})");

  const long before = childrenMaxRssKb();
  struct Case {
    std::string deck;
    std::string problem;
  };
  for (const auto& c : std::vector<Case>{
           {"tpl/Bomb/bomb.pptx", "tpl/Bomb/bomb.pptx: ppt/slides/slide1.xml unpacks past 67108864 bytes"},
           {"tpl/Open/open.pptx", "tpl/Open/open.pptx: ppt/slides/slide1.xml is not well-formed XML: "},
       }) {
    SCOPED_TRACE(c.deck);
    // Digest and fill read the deck separately, so both are run; neither may leave an output file
    // after the error.
    auto d = run(digestJs, {c.deck, "--output", "spec.json"});
    EXPECT_EQ(d.exitCode, 1);
    EXPECT_TRUE(d.err.starts_with("Error: " + c.problem)) << d.err;
    EXPECT_FALSE(work.exists("spec.json"));
    auto f = run(fillJs, {"--template", c.deck, "--data", "data.json", "--output", "out.pptx"});
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(f.err.starts_with("Error: " + c.problem)) << f.err;
    EXPECT_FALSE(work.exists("out.pptx"));
  }
  auto cat = run(catalogJs, {"tpl"});
  // The catalogue reads many templates in one run, so a bad one is reported and passed over, and
  // the exit code stays 0 even when none is left.
  EXPECT_EQ(cat.exitCode, 0) << cat.err;
  EXPECT_NE(cat.err.find("  ERROR: bomb.pptx: tpl/Bomb/bomb.pptx: ppt/slides/slide1.xml unpacks past 67108864 bytes\n"),
            std::string::npos)
      << cat.err;
  EXPECT_NE(cat.err.find("  ERROR: open.pptx: "), std::string::npos) << cat.err;
  EXPECT_NE(cat.out.find("Done: 0 templates, 2 errors\n"), std::string::npos) << cat.out;
  // A slide unpacked whole would take a gibibyte; the bound keeps the scripts far below that.
  if (before < (512L << 10)) {
    EXPECT_LT(childrenMaxRssKb(), 512L << 10);
  }
}

// A template whose directory lists a quarter of a million empty files (a few megabytes) is refused
// before the zip package builds an entry for each; a deck with a few thousand parts still reads.
TEST_F(ScriptsFixture, TemplatesListingTooManyFilesAreRefusedBeforeTheyAreUnpacked) {
  Entries crowded = deck({slide(textBox(2, "TextBox 1", {"Hello"}))});
  // Entries without content add almost nothing to unpack, so a bound on unpacked size alone would
  // let this deck through. The count is what has to stop it: 250,000 against a limit of 20,000.
  for (int i = 0; i < 250000; ++i) crowded.emplace_back("ppt/media/e" + std::to_string(i), "");
  writePackage(work / "crowded.pptx", crowded);
  work.write("data.json", R"({"slides": [{"sourceSlide": 1, "replacements": [{"targetText": "Hello", "newText": "y"}]}]})");
  const std::string problem = "Error: crowded.pptx: the archive lists more than 20000 files";
  auto d = run(digestJs, {"crowded.pptx", "--output", "spec.json"});
  EXPECT_EQ(d.exitCode, 1);
  EXPECT_TRUE(d.err.starts_with(problem)) << d.err;
  auto f = run(fillJs, {"--template", "crowded.pptx", "--data", "data.json", "--output", "out.pptx"});
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_TRUE(f.err.starts_with(problem)) << f.err;
  EXPECT_FALSE(work.exists("out.pptx"));

  Entries many = deck({slide(textBox(2, "TextBox 1", {"Hello"}))});
  // Together with the nine parts of the small deck this makes 3,009 entries, well within the
  // limit, so a deck with many pictures must still be digested.
  for (int i = 0; i < 3000; ++i) many.emplace_back("ppt/media/e" + std::to_string(i), "x");
  writePackage(work / "many.pptx", many);
  auto ok = run(digestJs, {"many.pptx", "--output", "spec.json"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

// Parts within the bounds and well-formed read as before, whatever their size: a slide of a few
// megabytes with thousands of shapes is digested and filled.
TEST_F(ScriptsFixture, LargeWellFormedTemplatesStillRead) {
  std::string shapes;
  // Each text is different, "Text 0" to "Text 4999", so the slots can be counted and the last
  // shape can be addressed by its own text.
  for (int i = 0; i < 5000; ++i) shapes += textBox(i + 2, "TextBox " + std::to_string(i + 1), {"Text " + std::to_string(i)});
  writePackage(work / "big.pptx", deck({slide(shapes)}));
  auto d = run(digestJs, {"big.pptx", "--output", "spec.json"});
  ASSERT_EQ(d.exitCode, 0) << d.err;
  auto spec = util::parseJson(work.read("spec.json"));
  ASSERT_TRUE(spec);
  // One slot for each shape shows that the slide was read to its end and not cut off somewhere.
  EXPECT_EQ((*spec)["slides"][0]["slots"].size(), 5000u);
  // Targets the last of the 5,000 shapes, so filling it needs the whole slide to have been
  // searched.
  work.write("data.json", R"({"slides": [{"sourceSlide": 1, "replacements": [{"targetText": "Text 4999", "newText": "Last"}]}]})");
  auto f = run(fillJs, {"--template", "big.pptx", "--data", "data.json", "--output", "out.pptx"});
  ASSERT_EQ(f.exitCode, 0) << f.err;
  EXPECT_NE(readZip(work / "out.pptx")["ppt/slides/slide1.xml"].find("<a:t>Last</a:t>"), std::string::npos);
}

}  // namespace
}  // namespace solvaren::skills
