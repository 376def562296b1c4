/*
 * Extracts plain text from Word and PowerPoint packages, which are zip archives of XML parts. The
 * Word path reads one part and runs it through parseWordXML; the PowerPoint path first learns the
 * slide order and the chart texts, then reads the slides and sorts them. Both handlers build a
 * preview and a prompt text from the same extraction. An unread flag, set by the parsers on
 * meeting pictures or similar content, lets the handlers explain an empty result. It is only ever
 * set, so callers must start it at false.
 */
#include "files/office_text.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "files/common.h"
#include "files/xml_tokens.h"
#include "files/zip.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

// Why a read of the package's parts may stop early: the parts read before a damaged entry are
// used, and what could not be read is absent from the text, which the handler says is not read.
constexpr char kPartsNotRead[] =
    "the parts read are used; what could not be read is missing from the text, which says so";

using Token = XmlTokenizer::Token;

constexpr std::string_view kChartUnreadable = "(error reading chart)";
constexpr std::string_view kDocxNoText =
    "No text found in this document: it holds only pictures or other content that is not read";
constexpr std::string_view kPptxNoText =
    "No text found in this presentation: its slides hold only pictures, diagrams or other content that is not read";

// The notice for a document that gave no text although it holds content of a kind not read.
std::string noTextNotice(std::string_view text, bool unread, std::string_view notice) {
  // Both conditions are needed: an empty document with nothing unread gets no notice, and one with
  // some text gets none for its pictures.
  return unread && util::trimSpace(text).empty() ? std::string(notice) : std::string();
}

// A slide holding an error placeholder is not blank, so one unreadable slide is enough to hold
// back the "No text found" notice.
bool allBlank(const std::vector<std::string>& slides) {
  return std::all_of(slides.begin(), slides.end(), [](const auto& s) { return util::trimSpace(s).empty(); });
}

// The first limit bytes of text; whether it was longer.
std::pair<std::string, bool> cutAt(std::string text, size_t limit) {
  if (text.size() <= limit) return {std::move(text), false};
  text.resize(limit);
  return {std::move(text), true};
}

}  // namespace

// Walks the token stream once and keeps only the characters inside "t" elements, so whitespace
// used to indent the XML never reaches the text. Two paragraphs holding "A" and "B" give "A\nB".
// unread may be null when the caller does not care about skipped content.
std::string parseWordXML(std::string_view xml, bool* unread) {
  XmlTokenizer tok(xml);
  std::string out;
  bool seenParagraph = false;
  bool capturing = false;
  for (;;) {
    switch (tok.next()) {
      case Token::Done:
        return std::string(util::trimSpace(out));
      case Token::Error:
        // Broken XML is no failure here: the text gathered up to that point is returned.
        return out;
      case Token::Start: {
        std::string_view n = tok.name();
        if (n == "p") {
          // The break goes before a paragraph rather than after it, and only once there is output,
          // so leading empty paragraphs add no blank lines.
          if (seenParagraph && !out.empty()) out += '\n';
          seenParagraph = true;
        } else if (n == "t") {
          capturing = true;
        } else if (n == "br") {
          out += '\n';
        } else if (n == "tab") {
          out += '\t';
        } else if (unread && (n == "drawing" || n == "pict" || n == "object")) {
          *unread = true;
        }
        break;
      }
      case Token::End:
        if (tok.name() == "t") capturing = false;
        break;
      case Token::Text:
        if (capturing) out += tok.text();
        break;
    }
  }
}

