/*
 * Turns HTML into plain text by scanning its bytes, without building a document tree.
 * extractBySelector narrows the page to a span and hands it to extractTextFromHTML, which gets the
 * whole page instead when the selector matches nothing usable. That function removes script, style
 * and comment sections, then tags, then blank lines. Compiled section patterns are shared between
 * calls under a mutex.
 */
#include "tools/web/html_text.h"

#include <map>
#include <mutex>

#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::web {

namespace {

constexpr size_t kSelectedSpan = 50000;

// Section expressions by "<start>\0<end>": filled on first use of each kind, never emptied.
std::mutex sectionRegexMu;
std::map<std::string, std::shared_ptr<const RE2>, std::less<>> sectionRegexCache;

std::string_view asView(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace

std::shared_ptr<const RE2> compileSectionRegex(std::string_view start, std::string_view end) {
  std::string key;
  key.reserve(start.size() + end.size() + 1);
  // The zero byte keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share one
  // key.
  key.append(start).push_back('\0');
  key.append(end);
  std::lock_guard lock(sectionRegexMu);
  if (auto it = sectionRegexCache.find(key); it != sectionRegexCache.end()) return it->second;
  // Pages are bytes of any encoding and the delimiters are ASCII: read byte by byte, so a
  // section spans whatever lies between its delimiters.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // The s flag lets the dot cross line breaks, and the lazy ".*?" stops at the nearest end, so
  // text between two scripts survives.
  std::string pattern = "(?is)" + RE2::QuoteMeta(re2::StringPiece(start.data(), start.size())) + ".*?" +
                        RE2::QuoteMeta(re2::StringPiece(end.data(), end.size()));
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  sectionRegexCache.emplace(std::move(key), re);
  return re;
}

std::string removeSection(std::string_view text, std::string_view start, std::string_view end) {
  auto re = compileSectionRegex(start, end);
  std::string out(text);
  if (re) RE2::GlobalReplace(&out, *re, "");
  return out;
}

// Drops the marks but keeps what stands between them: "a<b>c</b>" gives "ac". An unclosed '<'
// swallows the rest.
std::string stripTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inTag = false;
  for (char c : text) {
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      out += c;
    }
  }
  return std::string(util::trimSpace(out));
}

std::string extractTextFromHTML(std::string_view page) {
  // Sections go before the tags, because stripTags would leave their contents behind as text.
  std::string text = removeSection(page, "<script", "</script>");
  text = removeSection(text, "<style", "</style>");
  text = removeSection(text, "<!--", "-->");
  text = stripTags(text);
  std::string out;
  size_t from = 0;
  // from may equal the size after a final line break; substr then gives an empty line and the loop
  // ends.
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    std::string_view line = std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    line = util::trimSpace(line);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

std::string extractBySelector(std::string_view page, std::string_view selector) {
  std::string search;
  // substr(1) on an empty view would throw.
  std::string_view rest = selector.empty() ? selector : selector.substr(1);
  if (selector.starts_with('#')) {
    search = "id=\"" + std::string(rest) + "\"";
  } else if (selector.starts_with('.')) {
    search = "class=\"" + std::string(rest) + "\"";
  } else {
    search = "<" + std::string(selector);
  }
  RE2::Options options;
  options.set_literal(true);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  RE2 re(search, options);
  re2::StringPiece found;
  if (!re.ok() || !re.Match(re2::StringPiece(page.data(), page.size()), 0, page.size(), RE2::UNANCHORED, &found, 1))
    return extractTextFromHTML(page);
  size_t m = static_cast<size_t>(asView(found).data() - page.data());
  // At 0 nothing precedes the match, and m - 1 below would wrap.
  if (m == 0) return extractTextFromHTML(page);
  size_t open = page.rfind('<', m - 1);
  if (open == std::string_view::npos) return extractTextFromHTML(page);
  // The span is counted from the match, not from the tag's '<': with m 100 and the '<' at 90, a
  // long page yields up to 50010 bytes.
  size_t end = std::min(page.size(), m + kSelectedSpan);
  return extractTextFromHTML(util::cutBytes(page.substr(open), end - open));
}

}  // namespace solvaren::tools::web
