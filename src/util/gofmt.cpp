/*
 * Turns strings, durations, time stamps, lists and floats into text, and reads RFC 3339 stamps
 * back. Apart from one locale handle, created on first use and then kept, the functions hold no
 * state of their own and can be called in any order. Both RFC 3339 writers go through one routine
 * that differs only in whether it adds the fraction. Writing uses the process's local time zone,
 * while parsing works from the offset in the text, so a stamp reads back the same in any zone.
 */
#include "util/gofmt.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::util {

namespace {
// ASCII is settled by range and anything isSpace accepts beyond it is refused. The rest is asked
// of a fixed C.UTF-8 locale, so quoting does not change with the process's own locale. If that
// locale cannot be created, everything from U+00A0 up counts as printable.
bool isPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (isSpace(r)) return false;
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!loc) return r >= 0xA0;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0, len;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = decodeRune(s, i, len);
    // The length tells a bad byte from a real U+FFFD in the text: the real one takes three bytes
    // in UTF-8 and goes on to the switch. A lone 0xFF byte becomes \xff.
    if (r == kReplacementChar && len == 1) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < ' ' || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed, as the duration form does.
void fmtFrac(std::string& buf, uint64_t& v, int prec) {
  // Takes prec digits off the right of v, leaving the whole part in v for the caller to print.
  // Zeros are skipped until the first nonzero digit: v = 1500 with prec 3 gives ".5" and leaves 1.
  // An all-zero fraction leaves buf untouched, without a point.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf = "." + digits + buf;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The smallest int64_t has no positive counterpart, so one is added before negating and again
  // after the move to unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    fmtFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    // From here u holds whole seconds, then minutes, then hours. For 90 s, secs is 30 and u
    // becomes 1, giving "1m30s"; 7200 s gives "2h0m0s", as lower units are kept even when zero.
    fmtFrac(frac, u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

namespace {
std::string rfcFormat(WallTime t, bool nano) {
  auto since = t.time_since_epoch();
  // Rounding down rather than toward zero keeps ns non-negative before 1970: half a second before
  // the epoch is second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char base[32];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::string out = base;
  if (nano && ns > 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000", trimmed to
    // ".005".
    std::string f = fmt::format("{:09d}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tmv.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that division and remainder work on a positive number: -12600
    // becomes "-03:30".
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}
}  // namespace

std::string rfc3339(WallTime t) { return rfcFormat(t, false); }
std::string rfc3339Nano(WallTime t) { return rfcFormat(t, true); }

// out is written only on success. The shortest accepted text is 20 characters, 19 for date and
// time plus "Z", which also keeps the fixed positions below within s.
bool parseRfc3339(std::string_view s, WallTime& out) {
  // 2006-01-02T15:04:05[.frac](Z|±hh:mm)
  if (s.size() < 20) return false;
  auto num = [&](size_t pos, size_t len, int& v) {
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, v);
    // from_chars stops quietly at the first character that is no digit, so the end must be checked
    // too: "1:" fails as a two-character field.
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so longer fractions are cut to nanoseconds,
      // not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    // Scales a short fraction to nanoseconds: ".5" goes from 5 to 500000000.
    while (digits < 9) {
      nanos *= 10;
      ++digits;
    }
  }
  if (i >= s.size()) return false;
  long off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (i + 6 > s.size() || !num(i + 1, 2, oh) || s[i + 3] != ':' || !num(i + 4, 2, om)) return false;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  struct tm tmv {};
  tmv.tm_year = Y - 1900;
  tmv.tm_mon = M - 1;
  tmv.tm_mday = D;
  tmv.tm_hour = h;
  tmv.tm_min = m;
  tmv.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone; subtracting the offset then gives the
  // true instant, so 12:00 at +02:00 is 10:00 UTC.
  const int64_t secs = static_cast<int64_t>(timegm(&tmv)) - off;
  // The clock counts nanoseconds in 64 bits (1677 to 2262); a time outside cannot be held.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration::max()).count() - 1;
  // The limit stops one second short of the clock's maximum, leaving room for the fraction added
  // below without overflow.
  if (secs < -kLimit || secs > kLimit) return false;
  out = WallTime(std::chrono::seconds(secs)) +
        std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

std::string formatLocal(WallTime t, const char* pattern) {
  time_t tt = WallClock::to_time_t(t);
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, pattern, &tmv);
  // strftime returns 0 when the result does not fit in buf, whose content is then unspecified;
  // using n as the length gives an empty string.
  return std::string(buf, n);
}

std::string formatList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then the %v layout: exponent form below 1e-4 or from 1e21.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  // The decimal exponent of the shortest digits picks the layout: 0.00001 has -5 and becomes
  // "1e-05", while 0.0001 has -4 and stays "0.0001".
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, e);
    return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace solvaren::util
