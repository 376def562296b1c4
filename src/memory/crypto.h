// Encryption of the memory layer files at rest: AES-256-GCM under a random 32-byte key that is
// created once with the system's cryptographic random source and kept in a key file of the
// per-user folder (mode 0600). The stored form is standard Base64 of nonce (12 bytes) followed
// by the sealed data; every encryption draws a fresh nonce. The key is never logged or shown.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::memory {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;

// ~/.solvaren/memory.key
std::string defaultKeyPath();

// The key file in use (tests point it at a folder of their own). Empty restores the default.
void setKeyPath(std::string path);
std::string keyPath();

// Reads the key, creating the key file with a new random key when it does not exist yet.
// A key file of the wrong size is an error and is left untouched (earlier layers stay
// readable once it is repaired).
util::Result<std::string> getMachineKey();
// Reads the key without ever creating one; NotFound when there is no key file.
util::Result<std::string> readMachineKey();

// Errors: "failed to get machine key: ...", "failed to create cipher: ...",
// "failed to generate nonce: ...".
util::Result<std::string> Encrypt(std::string_view plaintext);
// Errors: "failed to get machine key: ...", "failed to decode base64: ...",
// "ciphertext too short", "failed to decrypt: ...".
util::Result<std::string> Decrypt(std::string_view text);
// False for data starting with "{" or "["; otherwise whether it is standard Base64 (line ends
// ignored). Empty data counts as encrypted.
bool IsEncrypted(std::string_view data);

}  // namespace solvaren::memory
