/*
 * Hashes and encrypts through a table of function pointers bound from the system's libnettle, and
 * does hex, base64, random bytes and UUIDs in its own code. loadNettle fills the table on first
 * need and keeps the outcome, good or bad, for the whole process. Digests abort when loading
 * failed, while the AES-GCM calls return the reason as an error. Sealing and opening follow one
 * order: check the lengths, get the table, start the context, run the text, take the tag. Random
 * hex and UUIDs come from the kernel's random source and abort if it fails.
 */
#include "util/crypto.h"

#include <sys/random.h>

#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "util/shared_library.h"

namespace solvaren::util {

// SHA-256 and AES-256-GCM are GNU Nettle's: a download's integrity and every name a digest gives
// rest on a maintained implementation that uses the processor's SHA and AES instructions where it
// has them. The system's library is opened the first time a digest or a cipher is asked for, not
// when the process starts: on loading, the library asks the processor which of its instructions it
// has (CPUID, which a virtual machine's hypervisor answers slowly), and most processes never need
// it.
namespace {

constexpr const char* kNettle = "libnettle.so.8";

// The types come from Nettle's own headers through decltype, which names the functions without
// calling them, so the program needs no link to the library.
struct NettleApi {
  decltype(&::nettle_sha256_init) sha256_init;
  decltype(&::nettle_sha256_update) sha256_update;
  decltype(&::nettle_sha256_digest) sha256_digest;
  decltype(&::nettle_gcm_aes256_set_key) gcm_aes256_set_key;
  decltype(&::nettle_gcm_aes256_set_iv) gcm_aes256_set_iv;
  decltype(&::nettle_gcm_aes256_update) gcm_aes256_update;
  decltype(&::nettle_gcm_aes256_encrypt) gcm_aes256_encrypt;
  decltype(&::nettle_gcm_aes256_decrypt) gcm_aes256_decrypt;
  decltype(&::nettle_gcm_aes256_digest) gcm_aes256_digest;
  decltype(&::nettle_memeql_sec) memeql_sec;
};

// The table may be called through only when ok is true; otherwise some slots can still be null and
// why holds the reason.
struct LoadedNettle {
  NettleApi api{};
  bool ok = false;
  std::string why;
};

const LoadedNettle& loadNettle() {
  // Initialising a local static is thread-safe and happens once, so concurrent first callers wait
  // for one load. A failure is kept as well: later calls do not try again.
  static const LoadedNettle loaded = [] {
    LoadedNettle l;
    void* lib = openSharedLibrary(kNettle, l.why);
    if (!lib) return l;
    NettleApi& a = l.api;
    // The bindings below are chained with &&, so the first missing symbol stops the chain and why
    // speaks of that one.
    const auto bind = [&](const char* name, auto& slot) { return bindSymbol(lib, "libnettle", name, slot, l.why); };
    // The library stays loaded for the life of the process, as a linked one would.
    l.ok = bind("nettle_sha256_init", a.sha256_init) && bind("nettle_sha256_update", a.sha256_update) &&
           bind("nettle_sha256_digest", a.sha256_digest) && bind("nettle_gcm_aes256_set_key", a.gcm_aes256_set_key) &&
           bind("nettle_gcm_aes256_set_iv", a.gcm_aes256_set_iv) &&
           bind("nettle_gcm_aes256_update", a.gcm_aes256_update) &&
           bind("nettle_gcm_aes256_encrypt", a.gcm_aes256_encrypt) &&
           bind("nettle_gcm_aes256_decrypt", a.gcm_aes256_decrypt) &&
           bind("nettle_gcm_aes256_digest", a.gcm_aes256_digest) && bind("nettle_memeql_sec", a.memeql_sec);
    return l;
  }();
  return loaded;
}

// The library for a digest, which has no way to fail: without it the process cannot go on, as a
// program linked with it would not have started.
const NettleApi& nettleForDigest() {
  const LoadedNettle& l = loadNettle();
  if (!l.ok) {
    std::fprintf(stderr, "sha256: %s\n", l.why.c_str());
    std::abort();
  }
  return l.api;
}

}  // namespace

// Fetching the table while State is built means a Sha256 that exists always has its functions
// bound.
struct Sha256::State {
  const NettleApi& api = nettleForDigest();
  sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->api.sha256_init(&state_->ctx); }

// Defined here, where State is complete, because unique_ptr cannot delete the incomplete type the
// header declares.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // An empty view may carry a null pointer, which is kept away from the library; adding no bytes
  // leaves the digest unchanged.
  if (data.empty()) return;
  state_->api.sha256_update(&state_->ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

std::string Sha256::raw() {
  std::string out(SHA256_DIGEST_SIZE, '\0');
  // The digest also starts the context over.
  state_->api.sha256_digest(&state_->ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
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
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char would
  // index before the table. 0xAF gives "af".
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
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74. Either case of letter is
    // accepted.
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
    // getrandom may return fewer bytes than asked for, so the loop goes on from got. A call
    // interrupted by a signal is repeated, and n = 0 returns an empty string without asking the
    // kernel.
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
  // The return type has no room for an error, and a short or empty value must not pass for a
  // random one.
  if (!b) std::abort();
  return hexEncode(*b);
}

namespace {

constexpr size_t kTagSize = GCM_DIGEST_SIZE;

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The library, or why it cannot be had ("aes-gcm: libnettle.so.8: cannot open …").
Result<const NettleApi*> nettleForCipher() {
  const LoadedNettle& l = loadNettle();
  if (!l.ok) return fail("aes-gcm: " + l.why);
  return &l.api;
}

// A context keyed and started with the 12-byte nonce, the associated data taken in.
void startGcm(const NettleApi& n, gcm_aes256_ctx& ctx, std::string_view key, std::string_view nonce,
              std::string_view aad) {
  n.gcm_aes256_set_key(&ctx, bytes(key));
  n.gcm_aes256_set_iv(&ctx, nonce.size(), bytes(nonce));
  // GCM authenticates the associated data ahead of the text, so it has to go in before any encrypt
  // or decrypt call.
  if (!aad.empty()) n.gcm_aes256_update(&ctx, aad.size(), bytes(aad));
}

}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view pt,
                               std::string_view aad) {
  // Nettle's key function takes no length and reads 32 bytes regardless, so a shorter key would be
  // read past its end.
  if (key.size() != AES256_KEY_SIZE) return fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != 12) return fail("cipher: incorrect nonce length given to GCM");
  auto api = nettleForCipher();
  if (!api) return fail(api.error());
  const NettleApi& n = **api;
  gcm_aes256_ctx ctx;
  startGcm(n, ctx, key, nonce, aad);
  // One buffer holds both parts: 5 bytes of text give 21 bytes, with the tag starting at offset 5.
  std::string out(pt.size() + kTagSize, '\0');
  auto o = reinterpret_cast<uint8_t*>(out.data());
  if (!pt.empty()) n.gcm_aes256_encrypt(&ctx, pt.size(), o, bytes(pt));
  // The tag covers the ciphertext, so it is taken only after all of the text has been encrypted.
  n.gcm_aes256_digest(&ctx, kTagSize, o + pt.size());
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != AES256_KEY_SIZE) return fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != 12) return fail("cipher: incorrect nonce length given to GCM");
  // Also keeps the subtraction for ctLen from wrapping round. Exactly 16 bytes is valid input: a
  // tag over an empty text.
  if (sealed.size() < kTagSize) return fail("cipher: message authentication failed");
  auto api = nettleForCipher();
  if (!api) return fail(api.error());
  const NettleApi& n = **api;
  gcm_aes256_ctx ctx;
  startGcm(n, ctx, key, nonce, aad);
  const size_t ctLen = sealed.size() - kTagSize;
  std::string out(ctLen, '\0');
  // The text is written to out before its tag can be checked, so out must not leave this function
  // ahead of the comparison below.
  if (ctLen > 0) n.gcm_aes256_decrypt(&ctx, ctLen, reinterpret_cast<uint8_t*>(out.data()), bytes(sealed));
  uint8_t tag[kTagSize];
  n.gcm_aes256_digest(&ctx, kTagSize, tag);
  // The tag is compared in constant time, and nothing of an unauthenticated text is returned.
  if (!n.memeql_sec(tag, bytes(sealed) + ctLen, kTagSize)) {
    std::fill(out.begin(), out.end(), '\0');
    return fail("cipher: message authentication failed");
  }
  return out;
}