// Works like parseWordXML, and also puts a chart's text at the place where the slide names the
// chart. The keys of charts are the relationship ids of this one slide; its values are views, so
// the strings behind them must outlive the call.
std::string extractSlideText(std::string_view xml, const std::map<std::string, std::string_view>& charts,
                             bool* unread) {
  XmlTokenizer tok(xml);
  std::string out;
  std::set<const char*> shown;  // each chart's text once, however often the slide names it
  bool seenParagraph = false;
  bool capturing = false;
  for (;;) {
    switch (tok.next()) {
      case Token::Done:
      case Token::Error:
        return std::string(util::trimSpace(out));
      case Token::Start: {
        std::string_view n = tok.name();
        if (n == "t") {
          capturing = true;
        } else if (n == "p") {
          if (seenParagraph && !out.empty()) out += '\n';
          seenParagraph = true;
        } else if (n == "br") {
          out += '\n';
        } else if (n == "chart" && !charts.empty()) {
          auto it = charts.find(tok.attr("id").value_or(""));
          // The address of the text identifies the chart: two ids leading to one part share one
          // string and print once, while two separate charts with equal texts both show.
          if (it != charts.end() && !it->second.empty() && shown.insert(it->second.data()).second) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            out += it->second;
            // Makes the next paragraph start on a new line even if the chart came before the first
            // one.
            seenParagraph = true;
          }
        } else if (unread && (n == "pic" || n == "graphicFrame" || n == "oleObj" || n == "contentPart")) {
          *unread = true;
        }
        break;
      }
      case Token::End:
        if (tok.name() == "t") capturing = false;
        break;
      case Token::Text:
        if (capturing) out += tok.text();
        break;
    }
  }
}

