// The visible text of an HTML page, as WebFetch returns it: script and style sections and
// comments removed (through RE2 expressions compiled once per process and kept in a cache
// guarded by its own lock), tags dropped, lines trimmed and empty lines left out. Character
// references such as &amp; are not decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace solvaren::tools::web {

// The page's text from the element a selector names on: "#id" (an id="…" attribute), ".class"
// (a class="…" attribute, the value matched whole) or a tag name, found ignoring case; at most
// 50,000 bytes from the match. Without a match, the whole page's text.
std::string extractBySelector(std::string_view page, std::string_view selector);
std::string extractTextFromHTML(std::string_view page);
// Every section from start to the nearest following end removed (case-insensitive); a start
// without an end stays.
std::string removeSection(std::string_view text, std::string_view start, std::string_view end);
// The cached expression for a section kind; null when it cannot be compiled.
std::shared_ptr<const RE2> compileSectionRegex(std::string_view start, std::string_view end);
// Drops every tag and every "<" and ">", then trims white space at both ends.
std::string stripTags(std::string_view text);

}  // namespace solvaren::tools::web
