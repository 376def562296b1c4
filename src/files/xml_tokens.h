// A pull tokenizer for the XML parts of office packages. It yields the start and end of each
// element (by local name: the prefix before the first ":" is dropped), and character data with
// the five predefined entities and character references resolved (CDATA sections come as
// character data; comments and processing instructions are skipped). Anything else ends the
// reading with an error at that point: a document type declaration, any other entity reference,
// an end tag that does not close the open element, an element left open at the end, nesting
// deeper than kMaxXmlDepth, or malformed mark-up. Nothing is ever expanded or fetched, and memory
// stays within the buffer given plus the open elements' names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::files {

inline constexpr size_t kMaxXmlDepth = 4096;

class XmlTokenizer {
 public:
  enum class Token { Start, End, Text, Done, Error };

  // doc must outlive the tokenizer.
  explicit XmlTokenizer(std::string_view doc) : doc_(doc) {}

  // The next token; after Done or Error every further call answers the same.
  Token next();

  // Start and End: the element's local name.
  std::string_view name() const { return name_; }
  // Start: the value of the last attribute with this local name, entities resolved.
  std::optional<std::string> attr(std::string_view localName) const;
  // Text: the character data.
  const std::string& text() const { return text_; }
  // Error: what was wrong and at which byte.
  const std::string& error() const { return error_; }

 private:
  Token fail(std::string what);
  Token fail_keep();  // error_ already set
  Token startTag();
  Token endTag();
  bool readName(std::string_view& out);
  void skipSpace();
  // Resolves entities and line ends of raw into out; false (with error_ set) on a bad entity.
  bool decode(std::string_view raw, std::string& out);

  std::string_view doc_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;  // qualified names of the open elements
  size_t attrStart_ = 0, attrEnd_ = 0;  // the current start tag's attributes
  std::string scratch_;
  std::string_view name_;
  std::string text_;
  std::string error_;
  bool pendingEnd_ = false;  // a self-closing element's end comes next
  bool finished_ = false;
  Token last_ = Token::Done;
};

// One relationship of a package's ".rels" part.
struct PackageRelationship {
  std::string id;
  std::string type;
  std::string target;
  bool external = false;  // TargetMode="External": a link out of the package, not a part
};

// The relationships of a ".rels" part in document order, those without an id or a target left
// out; reading stops at the first damage.
std::vector<PackageRelationship> parseRelationships(std::string_view xml);
// The relationships part of a part: "ppt/slides/slide1.xml" → "ppt/slides/_rels/slide1.xml.rels".
std::string relationshipsPartOf(std::string_view part);
// The part a relationship of sourcePart names: a target beginning with "/" from the package's
// root, any other from sourcePart's folder, "." and ".." steps resolved. "" when the target
// climbs above the root or names no part.
std::string resolvePartName(std::string_view sourcePart, std::string_view target);

}  // namespace solvaren::files
