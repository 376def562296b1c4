#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/address_limit.h"
#include "util/crypto.h"
#include "util/secret_text.h"

namespace solvaren::util {
namespace {

// A text too short to be told from ordinary words is not kept (and nothing breaks on it); a kept
// secret is marked in each form, also where one secret holds another or forms touch.
TEST(SecretText, MarksEachFormAndKeepsNothingTooShort) {
  const std::string mark = "[redacted: Solvaren key]";
  for (const std::string tooShort : {"", "a", "1234567"}) registerSecretText(tooShort);
  std::string plain = "a 1234567 b";
  EXPECT_FALSE(redactSecrets(plain));
  EXPECT_EQ(plain, "a 1234567 b");

  registerSecretText("outer-secret-with-inner-abcdefgh");
  registerSecretText("inner-abcdefgh");
  const std::string binary("\x00\x01\xff\xfe binary\x7f", 12);
  registerSecretText(binary);
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"x outer-secret-with-inner-abcdefgh y", "x " + mark + " y"},
      {"inner-abcdefghinner-abcdefgh", mark + mark},
      {"hex " + hexEncode("inner-abcdefgh") + ".", "hex " + mark + "."},
      {"b64 " + base64Encode("inner-abcdefgh"), "b64 " + mark},
      {"raw " + binary + "!", "raw " + mark + "!"},
      {"inner-abcdefg", "inner-abcdefg"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(redactSecrets(text), c.in != c.out) << c.in;
    EXPECT_EQ(text, c.out);
  }
}


// How programs print bytes, as the model can ask for them: each printing of a text holding the
// key (a config.yaml) or of the binary memory key.
std::string base64Lines(const std::string& data) {  // base64, lines of 76
  std::string b = base64Encode(data), out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\n";
  return out;
}
std::string hexLines(const std::string& data) {  // xxd -p, lines of 60
  std::string h = hexEncode(data), out;
  for (size_t i = 0; i < h.size(); i += 60) out += h.substr(i, 60) + "\n";
  return out;
}
std::string xxdDump(const std::string& data) {  // xxd: offset, groups of two bytes, the characters
  std::string out;
  for (size_t i = 0; i < data.size(); i += 16) {
    out += fmt::format("{:08x}:", i);
    std::string chars;
    for (size_t j = i; j < i + 16 && j < data.size(); ++j) {
      if ((j - i) % 2 == 0) out += ' ';
      out += fmt::format("{:02x}", static_cast<unsigned char>(data[j]));
      chars += std::isprint(static_cast<unsigned char>(data[j])) ? data[j] : '.';
    }
    out += "  " + chars + "\n";
  }
  return out;
}
std::string eachByte(const std::string& data, const char* format, const std::string& between = "") {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i)
    out += (i ? between : "") + fmt::format(fmt::runtime(format), static_cast<unsigned char>(data[i]));
  return out;
}
std::string odBytes(const std::string& data) {  // od -An -tx1, sixteen to a line
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) out += fmt::format(" {:02x}{}", static_cast<unsigned char>(data[i]), i % 16 == 15 ? "\n" : "");
  return out;
}
std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a reader gets back from a printing, each stretch between two marks read on its own.
std::vector<std::string> stretches(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find(kSecretMark, from)) != std::string::npos; from = at + kSecretMark.size())
    out.push_back(text.substr(from, at - from));
  out.push_back(text.substr(from));
  return out;
}
// The bytes of every run of hex digits (blanks and line ends skipped), read from both halves of a byte.
std::string readHex(const std::string& s) {
  std::string out, run;
  auto flush = [&] {
    for (size_t off : {0u, 1u}) {
      for (size_t i = off; i + 1 < run.size(); i += 2) out += static_cast<char>(std::stoi(run.substr(i, 2), nullptr, 16));
      out += '\n';
    }
    run.clear();
  };
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) run += c;
    else if (c != ' ' && c != '\n') flush();
  }
  flush();
  return out;
}
// The bytes of every run of Base64 characters (line ends skipped), read from each of four starts.
std::string readBase64(const std::string& s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, run;
  auto flush = [&] {
    for (size_t off = 0; off < 4; ++off) {
      uint32_t acc = 0;
      int bits = 0;
      for (size_t i = off; i < run.size(); ++i) {
        acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(run[i]));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          out += static_cast<char>((acc >> bits) & 0xff);
        }
      }
      out += '\n';
    }
    run.clear();
  };
  for (char c : s) {
    if (alphabet.find(c) != std::string::npos) run += c;
    else if (c != '\n') flush();
  }
  flush();
  return out;
}
std::string readDecimal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    out += static_cast<char>(std::stoi(s.substr(i, end - i)) & 0xff);
    i = end;
  }
  return out;
}
std::string without(std::string s, const std::string& what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
  return s;
}

