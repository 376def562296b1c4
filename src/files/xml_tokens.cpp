/*
 * Splits an XML text into start, end and text tokens, one per call of next(), without building a
 * tree, and uses this to read a package's relationships and work out its part names. The read
 * position, the stack of open elements and the last token carry over between calls, and the
 * document is viewed rather than copied, so it must outlive the tokenizer. Each tag is checked in
 * full as it is read, and attr() relies on that check when it searches the tag again. The first
 * error ends the reading, and later calls repeat it, so a caller keeps the tokens it got before.
 */
#include "files/xml_tokens.h"

#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace solvaren::files {

namespace {

bool isNameStart(unsigned char c) {
  // Every byte from 0x80 up counts as part of a name, so names in UTF-8 beyond ASCII pass without
  // being decoded. The parameter is unsigned because a plain char may be negative there.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameByte(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "w:t" → "t"; a name with its colon first or last keeps it whole.
std::string_view localName(std::string_view q) {
  size_t i = q.find(':');
  // For "w:" i is 1 and i + 2 = 3 exceeds the size 2, so the name stays whole. Only the first
  // colon splits: "a:b:c" gives "b:c".
  if (i == std::string_view::npos || i < 1 || i + 2 > q.size()) return q;
  return q.substr(i + 1);
}

// Excludes most control characters, the surrogates 0xD800 to 0xDFFF, and 0xFFFE and 0xFFFF. It is
// asked only about numeric character references; bytes written literally are passed on as they
// stand.
bool xmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The longest entity name looked at before a missing ";" counts as an error.
constexpr size_t kMaxEntityName = 16;

}  // namespace

// The message gives pos_ as it is now, so callers fail before moving past the offending place.
// Setting finished_ makes the error final: next() then returns it again without reading on.
XmlTokenizer::Token XmlTokenizer::fail(std::string what) {
  error_ = fmt::format("XML syntax error at byte {}: {}", pos_, what);
  finished_ = true;
  last_ = Token::Error;
  return last_;
}

void XmlTokenizer::skipSpace() {
  while (pos_ < doc_.size() && isSpaceByte(doc_[pos_])) ++pos_;
}

// When no name starts here, returns false and leaves both pos_ and out untouched; otherwise pos_
// ends on the first byte after the name.
bool XmlTokenizer::readName(std::string_view& out) {
  size_t start = pos_;
  if (pos_ >= doc_.size() || !isNameStart(static_cast<unsigned char>(doc_[pos_]))) return false;
  while (pos_ < doc_.size() && isNameByte(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
  out = doc_.substr(start, pos_ - start);
  return true;
}

// Replaces references and normalises line ends in one pass. raw must be a stretch of doc_, since
// the error offsets come from the distance between their data pointers. On failure error_ is
// already set and out holds only the part before the bad reference.
bool XmlTokenizer::decode(std::string_view raw, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    while (j < raw.size() && raw[j] != '&' && raw[j] != '\r') ++j;
    out.append(raw.data() + i, j - i);
    if (j == raw.size()) break;
    if (raw[j] == '\r') {
      // "\r\n" and a lone "\r" both end a line as "\n".
      out += '\n';
      i = j + 1;
      // Skipping the "\n" of a pair keeps "a\r\nb" from becoming two line ends. A "\r" written as
      // "&#13;" does not come through here and survives as it is.
      if (i < raw.size() && raw[i] == '\n') ++i;
      continue;
    }
    size_t semi = raw.find(';', j + 1);
    if (semi == std::string_view::npos || semi - j - 1 > kMaxEntityName) {
      error_ = fmt::format("XML syntax error at byte {}: invalid character entity (no semicolon)",
                           static_cast<size_t>(raw.data() - doc_.data()) + j);
      return false;
    }
    std::string_view ent = raw.substr(j + 1, semi - j - 1);
    if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "amp") {
      out += '&';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent.size() >= 2 && ent[0] == '#') {
      bool hex = ent[1] == 'x';
      // For "&#x41;" ent is "#x41", so digits is "41" and cp becomes 4 * 16 + 1 = 65, the letter
      // A. "&#x;" leaves no digits and is refused.
      std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9') {
          d = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + d;
        // Checked after each digit so that cp cannot wrap: the largest value carried on, 0x10FFFF,
        // times 16 plus 15 still fits 32 bits.
        if (cp > 0x10FFFF) {
          ok = false;
          break;
        }
      }
      if (!ok || !xmlChar(cp)) {
        error_ = fmt::format("XML syntax error at byte {}: invalid character entity &{};",
                             static_cast<size_t>(raw.data() - doc_.data()) + j, ent);
        return false;
      }
      util::appendRune(out, static_cast<char32_t>(cp));
    } else {
      error_ = fmt::format("XML syntax error at byte {}: invalid character entity &{};",
                           static_cast<size_t>(raw.data() - doc_.data()) + j, ent);
      return false;
    }
    // Going on behind the semicolon means a replacement is not decoded again: "&amp;lt;" gives the
    // text "&lt;", not "<".
    i = semi + 1;
  }
  return true;
}

