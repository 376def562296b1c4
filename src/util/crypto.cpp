#include "util/crypto.h"

#include <sys/random.h>

#include <openssl/evp.h>


#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/shared_library.h"

namespace solvaren::util {

namespace {

// libcrypto is loaded the first time a cipher or a digest is needed rather than when the program starts:
// mapping and relocating it costs a process ≈ 10 ms here, and most never encrypt. The window's
// process loads the same library for its HTTP and TLS libraries; one copy is kept.
#define SOLVAREN_CRYPTO_FUNCTIONS(X)                                                              \
  X(EVP_aes_256_gcm) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl)        \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex)       \
  X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(EVP_sha256) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free)   \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)

struct CryptoApi {
#define SOLVAREN_DECLARE(f) decltype(&::f) f;
  SOLVAREN_CRYPTO_FUNCTIONS(SOLVAREN_DECLARE)
#undef SOLVAREN_DECLARE
};

// The library, loaded once. A program that cannot load it could not have started had it been
// linked; it stops with the loader's message.
const CryptoApi& crypto() {
  static CryptoApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = openSharedLibrary("libcrypto.so.3", why);
    bool ok = lib != nullptr;
#define SOLVAREN_BIND(f) ok = ok && bindSymbol(lib, "libcrypto", #f, api.f, why);
    SOLVAREN_CRYPTO_FUNCTIONS(SOLVAREN_BIND)
#undef SOLVAREN_BIND
    if (!ok) {
      std::fprintf(stderr, "cannot load libcrypto: %s\n", why.c_str());
      std::abort();
    }
  });
  return api;
}

}  // namespace

void loadCryptoLibrary() { (void)crypto(); }

// SHA-256 is libcrypto's: a download's integrity and every name a digest gives rest on the
// maintained implementation (which uses the processor's SHA instructions where it has them).
struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { crypto().EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;

  // A context ready for a new digest. Failing to make one means libcrypto cannot work at all.
  void start() {
    if (!ctx) ctx.reset(crypto().EVP_MD_CTX_new());
    if (!ctx || crypto().EVP_DigestInit_ex(ctx.get(), crypto().EVP_sha256(), nullptr) != 1) {
      std::fprintf(stderr, "libcrypto: cannot start a SHA-256 digest\n");
      std::abort();
    }
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->start(); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  if (crypto().EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    std::fprintf(stderr, "libcrypto: SHA-256 update failed\n");
    std::abort();
  }
}

std::string Sha256::raw() {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (crypto().EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != out.size()) {
    std::fprintf(stderr, "libcrypto: SHA-256 final failed\n");
    std::abort();
  }
  state_->start();
  return out;
}

std::string Sha256::hex() { return hexEncode(raw()); }

std::string sha256(std::string_view data) {
  Sha256 d;
  d.update(data);
  return d.raw();
}

std::string hexEncode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return fail("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return fail("encoding/hex: invalid byte");
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("crypto/rand: random source failed");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string randomHex(size_t nBytes) {
  auto b = randomBytes(nBytes);
  if (!b) std::abort();
  return hexEncode(*b);
}

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { crypto().EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
constexpr size_t kTagSize = 16;
}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view pt,
                               std::string_view aad) {
  if (key.size() != 32) return fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != 12) return fail("cipher: incorrect nonce length given to GCM");
  CipherCtx ctx(crypto().EVP_CIPHER_CTX_new());
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!ctx || crypto().EVP_EncryptInit_ex(ctx.get(), crypto().EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      crypto().EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    return fail("cipher: GCM init failed");
  int len = 0;
  if (!aad.empty() &&
      crypto().EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1)
    return fail("cipher: GCM aad failed");
  std::string out(pt.size() + kTagSize, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (crypto().EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(pt.data()),
                        static_cast<int>(pt.size())) != 1)
    return fail("cipher: GCM encrypt failed");
  int fin = 0;
  if (crypto().EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1) return fail("cipher: GCM final failed");
  if (crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + pt.size()) != 1)
    return fail("cipher: GCM tag failed");
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != 32) return fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != 12) return fail("cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kTagSize) return fail("cipher: message authentication failed");
  CipherCtx ctx(crypto().EVP_CIPHER_CTX_new());
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!ctx || crypto().EVP_DecryptInit_ex(ctx.get(), crypto().EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      crypto().EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    return fail("cipher: GCM init failed");
  int len = 0;
  if (!aad.empty() &&
      crypto().EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1)
    return fail("cipher: message authentication failed");
  size_t ctLen = sealed.size() - kTagSize;
  std::string out(ctLen, '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (crypto().EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(ctLen)) != 1)
    return fail("cipher: message authentication failed");
  std::string tag(sealed.substr(ctLen));
  if (crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return fail("cipher: message authentication failed");
  int fin = 0;
  if (crypto().EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) return fail("cipher: message authentication failed");
  return out;
}

namespace {
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rem = data.size() - i;
  if (rem == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rem == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}
}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64UrlEncode(std::string_view data) { return encode(data, kUrl, false); }

Result<std::string> base64Decode(std::string_view text) {
  int rev[256];
  for (int& r : rev) r = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(kStd[k])] = k;
  // Line breaks are ignored, as decoders of stored data commonly allow.
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4) return fail("illegal base64 data at input byte " + std::to_string(s.size()));
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int padCount = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++padCount;
        continue;
      }
      if (padCount) return fail("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = rev[static_cast<unsigned char>(c)];
      if (v[k] < 0) return fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((w >> 16) & 255);
    if (padCount < 2) out += static_cast<char>((w >> 8) & 255);
    if (padCount < 1) out += static_cast<char>(w & 255);
  }
  return out;
}

std::string uuidV4() {
  auto b = randomBytes(16);
  if (!b) std::abort();
  std::string& r = *b;
  r[6] = static_cast<char>((r[6] & 0x0F) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3F) | 0x80);
  std::string h = hexEncode(r);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace solvaren::util
