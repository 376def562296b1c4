#include <gtest/gtest.h>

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

}  // namespace
}  // namespace solvaren::util