// Reads the whole tag and records where its attributes lie, between attrStart_ and attrEnd_, for
// attr() to search later. The element goes on open_ even when it closes itself, so that its End
// can be taken from there.
XmlTokenizer::Token XmlTokenizer::startTag() {
  ++pos_;  // '<'
  std::string_view qname;
  if (!readName(qname)) return fail("expected element name after <");
  attrStart_ = pos_;
  bool selfClosing = false;
  for (;;) {
    skipSpace();
    if (pos_ >= doc_.size()) return fail("unexpected EOF");
    char c = doc_[pos_];
    if (c == '>') {
      attrEnd_ = pos_;
      ++pos_;
      break;
    }
    if (c == '/') {
      attrEnd_ = pos_;
      if (pos_ + 1 >= doc_.size() || doc_[pos_ + 1] != '>') return fail("expected /> in element");
      pos_ += 2;
      selfClosing = true;
      break;
    }
    std::string_view aname;
    if (!readName(aname)) return fail("expected attribute name in element");
    skipSpace();
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return fail("attribute name without = in element");
    ++pos_;
    skipSpace();
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) return fail("unquoted or missing attribute value in element");
    char quote = doc_[pos_];
    size_t close = doc_.find(quote, pos_ + 1);
    if (close == std::string_view::npos) return fail("unexpected EOF");
    std::string_view raw = doc_.substr(pos_ + 1, close - pos_ - 1);
    if (raw.find('<') != std::string_view::npos) return fail("unescaped < inside quoted string");
    // The decoded value is thrown away; this only proves that attr() can decode it later. decode
    // has set error_ itself, with the offset of the bad reference, hence fail_keep.
    if (!decode(raw, scratch_)) return fail_keep();
    pos_ = close + 1;
  }
  // Tested before the push, so open_ holds at most kMaxXmlDepth names, self-closing elements
  // included.
  if (open_.size() >= kMaxXmlDepth) return fail("elements nested too deeply");
  open_.push_back(qname);
  name_ = localName(qname);
  // For "<a/>" the next call of next() delivers the End, so callers see the same two tokens as for
  // "<a></a>".
  pendingEnd_ = selfClosing;
  return last_ = Token::Start;
}

// Ends the reading as fail does, but leaves the message decode wrote into error_.
XmlTokenizer::Token XmlTokenizer::fail_keep() {
  finished_ = true;
  return last_ = Token::Error;
}

XmlTokenizer::Token XmlTokenizer::endTag() {
  pos_ += 2;  // "</"
  std::string_view qname;
  if (!readName(qname)) return fail("expected element name after </");
  skipSpace();
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return fail(fmt::format("invalid characters between </{} and >", qname));
  ++pos_;
  if (open_.empty()) return fail(fmt::format("unexpected end element </{}>", qname));
  // Compares the names with their prefixes: "<a:x>" closed by "</b:x>" is an error although both
  // have the local name "x".
  if (open_.back() != qname) return fail(fmt::format("element <{}> closed by </{}>", open_.back(), qname));
  open_.pop_back();
  name_ = localName(qname);
  return last_ = Token::End;
}

// Answers only while the last token is a Start. Prefixes are ignored and the last match wins: with
// id="1" r:id="rId3", asking for "id" gives "rId3".
std::optional<std::string> XmlTokenizer::attr(std::string_view local) const {
  if (last_ != Token::Start) return std::nullopt;
  // The attributes were checked when the tag was read; here they are only found again, so that
  // no element's attributes are ever kept.
  std::optional<std::string> found;
  size_t p = attrStart_;
  auto space = [&] {
    while (p < attrEnd_ && isSpaceByte(doc_[p])) ++p;
  };
  while (true) {
    space();
    if (p >= attrEnd_) break;
    size_t ns = p;
    while (p < attrEnd_ && isNameByte(static_cast<unsigned char>(doc_[p]))) ++p;
    std::string_view aname = doc_.substr(ns, p - ns);
    space();
    // Steps over '=' and the quote without testing for them, which holds only because startTag
    // accepted nothing but name, '=' and quoted value up to attrEnd_.
    ++p;  // '='
    space();
    char quote = doc_[p];
    size_t close = doc_.find(quote, p + 1);
    std::string_view raw = doc_.substr(p + 1, close - p - 1);
    p = close + 1;
    if (localName(aname) == local) {
      std::string value;
      auto* self = const_cast<XmlTokenizer*>(this);
      // decode may write error_, so the message is put back afterwards and a lookup leaves the
      // tokenizer's state as it was.
      std::string keep = self->error_;
      self->decode(raw, value);
      self->error_ = std::move(keep);
      found = std::move(value);
    }
  }
  return found;
}

