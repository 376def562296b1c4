/*
 * Exercises text encryption under a key held in a file of the user's home folder. The first
 * Encrypt in a home without a key creates the file, and later Encrypt and Decrypt calls read it
 * back, so several tests encrypt something first just to have a key. The fixture's tests share no
 * key, since each runs in its own scratch home. IsEncrypted looks only at the form of the text, so
 * its test needs neither home nor key.
 */
#include "memory/crypto.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "util/crypto.h"
#include "support/scratch.h"

namespace solvaren::memory {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;

// Each test gets its own home folder, so its key file is its own.
struct CryptoFixture : ::testing::Test {
  ScratchHome home;
  void SetUp() override { setKeyPath(""); }
};

TEST_F(CryptoFixture, RoundTripsWithAFreshNonceEachTime) {
  auto a = Encrypt("conversa secreta");
  auto b = Encrypt("conversa secreta");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*Decrypt(*a), "conversa secreta");
  EXPECT_EQ(*Decrypt(*b), "conversa secreta");
  EXPECT_TRUE(IsEncrypted(*a));
  // The sealed form is the nonce, 16 bytes of overhead and the text at its own length: here
  // kNonceSize + 16 + 16 bytes before Base64.
  EXPECT_EQ(util::base64Decode(*a)->size(), kNonceSize + 16 + std::string("conversa secreta").size());
}

TEST_F(CryptoFixture, TheKeyIsRandomStoredPrivatelyAndReused) {
  EXPECT_EQ(keyPath(), home.dir.path + "/.solvaren/memory.key");
  ASSERT_TRUE(Encrypt("x"));
  std::string key = home.dir.read(".solvaren/memory.key");
  EXPECT_EQ(key.size(), kKeySize);
  EXPECT_EQ(home.dir.mode(".solvaren/memory.key"), 0600u);
  ASSERT_TRUE(Encrypt("y"));
  EXPECT_EQ(home.dir.read(".solvaren/memory.key"), key);

  // Another user (another home folder, another key) cannot read the text.
  auto sealed = *Encrypt("texto");
  ScratchHome other;
  // Gives the second home a key of its own, so the Decrypt below fails on a wrong key and not on a
  // missing one.
  ASSERT_TRUE(Encrypt("their own"));
  auto r = Decrypt(sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to decrypt: ")) << r.error().message;
}

TEST_F(CryptoFixture, AlteredTextNeverDecrypts) {
  std::string sealed = *Encrypt("uma frase qualquer");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    // An 'A' becomes 'B' and anything else becomes 'A', so each position changes yet stays within
    // the Base64 alphabet.
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    if (bad == sealed) continue;
    EXPECT_FALSE(Decrypt(bad)) << "position " << i;
  }
}

TEST_F(CryptoFixture, ShortOrMalformedInput) {
  // With a key in place, the errors below can come only from the input.
  ASSERT_TRUE(Encrypt("make a key"));
  EXPECT_EQ(Decrypt("").error().message, "ciphertext too short");
  EXPECT_EQ(Decrypt(util::base64Encode("short")).error().message, "ciphertext too short");
  EXPECT_TRUE(Decrypt("not base64!").error().message.starts_with("failed to decode base64: "));
}

TEST_F(CryptoFixture, ABrokenKeyFileFailsAndIsLeftAlone) {
  home.dir.write(".solvaren/memory.key", "too short");
  auto r = Encrypt("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to get machine key: ")) << r.error().message;
  // Replacing the file would make everything sealed under the earlier key unreadable.
  EXPECT_EQ(home.dir.read(".solvaren/memory.key"), "too short");
}

TEST_F(CryptoFixture, DecryptingWithoutAKeyCreatesNone) {
  EXPECT_FALSE(Decrypt(util::base64Encode(std::string(40, 'x'))));
  EXPECT_FALSE(home.dir.exists(".solvaren/memory.key"));
}

// A creation killed half-way leaves a full key beside the key file; the next creation removes it
// (and nothing of another name).
TEST_F(CryptoFixture, KeyTemporariesLeftByAKilledCreationAreRemoved) {
  const std::string key32(kKeySize, 'k');
  for (const char* stale : {".solvaren/memory.key.tmp-0123456789abcdef", ".solvaren/.memory.key.tmp-0a1b2c3d4e"}) {
    home.dir.write(stale, key32);
    ::chmod((home.dir.path + "/" + stale).c_str(), 0600);
  }
  // Each name misses the pattern in one way: a suffix that is not hexadecimal, no temporary
  // suffix, another key's name.
  for (const char* keep : {".solvaren/memory.key.tmp-notes", ".solvaren/memory.key.bak", ".solvaren/other.key.tmp-0123"})
    home.dir.write(keep, "mine");
  // No memory.key exists yet, so this call has to create one, and the cleanup happens along with
  // that.
  ASSERT_TRUE(Encrypt("x"));
  EXPECT_FALSE(home.dir.exists(".solvaren/memory.key.tmp-0123456789abcdef"));
  EXPECT_FALSE(home.dir.exists(".solvaren/.memory.key.tmp-0a1b2c3d4e"));
  for (const char* keep : {".solvaren/memory.key.tmp-notes", ".solvaren/memory.key.bak", ".solvaren/other.key.tmp-0123"})
    EXPECT_EQ(home.dir.read(keep), "mine") << keep;
  EXPECT_EQ(home.dir.read(".solvaren/memory.key").size(), kKeySize);
  EXPECT_EQ(home.dir.mode(".solvaren/memory.key"), 0600u);
}

TEST(IsEncrypted, PlainJsonIsRecognisedWithoutDecoding) {
  EXPECT_TRUE(IsEncrypted(""));
  EXPECT_FALSE(IsEncrypted("[]"));
  EXPECT_FALSE(IsEncrypted("{\"entries\":[]}"));
  EXPECT_FALSE(IsEncrypted("\n[]"));  // not Base64 either
  EXPECT_FALSE(IsEncrypted(" []"));
  EXPECT_TRUE(IsEncrypted("QUJD\nREVG"));  // line breaks are ignored
  // Three characters without padding are not a whole Base64 group of four.
  EXPECT_FALSE(IsEncrypted("QUJ"));
}

}  // namespace
}  // namespace solvaren::memory
