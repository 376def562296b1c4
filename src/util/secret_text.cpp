#include "util/secret_text.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/crypto.h"

namespace solvaren::util {

namespace {

// A text's letters and digits in lower case: what is left of a printing once its layout
// (blanks, line breaks, punctuation between groups, letter case) is set aside.
bool skeletonChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c < 0x80 && std::isalnum(c);
}

std::string skeletonText(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (skeletonChar(c)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// The characters of the Base64 of a secret that its bytes alone decide when `lead` bytes (0, 1 or
// 2, the secret's place in what was encoded, modulo 3) come before it and others after it.
std::string base64Core(std::string_view secret, size_t lead) {
  const std::string encoded = base64Encode(std::string(lead, '\0') + std::string(secret) + std::string(3, '\0'));
  const size_t firstBit = 8 * lead, endBit = 8 * (lead + secret.size());
  const size_t first = (firstBit + 5) / 6, end = endBit / 6;  // characters [first, end)
  return end > first ? encoded.substr(first, end - first) : std::string();
}

std::string eachByte(std::string_view secret, const char* format) {
  std::string out;
  for (const char c : secret) out += fmt::format(fmt::runtime(format), static_cast<unsigned char>(c));
  return out;
}

// The forms of a secret as programs print bytes, each as its skeleton: the secret itself (when it
// is text), hexadecimal (also a byte at a time as URL, JSON, C and list escapes), Base64 wherever
// the secret stood in what was encoded, decimal bytes; the text, hexadecimal and Base64 also
// reversed.
std::vector<std::string> printedForms(std::string_view secret) {
  std::vector<std::string> forms;
  const bool text = std::all_of(secret.begin(), secret.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (text) {
    forms.push_back(skeletonText(secret));
    forms.push_back(reversed(forms.back()));
  }
  const std::string hex = hexEncode(secret);
  forms.push_back(hex);
  forms.push_back(reversed(hex));
  for (const char* format : {"x{:02x}", "0x{:02x}", "u{:04x}"}) forms.push_back(eachByte(secret, format));
  forms.push_back(eachByte(secret, "{}"));
  for (size_t lead = 0; lead < 3; ++lead) {
    forms.push_back(skeletonText(base64Core(secret, lead)));
    forms.push_back(reversed(forms.back()));
  }
  return forms;
}

// Pieces of a skeleton this long (or the whole, when shorter) are marked wherever they stand: a
// secret printed in two halves, or broken by a dump's offsets and columns, leaves no piece of it.
constexpr size_t kPieceLength = 16;

// Rolling hash of a piece of skeleton (polynomial, modulo 2^64).
constexpr uint64_t kBase = 1'000'003;

uint64_t hashOf(std::string_view piece) {
  uint64_t h = 0;
  for (const char c : piece) h = h * kBase + static_cast<unsigned char>(c);
  return h;
}

struct Pieces {
  std::unordered_set<uint64_t> hashes;
  std::unordered_set<std::string> texts;
};

struct Book {
  std::shared_mutex mu;  // guards forms and pieces
  // The exact forms of every secret, the longest first, so a form that holds another is
  // replaced whole.
  std::vector<std::string> forms;
  // The pieces of every printed form's skeleton, by their length.
  std::map<size_t, Pieces> pieces;
};

Book& book() {
  static Book b;
  return b;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Replaces every occurrence of form in text; whether there was one.
bool replaceAll(std::string& text, std::string_view form) {
  const void* at = ::memmem(text.data(), text.size(), form.data(), form.size());
  if (at == nullptr) return false;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != nullptr) {
    const size_t pos = static_cast<const char*>(at) - text.data();
    out.append(text, from, pos - from);
    out.append(kSecretMark);
    from = pos + form.size();
    at = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return true;
}

// Where a piece of a secret's printed form stands in a text: its first and last byte.
struct Stretch {
  size_t first, last;
};

// The stretches of text that hold a piece of a printed form, in one pass over the text that keeps
// only the last characters of its skeleton (a tool's output may be tens of megabytes).
std::vector<Stretch> findPieces(std::string_view text, const std::map<size_t, Pieces>& pieces) {
  struct Window {
    size_t length = 0;
    const Pieces* pieces = nullptr;
    uint64_t top = 1;  // kBase^(length-1)
    uint64_t hash = 0;
    size_t seen = 0;
    std::string chars;          // the last `length` characters, a ring
    std::vector<size_t> where;  // and where each stood
  };
  std::vector<Window> windows;
  for (const auto& [length, p] : pieces) {
    Window& w = windows.emplace_back();
    w.length = length;
    w.pieces = &p;
    for (size_t i = 1; i < length; ++i) w.top *= kBase;
    w.chars.assign(length, '\0');
    w.where.assign(length, 0);
  }
  std::vector<Stretch> found;
  std::string piece;
  for (size_t at = 0; at < text.size(); ++at) {
    if (!skeletonChar(text[at])) continue;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    for (Window& w : windows) {
      const size_t slot = w.seen % w.length;
      if (w.seen >= w.length) w.hash -= static_cast<unsigned char>(w.chars[slot]) * w.top;
      w.hash = w.hash * kBase + static_cast<unsigned char>(c);
      w.chars[slot] = c;
      w.where[slot] = at;
      ++w.seen;
      if (w.seen < w.length || !w.pieces->hashes.contains(w.hash)) continue;
      const size_t oldest = w.seen % w.length;
      piece.assign(w.chars, oldest, std::string::npos);
      piece.append(w.chars, 0, oldest);
      if (w.pieces->texts.contains(piece)) found.push_back({w.where[oldest], at});
    }
  }
  return found;
}

// Replaces each stretch of text that holds pieces (those that overlap taken together) by the
// mark; whether there was one.
bool replacePieces(std::string& text, const std::map<size_t, Pieces>& pieces) {
  std::vector<Stretch> found = findPieces(text, pieces);
  if (found.empty()) return false;
  std::sort(found.begin(), found.end(), [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < found.size();) {
    Stretch s = found[i];
    for (++i; i < found.size() && found[i].first <= s.last; ++i) s.last = std::max(s.last, found[i].last);
    out.append(text, from, s.first - from);
    out.append(kSecretMark);
    from = s.last + 1;
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

void registerSecretText(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  const std::string hex = hexEncode(secret);
  std::vector<std::string> forms{std::string(secret), hex, upper(hex), base64Encode(secret)};
  auto& b = book();
  std::unique_lock lk(b.mu);
  for (auto& f : forms)
    if (std::find(b.forms.begin(), b.forms.end(), f) == b.forms.end()) b.forms.push_back(std::move(f));
  std::stable_sort(b.forms.begin(), b.forms.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  for (const std::string& form : printedForms(secret)) {
    if (form.size() < kMinSecretLength) continue;
    const size_t length = std::min(kPieceLength, form.size());
    Pieces& p = b.pieces[length];
    for (size_t at = 0; at + length <= form.size(); ++at) {
      const std::string piece = form.substr(at, length);
      p.hashes.insert(hashOf(piece));
      p.texts.insert(piece);
    }
  }
}

bool redactSecrets(std::string& text) {
  auto& b = book();
  std::shared_lock lk(b.mu);
  bool any = false;
  for (const auto& f : b.forms) any = replaceAll(text, f) || any;
  if (!b.pieces.empty()) any = replacePieces(text, b.pieces) || any;
  return any;
}

}  // namespace solvaren::util
