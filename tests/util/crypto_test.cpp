/*
 * Holds the hash, cipher, encoding and id helpers to outside references: fixed expected strings,
 * and OpenSSL's EVP functions run on the same input. Message bytes in the length sweeps are
 * computed from their index, so they are the same on each run, while the cipher tests draw fresh
 * keys and nonces. Sealed data is ciphertext followed by a 16-byte tag, and the size checks rest
 * on that.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "util/crypto.h"

using namespace solvaren::util;

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes plus the 0x80 marker and the 8-byte length come to 65, one more than a 64-byte
  // block, so the padding spills into a second block.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, Sha256InPiecesMatchesTheWholeDigest) {
  Sha256 none;
  EXPECT_EQ(none.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  // The pieces are 16, 0 and 40 bytes long; the empty one in the middle must change nothing.
  for (std::string_view p : {"abcdbcdecdefdefg", "", "efghfghighijhijkijkljklmklmnlmnomnopnopq"}) pieces.update(p);
  EXPECT_EQ(pieces.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length around the padding's edges (55, 56, 63, 64 bytes and their multiples), given
// whole and in uneven pieces, against a one-shot digest; a digest taken ends it, so the same
// object then starts over.
TEST(Crypto, Sha256MatchesOpenSslAtEveryLengthAndSplit) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
  for (size_t len = 0; len <= data.size(); ++len) {
    std::string_view text(data.data(), len);
    unsigned char md[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr), 1);
    const std::string want = hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
    ASSERT_EQ(sha256Hex(text), want) << len;
    // Steps of 63 and 65 move the block boundary by a byte per piece, 64 stays aligned with it,
    // and 7 straddles it: the tenth piece covers bytes 63 to 69.
    for (size_t step : {1u, 7u, 63u, 64u, 65u}) {
      Sha256 d;
      // substr cuts the last piece to what remains: 300 bytes in steps of 65 end with a piece of
      // 40.
      for (size_t at = 0; at < len; at += step) d.update(text.substr(at, step));
      ASSERT_EQ(d.hex(), want) << len << " in pieces of " << step;
      d.update(text);
      ASSERT_EQ(d.hex(), want) << len << " again on the same object";
    }
  }
}

TEST(Crypto, AesGcmRoundTripAndTamperDetection) {
  std::string key = *randomBytes(32), nonce = *randomBytes(12);
  auto sealed = aesGcmSeal(key, nonce, "segredo", "aad");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 7u + 16u);
  EXPECT_EQ(*aesGcmOpen(key, nonce, *sealed, "aad"), "segredo");
  std::string tampered = *sealed;
  // Flipping a ciphertext bit leaves the length and the tag as they were, so only verifying the
  // tag can reject it.
  tampered[0] ^= 1;
  EXPECT_FALSE(aesGcmOpen(key, nonce, tampered, "aad"));
  EXPECT_FALSE(aesGcmOpen(key, nonce, *sealed, "other"));
  EXPECT_FALSE(aesGcmSeal("short", nonce, "x"));
}

// What was sealed before (the memory store, saved keys) opens the same: sealing agrees with
// OpenSSL's AES-256-GCM byte for byte at lengths around the block size, with and without
// associated data, and OpenSSL's sealed texts open. A sealed text cut short or with its tag
// changed does not.
TEST(Crypto, AesGcmAgreesWithOpenSslBothWays) {
  const std::string key = *randomBytes(32), nonce = *randomBytes(12);
  auto openssl = [&](std::string_view pt, std::string_view aad) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::string out(pt.size() + 16, '\0');
    int len = 0, fin = 0;
    auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    auto o = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)), 1);
    // For GCM, an update with a null output takes associated data, which has to go in before the
    // plaintext.
    if (!aad.empty()) {
      EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, u(aad), static_cast<int>(aad.size())), 1);
    }
    EXPECT_EQ(EVP_EncryptUpdate(c, o, &len, u(pt), static_cast<int>(pt.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, o + len, &fin), 1);
    // The tag exists only after the final call; it goes right behind the ciphertext, into the 16
    // extra bytes of out.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + pt.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
  };
  std::string data;
  for (int i = 0; i < 70; ++i) data += static_cast<char>((i * 37 + 11) & 0xff);
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 70u}) {
    for (std::string_view aad : {std::string_view(), std::string_view("memory")}) {
      const std::string pt = data.substr(0, len), want = openssl(pt, aad);
      auto sealed = aesGcmSeal(key, nonce, pt, aad);
      ASSERT_TRUE(sealed) << len;
      EXPECT_EQ(hexEncode(*sealed), hexEncode(want)) << len << " aad " << aad.size();
      auto opened = aesGcmOpen(key, nonce, want, aad);
      ASSERT_TRUE(opened) << len;
      EXPECT_EQ(*opened, pt);
      std::string badTag = want;
      badTag.back() ^= 0x80;
      EXPECT_FALSE(aesGcmOpen(key, nonce, badTag, aad)) << len;
      EXPECT_FALSE(aesGcmOpen(key, nonce, std::string_view(want).substr(0, want.size() - 1), aad)) << len;
    }
  }
  // Five bytes cannot hold the 16-byte tag: this must end in the ordinary authentication error,
  // not in a length of 5 - 16 wrapped round.
  EXPECT_EQ(aesGcmOpen(key, nonce, "short", "").error().message, "cipher: message authentication failed");
}

TEST(Crypto, Base64AndUuid) {
  struct {
    const char* plain;
    const char* enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"hello!?", "aGVsbG8hPw=="}};
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.enc);
    EXPECT_EQ(*base64Decode(c.enc), c.plain);
  }
  EXPECT_FALSE(base64Decode("Zm9"));
  EXPECT_FALSE(base64Decode("Z!9v"));
  std::string u = uuidV4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  // Index 19 holds the variant: its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(uuidV4(), u);
}