namespace {
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3 bytes become four 6-bit indexes into alpha: "Hi!" is 0x486921, which splits into 18, 6,
// 36, 33 and gives "SGkh".
std::string encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rem = data.size() - i;
  // One byte left fills two characters, the missing low bits being zero: "H" gives "SA==", or "SA"
  // without padding.
  if (rem == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rem == 2) {
    // Two bytes left fill three characters: "Hi" gives "SGk=".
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
  // Maps a character back to its index, with -1 for all outside the standard alphabet, including
  // '=' and the URL forms '-' and '_'.
  int rev[256];
  for (int& r : rev) r = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(kStd[k])] = k;
  // Line breaks are ignored, as decoders of stored data commonly allow.
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  // Checked after line breaks are dropped, so wrapped text passes, while unpadded text such as
  // "SGk" is refused.
  if (s.size() % 4) return fail("illegal base64 data at input byte " + std::to_string(s.size()));
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int padCount = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding counts only in the last two places of the final group. Elsewhere '=' falls through
      // to the table, where it is -1 and fails.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++padCount;
        continue;
      }
      // Nothing may follow padding within the group: "SG=k" fails at its last character.
      if (padCount) return fail("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = rev[static_cast<unsigned char>(c)];
      if (v[k] < 0) return fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((w >> 16) & 255);
    // Each '=' takes one byte off the group's three: "SGk=" yields two bytes and "SA==" one.
    if (padCount < 2) out += static_cast<char>((w >> 8) & 255);
    if (padCount < 1) out += static_cast<char>(w & 255);
  }
  return out;
}

std::string uuidV4() {
  auto b = randomBytes(16);
  if (!b) std::abort();
  std::string& r = *b;
  // The high half of byte 6 is the version, 4: 0xAB becomes 0x4B.
  r[6] = static_cast<char>((r[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10: 0xFF becomes 0xBF, so the fourth group
  // starts with 8, 9, a or b.
  r[8] = static_cast<char>((r[8] & 0x3F) | 0x80);
  std::string h = hexEncode(r);
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, which makes 36 characters with the
  // hyphens.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace solvaren::util
