#include "util/crypto.h"

#include <sys/random.h>

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/cpu.h"
#include "util/shared_library.h"

namespace solvaren::util {

namespace {

// libcrypto is loaded the first time a cipher is needed rather than when the program starts:
// mapping and relocating it costs a process ≈ 10 ms here, and most never encrypt. The window's
// process loads the same library for its HTTP and TLS libraries; one copy is kept.
#define SOLVAREN_CRYPTO_FUNCTIONS(X)                                                              \
  X(EVP_aes_256_gcm) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl)        \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex)       \
  X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex)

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

// SHA-256 (FIPS 180-4) is done here rather than by libcrypto: a tool's large result is named by its
// digest, and loading libcrypto for that one digest cost such a process more than the rest of its
// start.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t h[8], const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// Whole 64-byte blocks into the state.
using BlocksFn = void (*)(uint32_t h[8], const unsigned char* p, size_t blocks);

void portableBlocks(uint32_t h[8], const unsigned char* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) compress(h, p);
}

#if defined(__x86_64__)
// The same with the processor's SHA instructions, several times faster: a large tool result is
// digested whole before it is kept. The state is held as the instructions want it, {A,B,E,F} and
// {C,D,G,H}, for the whole run of blocks.
__attribute__((target("sha,sse4.1,ssse3"))) void shaniBlocks(uint32_t h[8], const unsigned char* p,
                                                             size_t blocks) {
  const __m128i bigEndian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    // m[i % 4] holds the message words of the last four groups of four rounds.
    __m128i m[4];
    for (int i = 0; i < 16; ++i) {
      __m128i w;
      if (i < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), bigEndian);
      } else {
        w = _mm_sha256msg1_epu32(m[i % 4], m[(i + 1) % 4]);
        w = _mm_add_epi32(w, _mm_alignr_epi8(m[(i + 3) % 4], m[(i + 2) % 4], 4));
        w = _mm_sha256msg2_epu32(w, m[(i + 3) % 4]);
      }
      m[i % 4] = w;
      const __m128i t = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * i])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, t);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(t, 0x0E));
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

// Chosen once, on the first digest.
BlocksFn bestBlocks() {
#if defined(__x86_64__)
  static const BlocksFn fn = cpuHasSha() ? shaniBlocks : portableBlocks;
  return fn;
#else
  return portableBlocks;
#endif
}

}  // namespace

struct Sha256::State {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64];
  size_t held = 0;      // bytes waiting in block
  uint64_t total = 0;   // bytes given so far
  BlocksFn blocks = bestBlocks();
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  State& st = *state_;
  auto p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  st.total += n;
  if (st.held > 0) {
    size_t take = std::min(n, sizeof st.block - st.held);
    std::memcpy(st.block + st.held, p, take);
    st.held += take;
    p += take;
    n -= take;
    if (st.held < sizeof st.block) return;
    st.blocks(st.h, st.block, 1);
    st.held = 0;
  }
  st.blocks(st.h, p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  std::memcpy(st.block, p, n);
  st.held = n;
}

std::string Sha256::raw() {
  State& st = *state_;
  const uint64_t bits = st.total * 8;
  st.block[st.held++] = 0x80;
  if (st.held > 56) {
    std::memset(st.block + st.held, 0, sizeof st.block - st.held);
    st.blocks(st.h, st.block, 1);
    st.held = 0;
  }
  std::memset(st.block + st.held, 0, 56 - st.held);
  for (int i = 0; i < 8; ++i) st.block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  st.blocks(st.h, st.block, 1);
  std::string out(32, '\0');
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<char>(st.h[i] >> (24 - 8 * j));
  }
  const BlocksFn keep = st.blocks;
  *state_ = State{};
  state_->blocks = keep;
  return out;
}

std::string detail::sha256Portable(std::string_view data) {
  Sha256 d;
  d.state_->blocks = portableBlocks;
  d.update(data);
  return d.raw();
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
