// Fill: a new PowerPoint deck from a template deck and a content file. The content file names
// which template slides to copy, in which order, and which shape texts to replace on each; the
// new deck holds exactly those slides and everything else of the template (masters, layouts,
// themes, media, properties) as it was. Slide XML is worked on as text: a shape is the text from
// "<p:sp>" to the nearest "</p:sp>", a run is "<a:t>" text "</a:t>" (no "<" inside, no attributes
// on the tag), a shape's text is its runs' texts joined and trimmed, compared as written in the
// XML (character references are not decoded).
// The template is read through files::ZipReader, so whatever it claims it inflates within that
// reader's bounds. The new deck is built in memory and put in place with util::atomicWrite
// (temporary sibling, then rename, mode 0644): a failure at any step leaves no output file and
// never a partial one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace solvaren::pptx {

struct Replacement {
  std::string targetText;  // the complete text of the shape to replace
  std::string newText;     // "" makes the entry do nothing
  int64_t occurrence = 0;  // which of the matching shapes, from 0 in document order
};

struct FillSlide {
  int64_t sourceSlide = 0;  // N of the template part ppt/slides/slideN.xml
  std::vector<Replacement> replacements;
};

// The content file: {"slides": [{"sourceSlide", "replacements": [{"targetText", "newText",
// "occurrence"}]}], "cleanup_texts": [...]}; other keys are ignored, null reads as absent.
struct FillContent {
  std::vector<FillSlide> slides;
  std::vector<std::string> cleanupTexts;  // shapes with one of these texts are blanked
};

struct FillResult {
  int SlidesGenerated = 0;
  std::vector<std::string> Warnings;  // missing template slides, unmatched replacements
};

// The content file's JSON decoded; an error names the key of the wrong type.
util::Result<FillContent> parseFillContent(std::string_view json);

// Builds outputPath from the template and the content file. Errors: "read content: …",
// "parse content: …", "no slides in content.json", "open template: …", "copy <entry>: …",
// "close zip: …", "write output: …". A missing template slide ("slide<N>.xml not found") or a
// replacement that finds no shape ("MISS: …") is a warning, and the deck is written without it.
util::Result<FillResult> Fill(const std::string& templatePath, const std::string& contentPath,
                              const std::string& outputPath);

// ---- the steps of Fill ----

// The shape whose text equals target (both trimmed) for the occurrence-th time (from 0) gets
// escapeXML(newText) as its first run's text and every later run emptied; the rest of its
// mark-up stays. The XML unchanged and false when there is no such shape (never for a negative
// occurrence).
std::pair<std::string, bool> replaceTextInShape(std::string_view xml, std::string_view target,
                                                std::string_view newText, int64_t occurrence);
// Every <p:sldIdLst> block replaced by count slide ids 256+k with r:id rId(100+k).
std::string rebuildPresentationXML(std::string_view xml, int count);
// The slide relationships dropped and rId100.. for slides/slide1.xml.. put before
// </Relationships>.
std::string rebuildPresentationRels(std::string_view xml, int count);
// The slide overrides dropped and /ppt/slides/slide1.xml.. put before </Types>.
std::string rebuildContentTypes(std::string_view xml, int count);
// & < > " ' as character references.
std::string escapeXML(std::string_view text);

}  // namespace solvaren::pptx
