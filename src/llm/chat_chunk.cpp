#include "llm/chat_chunk.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace solvaren::llm {

namespace {

// `want` is a lower-case literal. Gateways write the names in lower case, so one comparison of
// the whole name settles nearly every key; only a key that differs is compared again without
// regard to case.
template <size_t N>
bool keyIs(std::string_view key, const char (&want)[N]) {
  constexpr size_t n = N - 1;
  if (key.size() != n) return false;
  if (std::memcmp(key.data(), want, n) == 0) return true;
  for (size_t i = 0; i < n; ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != want[i]) return false;
  }
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a string may hold as they are: everything but the quote, the backslash, control
// characters and the bytes of characters beyond ASCII (which are checked).
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool plain(const char* p) { return kPlainStringByte[static_cast<unsigned char>(*p)]; }

// The first byte at or after p that is not plain (or end), eight bytes at a time while they last
// (read as a little-endian word: the first byte is the lowest).
static_assert(std::endian::native == std::endian::little, "skipPlain reads words as little-endian");
const char* skipPlain(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    // A quote, a backslash, a byte below 0x20, or one with its high bit set.
    const uint64_t special =
        hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs);
    // The lowest flag marks the first such byte (a borrow only ever flags bytes above it).
    if (special) return p + std::countr_zero(special) / 8;
    p += 8;
  }
  while (p < end && plain(p)) ++p;
  return p;
}

