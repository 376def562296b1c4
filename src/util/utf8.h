// UTF-8 helpers: counting, decoding, cutting on character boundaries and repairing.
// Nothing here throws; invalid bytes count as one character each (as U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace solvaren::util {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at s[i]; sets len to its byte length (1 for an invalid byte, which
// decodes as U+FFFD).
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, char32_t r);

bool validUtf8(std::string_view s);
size_t runeCount(std::string_view s);

// Every invalid byte becomes U+FFFD (as a JSON encoder does).
std::string sanitizeUtf8(std::string_view s);
// Each run of invalid bytes becomes `replacement` once.
std::string toValidUtf8(std::string_view s, std::string_view replacement);

// The longest prefix of at most n bytes that does not split a character.
std::string_view cutBytes(std::string_view s, size_t n);
// The longest suffix of at most n bytes that does not split a character.
std::string_view cutBytesTail(std::string_view s, size_t n);
// Byte offset just after the first n characters (s.size() when shorter).
size_t runeOffset(std::string_view s, size_t n);
std::string_view firstRunes(std::string_view s, size_t n);
std::string_view lastRunes(std::string_view s, size_t n);

}  // namespace solvaren::util
