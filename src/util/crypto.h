// SHA-256 and AES-256-GCM (GNU Nettle's), random bytes from the kernel, base64 and UUIDs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::util {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string hexEncode(std::string_view bytes);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string raw();  // the 32 bytes of the digest; ends it (the object starts over)
  std::string hex();  // the same as 64 lower-case hex digits

 private:
  struct State;
  std::unique_ptr<State> state_;
};
Result<std::string> hexDecode(std::string_view hex);

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);
std::string randomHex(size_t nBytes);  // aborts only if the random source is broken

// AES-256-GCM with a 12-byte nonce; the sealed form is ciphertext followed by the 16-byte tag.
Result<std::string> aesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plaintext,
                               std::string_view aad = {});
Result<std::string> aesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed,
                               std::string_view aad = {});

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);  // standard alphabet, padding required
std::string base64UrlEncode(std::string_view data);       // URL alphabet, no padding

std::string uuidV4();

}  // namespace solvaren::util