// A validating cursor over one JSON text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void ws() {
    // Compact JSON has none: one comparison settles the usual case.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() {
    ws();
    return p_ == end_;
  }
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  // Consumes a null when one comes next.
  bool null() {
    if (peek() != 'n') return false;
    return literal("null");
  }

  // A string into out (replacing it); out may be null to skip. Invalid UTF-8 and lone
  // surrogates become U+FFFD, as a JSON decoder does.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++p_;
    if (out) out->clear();
    const char* run = p_;
    bool ascii = true;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush(out, run, p_, ascii);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      flush(out, run, p_, ascii);
      ascii = true;
      ++p_;
      if (p_ >= end_) return false;
      char e = *p_++;
      char lit = 0;
      switch (e) {
        case '"': lit = '"'; break;
        case '\\': lit = '\\'; break;
        case '/': lit = '/'; break;
        case 'b': lit = '\b'; break;
        case 'f': lit = '\f'; break;
        case 'n': lit = '\n'; break;
        case 'r': lit = '\r'; break;
        case 't': lit = '\t'; break;
        case 'u': {
          char32_t r;
          if (!hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate needs its low half right after it.
            const char* save = p_;
            char32_t lo;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, hex4(lo)) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              r = util::kReplacementChar;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = util::kReplacementChar;
          }
          if (out) util::appendRune(*out, r);
          break;
        }
        default:
          return false;
      }
      if (lit && out) out->push_back(lit);
      run = p_;
    }
  }

  // A member name: a view into the payload when it holds no escapes (the usual case), else
  // decoded into buf.
  bool keyText(std::string_view& key, std::string& buf) {
    if (peek() != '"') return false;
    const char* q = p_ + 1;
    q = skipPlain(q, end_);
    if (q < end_ && *q == '"') {
      key = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
      p_ = q + 1;
      return true;
    }
    if (!string(&buf)) return false;
    key = buf;
    return true;
  }

  bool integer(int64_t& v) {
    if (peek() == 'n') return literal("null");  // null leaves the value as it is
    const char* q = p_;
    bool neg = false;
    if (q < end_ && *q == '-') {
      neg = true;
      ++q;
    }
    if (q >= end_ || *q < '0' || *q > '9') return false;
    if (*q == '0' && q + 1 < end_ && q[1] >= '0' && q[1] <= '9') return false;
    uint64_t u = 0;
    while (q < end_ && *q >= '0' && *q <= '9') {
      if (u > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
      u = u * 10 + static_cast<uint64_t>(*q - '0');
      ++q;
    }
    // A fraction or exponent does not fit an integer member.
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
    p_ = q;
    return true;
  }

  // Members of an object; fn(key) decodes the value or returns false.
  template <class F>
  bool object(F&& fn) {
    if (peek() != '{') return false;
    ++p_;
    if (peek() == '}') {
      ++p_;
      return true;
    }
    std::string keyBuf;
    for (;;) {
      std::string_view key;
      if (!keyText(key, keyBuf)) return false;
      if (peek() != ':') return false;
      ++p_;
      if (!fn(key)) return false;
      char c = peek();
      if (c == '\0') return false;
      ++p_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  template <class F>
  bool array(F&& fn) {
    if (peek() != '[') return false;
    ++p_;
    if (peek() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!fn()) return false;
      char c = peek();
      if (c == '\0') return false;
      ++p_;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool skip(int depth = 0) {
    if (depth > 512) return false;
    switch (peek()) {
      case '"': return string(nullptr);
      case '{': return object([&](std::string_view) { return skip(depth + 1); });
      case '[': return array([&] { return skip(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A string member: null leaves it alone.
  bool stringMember(std::string& dst) {
    if (null()) return true;
    return string(&dst);
  }

 private:
  void flush(std::string* out, const char* from, const char* to, bool ascii) {
    if (!out || from == to) return;
    std::string_view seg(from, static_cast<size_t>(to - from));
    if (ascii || util::validUtf8(seg)) out->append(seg);
    else out->append(util::sanitizeUtf8(seg));
  }
  bool hex4(char32_t& r) {
    if (end_ - p_ < 4) return false;
    r = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexVal(p_[i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }
  bool number() {
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_) return false;
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    } else {
      return false;
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (q >= end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    p_ = q;
    return true;
  }

  const char* p_;
  const char* end_;
};

// Element `used` of a list, emptied for a new value; existing elements keep their storage so a
// stream of chunks allocates little.
void reset(ChatToolPiece& t) {
  t.Index = 0;
  t.ID.clear();
  t.Type.clear();
  t.Name.clear();
  t.Arguments.clear();
}
void reset(ChatChoice& c) {
  c.Index = 0;
  c.Content.clear();
  c.ReasoningContent.clear();
  c.Refusal.clear();
  c.ToolCalls.clear();
  c.FinishReason.clear();
}
template <class T>
T& reuse(std::vector<T>& v, size_t& used) {
  if (used < v.size()) {
    reset(v[used]);
  } else {
    v.emplace_back();
  }
  return v[used++];
}

bool toolPiece(Scanner& s, ChatToolPiece& t) {
  if (s.null()) return true;
  return s.object([&](std::string_view k) {
    if (keyIs(k, "index")) return s.integer(t.Index);
    if (keyIs(k, "id")) return s.stringMember(t.ID);
    if (keyIs(k, "type")) return s.stringMember(t.Type);
    if (keyIs(k, "function")) {
      if (s.null()) return true;
      return s.object([&](std::string_view f) {
        if (keyIs(f, "name")) return s.stringMember(t.Name);
        if (keyIs(f, "arguments")) return s.stringMember(t.Arguments);
        return s.skip();
      });
    }
    return s.skip();
  });
}

bool choice(Scanner& s, ChatChoice& c) {
  if (s.null()) return true;
  return s.object([&](std::string_view k) {
    if (keyIs(k, "index")) return s.integer(c.Index);
    if (keyIs(k, "finish_reason")) return s.stringMember(c.FinishReason);
    if (keyIs(k, "delta")) {
      if (s.null()) return true;
      return s.object([&](std::string_view d) {
        if (keyIs(d, "content")) return s.stringMember(c.Content);
        if (keyIs(d, "reasoning_content")) return s.stringMember(c.ReasoningContent);
        if (keyIs(d, "refusal")) return s.stringMember(c.Refusal);
        if (keyIs(d, "tool_calls")) {
          size_t used = 0;
          bool read = s.null() || s.array([&] { return toolPiece(s, reuse(c.ToolCalls, used)); });
          c.ToolCalls.resize(used);
          return read;
        }
        return s.skip();
      });
    }
    return s.skip();
  });
}

}  // namespace

bool parseChatChunk(std::string_view payload, ChatChunk& out) {
  // The choices are reset as they are read (each keeps its storage for the next chunk), and
  // those not read again are dropped, whether or not the payload can be read.
  out.HasUsage = false;
  out.PromptTokens = 0;
  out.CompletionTokens = 0;
  out.HasError = false;
  out.ErrorMessage.clear();
  out.ErrorCode.clear();
  out.ErrorType.clear();
  bool sawChoices = false;
  Scanner s(payload);
  if (s.null()) {
    out.Choices.clear();
    return s.atEnd();
  }
  bool ok = s.object([&](std::string_view k) {
    if (keyIs(k, "choices")) {
      sawChoices = true;
      size_t used = 0;
      bool read = s.null() || s.array([&] { return choice(s, reuse(out.Choices, used)); });
      out.Choices.resize(used);
      return read;
    }
    if (keyIs(k, "usage")) {
      if (s.null()) {
        out.HasUsage = false;
        return true;
      }
      out.HasUsage = true;
      return s.object([&](std::string_view u) {
        if (keyIs(u, "prompt_tokens")) return s.integer(out.PromptTokens);
        if (keyIs(u, "completion_tokens")) return s.integer(out.CompletionTokens);
        return s.skip();
      });
    }
    if (keyIs(k, "error")) {
      if (s.null()) {
        out.HasError = false;
        return true;
      }
      // Some gateways give the error as its words alone; a value of another kind (false, say)
      // reports none.
      if (s.peek() == '"') {
        out.HasError = true;
        return s.stringMember(out.ErrorMessage);
      }
      if (s.peek() != '{') return s.skip();
      out.HasError = true;
      return s.object([&](std::string_view e) {
        // A message, code or type of another kind (an object of details) is passed over, not a
        // failure: the error is still one, named by what words it has. A code may be a number
        // (an HTTP status): its digits name it.
        if (keyIs(e, "message")) return s.peek() == '"' ? s.stringMember(out.ErrorMessage) : s.skip();
        if (keyIs(e, "code")) {
          if (s.peek() == '"') return s.stringMember(out.ErrorCode);
          int64_t n = 0;
          if (s.peek() >= '0' && s.peek() <= '9' && s.integer(n)) {
            out.ErrorCode = std::to_string(n);
            return true;
          }
          return s.skip();
        }
        if (keyIs(e, "type")) return s.peek() == '"' ? s.stringMember(out.ErrorType) : s.skip();
        return s.skip();
      });
    }
    return s.skip();
  });
  if (!sawChoices) out.Choices.clear();
  return ok && s.atEnd();
}

std::string_view chunkErrorText(const ChatChunk& c) {
  if (!c.HasError) return {};
  if (!c.ErrorMessage.empty()) return c.ErrorMessage;
  return chunkErrorWord(c);
}

std::string_view chunkErrorWord(const ChatChunk& c) { return c.ErrorCode.empty() ? c.ErrorType : c.ErrorCode; }

}  // namespace solvaren::llm
