#include "files/office_text.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "files/common.h"
#include "files/xml_tokens.h"
#include "files/zip.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

using Token = XmlTokenizer::Token;

// The first limit bytes of text; whether it was longer.
std::pair<std::string, bool> cutAt(std::string text, size_t limit) {
  if (text.size() <= limit) return {std::move(text), false};
  text.resize(limit);
  return {std::move(text), true};
}

}  // namespace

std::string parseWordXML(std::string_view xml) {
  XmlTokenizer tok(xml);
  std::string out;
  bool seenParagraph = false;
  bool capturing = false;
  for (;;) {
    switch (tok.next()) {
      case Token::Done:
        return std::string(util::trimSpace(out));
      case Token::Error:
        return out;
      case Token::Start: {
        std::string_view n = tok.name();
        if (n == "p") {
          if (seenParagraph && !out.empty()) out += '\n';
          seenParagraph = true;
        } else if (n == "t") {
          capturing = true;
        } else if (n == "br") {
          out += '\n';
        } else if (n == "tab") {
          out += '\t';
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

std::string extractSlideText(std::string_view xml) {
  XmlTokenizer tok(xml);
  std::string out;
  bool seenParagraph = false;
  bool capturing = false;
  for (;;) {
    switch (tok.next()) {
      case Token::Done:
      case Token::Error:
        return std::string(util::trimSpace(out));
      case Token::Start:
        if (tok.name() == "t") {
          capturing = true;
        } else if (tok.name() == "p") {
          if (seenParagraph && !out.empty()) out += '\n';
          seenParagraph = true;
        }
        break;
      case Token::End:
        if (tok.name() == "t") capturing = false;
        break;
      case Token::Text:
        if (capturing) out += tok.text();
        break;
    }
  }
}

util::Result<std::string> extractDocxText(const std::string& path) {
  auto zip = ZipReader::open(path);
  if (!zip) return util::fail(zip.error());
  auto xml = zip->readFirst("word/document.xml");
  if (!xml) return util::fail(xml.error());
  return parseWordXML(*xml);
}

util::Result<std::vector<std::string>> extractPptxSlides(const std::string& path) {
  auto zip = ZipReader::open(path);
  if (!zip) return util::fail(zip.error());
  std::vector<std::pair<std::string, std::string>> slides;  // entry name, text
  auto isSlide = [](const std::string& n) { return n.starts_with("ppt/slides/slide") && n.ends_with(".xml"); };
  size_t kept = 0;  // the slides' texts together stay within kMaxTextBytes
  auto s = zip->read(isSlide, [&](const std::string& name, util::Result<std::string> data) {
    if (!data) {
      slides.emplace_back(name, "(error reading slide)");
      return;
    }
    std::string text = extractSlideText(*data);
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
  std::stable_sort(slides.begin(), slides.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(slides.size());
  for (auto& sl : slides) out.push_back(std::move(sl.second));
  return out;
}

bool DocxHandler::CanHandle(const std::string& path) const { return extMatch(path, {".docx"}); }

util::Result<PreviewResult> DocxHandler::Preview(const std::string& path) const {
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  auto text = extractDocxText(path);
  if (!text) return unparsable(std::move(r), "DOCX", text.error(), "(Could not extract text from this document)");
  r.Language = "text";
  std::tie(r.Content, r.Truncated) = cutAt(std::move(*text), kPreviewLimit);
  return r;
}

util::Result<ExtractResult> DocxHandler::ExtractText(const std::string& path) const {
  auto text = extractDocxText(path);
  if (!text) return util::fail(util::wrap("extracting docx text", text.error()));
  ExtractResult r;
  r.Text = std::move(*text);
  return r;
}

bool PptxHandler::CanHandle(const std::string& path) const { return extMatch(path, {".pptx"}); }

util::Result<PreviewResult> PptxHandler::Preview(const std::string& path) const {
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  auto slides = extractPptxSlides(path);
  if (!slides) return unparsable(std::move(r), "PPTX", slides.error(), "(Could not extract text from this presentation)");
  r.Language = "text";
  std::string text;
  for (size_t i = 0; i < slides->size() && text.size() <= kPreviewLimit; ++i) {
    text += fmt::format("── Slide {} ──\n", i + 1);
    text += (*slides)[i];
    text += "\n\n";
  }
  r.Slides = static_cast<int>(slides->size());
  std::tie(r.Content, r.Truncated) = cutAt(std::move(text), kPreviewLimit);
  return r;
}

util::Result<ExtractResult> PptxHandler::ExtractText(const std::string& path) const {
  auto slides = extractPptxSlides(path);
  if (!slides) return util::fail(util::wrap("extracting pptx text", slides.error()));
  ExtractResult r;
  for (size_t i = 0; i < slides->size(); ++i) {
    r.Text += fmt::format("[Slide {}]\n", i + 1);
    r.Text += (*slides)[i];
    r.Text += "\n\n";
  }
  r.Metadata = std::map<std::string, std::string>{{"slides", std::to_string(slides->size())}};
  return r;
}

}  // namespace solvaren::files
