// Text helpers with the semantics the system's rules are written in (white space, case folding,
// fields), so every package trims and splits the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace solvaren::util {

bool isSpace(char32_t r);  // Unicode white space, as in trimming and field splitting
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
std::string_view trim(std::string_view s, std::string_view cutset);
std::string_view trimPrefix(std::string_view s, std::string_view prefix);
std::string_view trimSuffix(std::string_view s, std::string_view suffix);

// Lower/upper case over all of Unicode's simple case mappings.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string asciiLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool containsFold(std::string_view haystack, std::string_view needle);

std::vector<std::string> split(std::string_view s, std::string_view sep);  // keeps empty parts
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);
std::vector<std::string> fields(std::string_view s);  // split on runs of white space
std::vector<std::string> lines(std::string_view s);   // split on "\n", a final "\n" adds no line
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
size_t countSubstr(std::string_view s, std::string_view sub);  // non-overlapping
std::string repeat(std::string_view s, size_t n);

}  // namespace solvaren::util