// Collects titles, series names and category labels, one per line, and leaves out the numbers.
// Each distinct text appears once, because every series usually repeats the same categories:
// "Sales" with Q1 and Q2, then "Cost" with Q1 and Q2, gives Sales, Q1, Q2, Cost.
std::string extractChartText(std::string_view xml) {
  XmlTokenizer tok(xml);
  std::vector<std::string> pieces;
  std::unordered_set<std::string> seen;
  std::string piece;
  auto flush = [&] {
    // p is a view into piece, so it must be copied into seen and pieces before piece is cleared.
    std::string_view p = util::trimSpace(piece);
    if (!p.empty() && seen.emplace(p).second) pieces.emplace_back(p);
    piece.clear();
  };
  // Open elements that hold text: string caches (and chartEx's string dimensions), the literal
  // text of a series or title ("tx").
  int strings = 0, dims = 0, tx = 0;
  bool capturing = false;
  for (bool going = true; going;) {
    switch (tok.next()) {
      case Token::Done:
      case Token::Error:
        going = false;
        break;
      case Token::Start: {
        std::string_view n = tok.name();
        if (n == "strCache" || n == "multiLvlStrCache" || n == "strLit") {
          ++strings;
        } else if (n == "strDim") {
          ++dims;
        } else if (n == "tx") {
          ++tx;
        } else if (n == "p") {
          flush();
        } else if (n == "t") {
          capturing = true;
        } else if ((n == "v" && (strings > 0 || tx > 0)) || (n == "pt" && dims > 0)) {
          // A "v" counts only inside a string cache or "tx", since the same element also carries
          // the plotted numbers elsewhere; a "pt" counts only inside "strDim". Flushing first
          // keeps earlier text from running into this value.
          flush();
          capturing = true;
        }
        break;
      }
      case Token::End: {
        std::string_view n = tok.name();
        if (n == "strCache" || n == "multiLvlStrCache" || n == "strLit") {
          --strings;
        } else if (n == "strDim") {
          --dims;
        } else if (n == "tx") {
          --tx;
        } else if (n == "p") {
          // A piece ends with its paragraph and not with each "t", so a title split into the runs
          // "Net " and "sales" stays one line, "Net sales".
          flush();
        } else if (n == "t") {
          capturing = false;
        } else if (capturing && (n == "v" || n == "pt")) {
          capturing = false;
          flush();
        }
        break;
      }
      case Token::Text:
        if (capturing) piece += tok.text();
        break;
    }
  }
  // Saves a piece still open when the XML broke off.
  flush();
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// Only the main document part is read, so text kept in other parts, such as headers and footers,
// does not appear. An archive that does not open, or a failure to read that part, is the error
// value.
util::Result<std::string> extractDocxText(const std::string& path, bool* unread) {
  auto zip = ZipReader::open(path);
  if (!zip) return util::fail(zip.error());
  auto xml = zip->readFirst("word/document.xml");
  if (!xml) return util::fail(xml.error());
  return parseWordXML(*xml, unread);
}

namespace {

constexpr std::string_view kPresentationPart = "ppt/presentation.xml";

// The place of each slide in the presentation's own list (its sldIdLst, each entry naming a slide
// through the presentation's relationships): the order the deck shows them in, whatever their
// part names say.
std::map<std::string, size_t> presentationOrder(ZipReader& zip) {
  const std::string relsPart = relationshipsPartOf(kPresentationPart);
  std::string presentation, rels;
  // One pass fetches both parts. A part that cannot be read leaves its string empty, and slides
  // without a place in the list fall back to the ordering by number and name in extractPptxSlides.
  util::ignoreResult(zip.read([&](const std::string& n) { return n == kPresentationPart || n == relsPart; },
                              [&](const std::string& n, util::Result<std::string> data) {
                                if (data) (n == kPresentationPart ? presentation : rels) = std::move(*data);
                              }),
                     kPartsNotRead);
  std::map<std::string, std::string> slideOf;  // relationship id -> slide part
  // The leading slash and the match at the end keep out related types such as "/slideMaster".
  // emplace keeps the first target if an id occurs twice.
  for (const auto& r : parseRelationships(rels))
    if (!r.external && r.type.ends_with("/slide")) slideOf.emplace(r.id, resolvePartName(kPresentationPart, r.target));
  std::map<std::string, size_t> order;
  XmlTokenizer tok(presentation);
  for (;;) {
    Token t = tok.next();
    if (t == Token::Done || t == Token::Error) break;
    if (t != Token::Start || tok.name() != "sldId") continue;
    // The relationship id is r:id, the last attribute named "id" (the first is the slide's number).
    auto id = tok.attr("id");
    if (!id) continue;
    // The size before insertion is the next free place: 0, 1, 2 and so on. A slide listed twice
    // keeps its first place, and an id that leads to no slide uses none up, so the places have no
    // gaps.
    if (auto it = slideOf.find(*id); it != slideOf.end()) order.emplace(it->second, order.size());
  }
  return order;
}

}  // namespace

// Returns one text per slide in the order shown. Relationships must be read before charts, and
// charts before slides, because each pass needs the names or texts found by the one before. Only a
// failure to open the archive is an error; a slide that cannot be read keeps its entry with a
// placeholder, so the numbering of the others holds.
util::Result<std::vector<std::string>> extractPptxSlides(const std::string& path, bool* unread) {
  auto zip = ZipReader::open(path);
  if (!zip) return util::fail(zip.error());
  // The relationship parts do not match, as their path goes through "ppt/slides/_rels/".
  auto isSlide = [](const std::string& n) { return n.starts_with("ppt/slides/slide") && n.ends_with(".xml"); };
  const std::map<std::string, size_t> listed = presentationOrder(*zip);

  // The charts each slide shows, through the slide's relationships (the first part of each name).
  std::map<std::string, std::map<std::string, std::string>> chartsOf;  // slide → id → chart part
  std::set<std::string> relsParts, chartParts;
  for (const auto& n : zip->names()) {
    if (isSlide(n)) relsParts.insert(relationshipsPartOf(n));
  }
  util::ignoreResult(zip->read([&](const std::string& n) { return relsParts.contains(n); },
                               [&](const std::string& n, util::Result<std::string> data) {
                                 // A name already taken is no longer wanted, so a second entry of
                                 // that name does not replace the first.
                                 relsParts.erase(n);
                                 if (!data) return;
                                 // Turns the relationship part's name back into its slide's:
                                 // "ppt/slides/_rels/slide1.xml.rels" loses ".rels", then the six
                                 // characters "_rels/", and becomes "ppt/slides/slide1.xml", the
                                 // key the slide pass looks up.
                                 std::string slide = n.substr(0, n.size() - 5);  // without ".rels"
                                 slide.erase(slide.rfind("_rels/"), 6);
                                 for (const auto& r : parseRelationships(*data)) {
                                   if (r.external || !(r.type.ends_with("/chart") || r.type.ends_with("/chartEx"))) continue;
                                   std::string part = resolvePartName(slide, r.target);
                                   if (part.empty()) continue;
                                   chartsOf[slide][r.id] = part;
                                   chartParts.insert(part);
                                 }
                               }),
                     kPartsNotRead);
  std::map<std::string, std::string> chartText;  // part → text
  if (!chartParts.empty()) {
    util::ignoreResult(zip->read([&](const std::string& n) { return chartParts.contains(n) && !chartText.contains(n); },
                                 [&](const std::string& n, util::Result<std::string> data) {
                                   // A failed chart is stored as a placeholder, so the slide shows
                                   // that something was there.
                                   chartText[n] = data ? extractChartText(*data) : std::string(kChartUnreadable);
                                 }),
                       kPartsNotRead);
  }

  std::vector<std::pair<std::string, std::string>> slides;  // entry name, text
  size_t kept = 0;  // the slides' texts together stay within kMaxTextBytes
  auto s = zip->read(isSlide, [&](const std::string& name, util::Result<std::string> data) {
    if (!data) {
      slides.emplace_back(name, "(error reading slide)");
      return;
    }
    std::map<std::string, std::string_view> charts;  // relationship id → the chart's text
    if (auto it = chartsOf.find(name); it != chartsOf.end()) {
      for (const auto& [id, part] : it->second) {
        auto t = chartText.find(part);
        // A chart part that the slide names but the pass never delivered also gets the
        // placeholder. The views stay valid because chartText no longer changes from here on.
        charts[id] = t == chartText.end() ? kChartUnreadable : std::string_view(t->second);
      }
    }
    std::string text = extractSlideText(*data, charts, unread);
    // kept never exceeds the limit, so the subtraction cannot wrap. With 4 bytes left, a text of
    // 10 is cut to 4; later slides then get empty texts but still count as slides.
    if (kept + text.size() > kMaxTextBytes) text = text.substr(0, kMaxTextBytes - kept);
    kept += text.size();
    slides.emplace_back(name, std::move(text));
  });
  if (!s) {
    // The archive stopped being readable part-way: the slides its directory lists but that
    // were not reached cannot be read.
    size_t reached = slides.size();
    size_t seen = 0;
    for (const auto& n : zip->names()) {
      if (!isSlide(n)) continue;
      if (++seen > reached) slides.emplace_back(n, "(error reading slide)");
    }
  }
  // In the presentation's list first; then slideN.xml by N as a number (by name bytes slide10
  // would come before slide2); then the others by name.
  auto number = [](const std::string& name) -> std::optional<unsigned long long> {
    std::string_view n(name);
    // Every name here has passed isSlide, so the prefix and the suffix are there to remove.
    n.remove_prefix(std::string_view("ppt/slides/slide").size());
    n.remove_suffix(std::string_view(".xml").size());
    // Eighteen digits always fit in unsigned long long, so stoull cannot throw; longer numbers are
    // sorted by name instead.
    if (n.empty() || n.size() > 18 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoull(std::string(n));
  };
  auto place = [&](const std::string& name) -> std::optional<size_t> {
    auto it = listed.find(name);
    return it == listed.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  // With slide3 and slide1 listed in that order, and slide10, slide2 and slideA unlisted, the
  // result is slide3, slide1, slide2, slide10, slideA. Equal numbers, as in slide02 and slide2,
  // are settled by name, and entries of the same name keep their archive order.
  std::stable_sort(slides.begin(), slides.end(), [&](const auto& a, const auto& b) {
    auto pa = place(a.first), pb = place(b.first);
    if (pa && pb && *pa != *pb) return *pa < *pb;
    if (pa.has_value() != pb.has_value()) return pa.has_value();
    auto na = number(a.first), nb = number(b.first);
    if (na && nb && *na != *nb) return *na < *nb;
    if (na.has_value() != nb.has_value()) return na.has_value();
    return a.first < b.first;
  });
  // The entry names are dropped; from here on a slide's number is its position plus one, whatever
  // its part was called.
  std::vector<std::string> out;
  out.reserve(slides.size());
  for (auto& sl : slides) out.push_back(std::move(sl.second));
  return out;
}

bool DocxHandler::CanHandle(const std::string& path) const { return extMatch(path, {".docx"}); }

// A file that cannot be opened is an error value, while a document that cannot be parsed still
// gives a preview, with the error and a placeholder inside.
util::Result<PreviewResult> DocxHandler::Preview(const std::string& path) const {
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  bool unread = false;
  auto text = extractDocxText(path, &unread);
  if (!text) return unparsable(std::move(r), "DOCX", text.error(), "(Could not extract text from this document)");
  r.Language = "text";
  // Must come before the next step, which moves the text away.
  r.Error = noTextNotice(*text, unread, kDocxNoText);
  std::tie(r.Content, r.Truncated) = cutAt(std::move(*text), kPreviewLimit);
  return r;
}

util::Result<ExtractResult> DocxHandler::ExtractText(const std::string& path) const {
  bool unread = false;
  auto text = extractDocxText(path, &unread);
  // Unlike Preview, extraction has no placeholder to show, so a refused document is an error
  // value.
  if (!text) return util::fail(util::wrap("extracting docx text", text.error()));
  ExtractResult r;
  r.Error = noTextNotice(*text, unread, kDocxNoText);
  r.Text = std::move(*text);
  return r;
}

bool PptxHandler::CanHandle(const std::string& path) const { return extMatch(path, {".pptx"}); }

util::Result<PreviewResult> PptxHandler::Preview(const std::string& path) const {
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  bool unread = false;
  auto slides = extractPptxSlides(path, &unread);
  if (!slides) return unparsable(std::move(r), "PPTX", slides.error(), "(Could not extract text from this presentation)");
  r.Language = "text";
  if (unread && allBlank(*slides)) r.Error = std::string(kPptxNoText);
  std::string text;
  // The loop stops only once the text is longer than the limit. If it is exactly at the limit and
  // slides remain, one more is added, so that cutAt sees the excess and reports the cut.
  for (size_t i = 0; i < slides->size() && text.size() <= kPreviewLimit; ++i) {
    text += fmt::format("── Slide {} ──\n", i + 1);
    text += (*slides)[i];
    text += "\n\n";
  }
  // Counts every slide of the deck, including those the loop above did not reach.
  r.Slides = static_cast<int>(slides->size());
  std::tie(r.Content, r.Truncated) = cutAt(std::move(text), kPreviewLimit);
  return r;
}

// Joins all slides without a preview limit; their texts together were already bounded in
// extractPptxSlides, and ExtractTextBounded cuts further where needed.
util::Result<ExtractResult> PptxHandler::ExtractText(const std::string& path) const {
  bool unread = false;
  auto slides = extractPptxSlides(path, &unread);
  if (!slides) return util::fail(util::wrap("extracting pptx text", slides.error()));
  ExtractResult r;
  if (unread && allBlank(*slides)) r.Error = std::string(kPptxNoText);
  for (size_t i = 0; i < slides->size(); ++i) {
    r.Text += fmt::format("[Slide {}]\n", i + 1);
    r.Text += (*slides)[i];
    r.Text += "\n\n";
  }
  // Set even for a deck without slides, as "0".
  r.Metadata = std::map<std::string, std::string>{{"slides", std::to_string(slides->size())}};
  return r;
}

}  // namespace solvaren::files