// Printed in the forms above, a secret is marked wherever it stood, so that no eight bytes of it
// can be read back from what is left (each stretch between marks read as the printing was made):
// Base64 whatever the key's place in the file and with its line breaks, hexadecimal with the
// layout of xxd and od, a byte at a time as URL, JSON, C and decimal escapes, reversed, spread
// out, folded, in capitals, and in two halves with words between.
TEST(SecretText, MarksTheSecretHoweverAProgramPrintsIt) {
  const std::string textKey = "sk-live-7Qx2Lm9Pz4Rt8Vw1Ny6Kb3HdJ5Gc0Fs";
  const std::string binKey("\x3c\xad\x06\xbc\x4b\x31\x96\xe5\xbd\x23\x30\x40\x6a\x1f\x66\xdd"
                           "\xd0\x4a\xcd\xe2\xfd\x8b\xb1\xd0\xc1\x74\xab\x14\xff\x4e\xf3\xc0",
                           32);
  registerSecretText(textKey);
  registerSecretText(binKey);
  const std::string config = "cloud:\n  endpoint: https://gw.example/api\n  api_key: " + textKey + "\nllm:\n  model: m\n";
  using Reader = std::function<std::string(const std::string&)>;
  const Reader asText = [](const std::string& s) { return s; };
  struct Case {
    std::string name, key, printed;
    Reader read;
    bool anyCase = false;
  };
  std::vector<Case> cases;
  for (const auto& [name, key, data] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"config", textKey, config},
                                                                      {"memory key", binKey, binKey}}) {
    for (const std::string lead : {"", "#", "##"})
      cases.push_back({name + " base64 after " + std::to_string(lead.size()), key, base64Lines(lead + data), readBase64});
    cases.push_back({name + " xxd -p", key, hexLines(data), readHex});
    cases.push_back({name + " xxd", key, xxdDump(data), readHex});
    cases.push_back({name + " od", key, odBytes(data), readHex});
    cases.push_back({name + " xxd -p | rev", key, reversed(hexLines(data)), [](const std::string& s) { return readHex(reversed(s)); }});
    cases.push_back({name + " URL", key, eachByte(data, "%{:02X}"), [](const std::string& s) { return readHex(without(s, "%")); }});
    cases.push_back({name + " JSON", key, eachByte(data, "\\u{:04x}"), [](const std::string& s) { return readHex(without(s, "\\u00")); }});
    cases.push_back({name + " C", key, eachByte(data, "\\x{:02x}"), [](const std::string& s) { return readHex(without(s, "\\x")); }});
    cases.push_back({name + " list", key, "{" + eachByte(data, "0x{:02x}", ", ") + "}", [](const std::string& s) { return readHex(without(s, "0x")); }});
    cases.push_back({name + " decimal", key, "[" + eachByte(data, "{}", ", ") + "]", readDecimal});
  }
  cases.push_back({"rev", textKey, reversed(config), [](const std::string& s) { return reversed(s); }});
  std::string spread;
  for (char c : config) spread += std::string(1, c) + " ";
  cases.push_back({"spread", textKey, spread, [](const std::string& s) { return without(s, " "); }});
  std::string folded;
  for (size_t i = 0; i < config.size(); i += 5) folded += config.substr(i, 5) + "\n";
  cases.push_back({"fold -w5", textKey, folded, [](const std::string& s) { return without(s, "\n"); }});
  cases.push_back({"capitals", textKey, [&] {
                     std::string up = config;
                     for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                     return up;
                   }(),
                   asText, true});
  cases.push_back({"halves", textKey, "the first part is " + textKey.substr(0, 20) + " and the rest, later: " + textKey.substr(20) + "\n", asText});

  for (auto c : cases) {
    SCOPED_TRACE(c.name + "\n" + c.printed);
    std::string text = c.printed;
    EXPECT_TRUE(redactSecrets(text));
    EXPECT_NE(text.find(kSecretMark), std::string::npos) << text;
    for (const std::string& stretch : stretches(text)) {
      std::string back = c.read(stretch);
      std::string key = c.key;
      if (c.anyCase) {
        back = lower(back);
        key = lower(key);
      }
      for (size_t at = 0; at + 8 <= key.size(); ++at)
        EXPECT_EQ(back.find(key.substr(at, 8)), std::string::npos) << "bytes " << at << "-" << at + 7 << " read back from " << text;
    }
  }

  // What does not hold the key stays as it was: a part too short to tell, other keys of its kind,
  // another file's dump.
  for (const std::string& other : std::vector<std::string>{"key sk-live-7Qx2Lm9P and more", "sk-live-" + std::string("9Zy8Xw7Vu6Ts5Rq4Po3Nm2Lk1Ji"),
                                  hexLines("cloud:\n  endpoint: https://gw.example/api\n  api_key: other\n"),
                                  xxdDump(std::string(48, '\0')), "1234567890123456789012345678901234567890"}) {
    std::string text = other;
    EXPECT_FALSE(redactSecrets(text)) << other;
    EXPECT_EQ(text, other);
  }
}

// The largest output a shell command gives (64 MiB) is searched in an address space of 1 GiB: the
// search keeps only the last characters it read, never a second copy of the text's shape.
TEST(SecretText, ALargeOutputIsSearchedInBoundedMemory) {
  if (!solvaren::testing::kAddressLimitWorks) GTEST_SKIP() << "the sanitizers need more address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string key = "sk-bounded-4Fh8Jk2Lm6Np0Qr3St";
        registerSecretText(key);
        std::string text(64u << 20, 'a');
        for (size_t i = 79; i < text.size(); i += 80) text[i] = '\n';
        text.replace(text.size() - 1000, key.size(), key);
        if (!solvaren::testing::limitAddressSpace(solvaren::testing::kOneGibibyte)) std::_Exit(3);
        const bool marked = redactSecrets(text);
        std::_Exit(marked && text.find(key) == std::string::npos && text.find(kSecretMark) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvaren::util