// Comments and processing instructions are passed over, but they split the text around them:
// "a<!-- x -->b" gives two Text tokens, so callers must append. White space between elements
// arrives as Text too.
XmlTokenizer::Token XmlTokenizer::next() {
  if (finished_) return last_;
  // Comes before any reading, as the End of a self-closing element has no bytes of its own in the
  // document.
  if (pendingEnd_) {
    pendingEnd_ = false;
    name_ = localName(open_.back());
    open_.pop_back();
    return last_ = Token::End;
  }
  for (;;) {
    if (pos_ >= doc_.size()) {
      // Done is given only when every element has been closed; a document cut off inside one ends
      // in Error.
      if (!open_.empty()) return fail("unexpected EOF");
      finished_ = true;
      return last_ = Token::Done;
    }
    if (doc_[pos_] != '<') {
      const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
      size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - doc_.data()) : doc_.size();
      std::string_view raw = doc_.substr(pos_, end - pos_);
      if (!decode(raw, text_)) return fail_keep();
      pos_ = end;
      return last_ = Token::Text;
    }
    if (pos_ + 1 >= doc_.size()) return fail("unexpected EOF");
    char c = doc_[pos_ + 1];
    if (c == '/') return endTag();
    if (c == '?') {
      size_t close = doc_.find("?>", pos_ + 2);
      if (close == std::string_view::npos) return fail("unexpected EOF");
      pos_ = close + 2;
      continue;
    }
    if (c == '!') {
      std::string_view rest = doc_.substr(pos_);
      if (rest.starts_with("<!--")) {
        // The search starts behind the four bytes of "<!--", so that the dashes of "<!-->" cannot
        // also serve as the closing ones.
        size_t close = doc_.find("-->", pos_ + 4);
        if (close == std::string_view::npos) return fail("unexpected EOF");
        pos_ = close + 3;
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        size_t close = doc_.find("]]>", pos_ + 9);
        if (close == std::string_view::npos) return fail("unexpected EOF");
        std::string_view raw = doc_.substr(pos_ + 9, close - pos_ - 9);
        text_.clear();
        // Only line ends are changed here; references are not decoded in a CDATA section, so
        // "&amp;" stays five characters.
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\r') {
            text_ += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
          } else {
            text_ += raw[i];
          }
        }
        pos_ = close + 3;
        return last_ = Token::Text;
      }
      // With no declarations a document cannot define entities of its own, which is why decode
      // needs to know only the five predefined names and numeric references.
      return fail("document type and other declarations are not allowed");
    }
    return startTag();
  }
}

// Keeps document order and repeated ids. On a syntax error the relationships read before it are
// returned, with no sign of the error. Targets stay as written; resolvePartName turns them into
// part names.
std::vector<PackageRelationship> parseRelationships(std::string_view xml) {
  using Token = XmlTokenizer::Token;
  std::vector<PackageRelationship> out;
  XmlTokenizer tok(xml);
  for (Token t; (t = tok.next()) != Token::Done && t != Token::Error;) {
    if (t != Token::Start || tok.name() != "Relationship") continue;
    PackageRelationship r{tok.attr("Id").value_or(""), tok.attr("Type").value_or(""), tok.attr("Target").value_or(""),
                          tok.attr("TargetMode").value_or("") == "External"};
    if (!r.id.empty() && !r.target.empty()) out.push_back(std::move(r));
  }
  return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; a part without a folder, "a.xml", gives
// "_rels/a.xml.rels".
std::string relationshipsPartOf(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, base);
}

// From "xl/workbook.xml", both "worksheets/sheet1.xml" and "/xl/./worksheets/sheet1.xml" give
// "xl/worksheets/sheet1.xml". An empty result means that the target names no part: it climbs above
// the root, leaves no steps or ends in "/".
std::string resolvePartName(std::string_view sourcePart, std::string_view target) {
  std::vector<std::string_view> steps;
  auto walk = [&](std::string_view path) {
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view step = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      // Empty steps come from a leading or doubled slash and are dropped, so the result never
      // begins with "/".
      if (step.empty() || step == ".") continue;
      if (step == "..") {
        if (steps.empty()) return false;
        steps.pop_back();
        continue;
      }
      steps.push_back(step);
    }
    return true;
  };
  // A relative target starts in the source part's folder, whose steps must be on the stack before
  // the target's own ".." can remove them.
  if (!target.starts_with('/')) {
    size_t slash = sourcePart.rfind('/');
    if (slash != std::string_view::npos && !walk(sourcePart.substr(0, slash))) return "";
  }
  if (!walk(target) || steps.empty() || target.ends_with('/')) return "";
  std::string out;
  for (auto s : steps) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

}  // namespace solvaren::files
