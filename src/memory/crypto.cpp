#include "memory/crypto.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/files.h"
#include "util/walk.h"
#include "util/project_fs.h"
#include "util/place.h"
#include "util/secret_text.h"

namespace solvaren::memory {
namespace {

std::mutex& keyPathMu() {
  static std::mutex mu;
  return mu;
}

std::string& keyPathOverride() {
  static std::string p;
  return p;
}

util::Result<std::string> readKey(const std::string& path) {
  auto data = util::readFile(path);
  if (!data) return data;
  if (data->size() != kKeySize)
    return util::fail(fmt::format("key file {} holds {} bytes, want {}", path, data->size(), kKeySize));
  util::registerSecretText(*data);  // no tool result carries it
  return data;
}

// Removes what key creations killed half-way left beside the key file: the temporaries of
// util::createAtomically that no writer holds (".memory.key.tmp-<10 of [0-9a-z]>") and those of
// the earlier form "memory.key.tmp-<hex>", regular files of this user. Each holds a full key.
void removeStaleKeyTemporaries(const std::string& path) {
  util::removeStaleTempSiblings(path);
  const std::string prefix = util::baseName(path) + ".tmp-";
  auto dir = util::openProjectFolder(util::dirName(path), "", false);
  if (!dir) return;
  for (const auto& e : util::listDir(util::dirName(path), {.sorted = false}).entries) {
    std::string_view name = e.name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string_view hex = name.substr(prefix.size());
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    struct stat st;
    if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
      util::ignoreResult(util::removeEntryAt(dir->get(), e.name), "a stale copy that cannot go is tried again at the next start");
  }
}

// Creates the key file holding a new random key unless another process got there first; the
// file appears whole or not at all (written aside, then put in place without replacing
// anything). Temporaries a killed creation left behind go at every creation.
util::Result<std::string> createKey(const std::string& path) {
  auto key = util::randomBytes(kKeySize);
  if (!key) return key;
  std::string dir = util::dirName(path);
  if (auto st = util::mkdirAll(dir, util::kDirMode); !st) return util::fail(st.error());
  auto made = util::createAtomically(path, *key, util::kSecretFileMode, /*masked=*/false);
  removeStaleKeyTemporaries(path);
  if (!made) {
    if (made.error().is(util::ErrorCode::Exists)) return readKey(path);
    return util::fail(made.error());
  }
  util::registerSecretText(*key);  // no tool result carries it
  return key;
}

// Line breaks inside a Base64 text are ignored, as decoders of wrapped text do.
std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\n' && c != '\r') out.push_back(c);
  return out;
}

util::Result<std::string> loadKey(bool create) {
  std::string path = keyPath();
  auto key = readKey(path);
  if (key || !create || !key.error().is(util::ErrorCode::NotFound)) return key;
  return createKey(path);
}

}  // namespace

std::string defaultKeyPath() { return util::joinPath(util::solvarenDir(), "memory.key"); }

void setKeyPath(std::string path) {
  std::lock_guard lk(keyPathMu());
  keyPathOverride() = std::move(path);
}

std::string keyPath() {
  std::lock_guard lk(keyPathMu());
  return keyPathOverride().empty() ? defaultKeyPath() : keyPathOverride();
}

util::Result<std::string> getMachineKey() { return loadKey(true); }

util::Result<std::string> readMachineKey() { return loadKey(false); }

util::Result<std::string> Encrypt(std::string_view plaintext) {
  auto key = getMachineKey();
  if (!key) return util::fail(util::wrap("failed to get machine key", key.error()));
  auto nonce = util::randomBytes(kNonceSize);
  if (!nonce) return util::fail(util::wrap("failed to generate nonce", nonce.error()));
  auto sealed = util::aesGcmSeal(*key, *nonce, plaintext);
  if (!sealed) return util::fail(util::wrap("failed to create cipher", sealed.error()));
  return util::base64Encode(*nonce + *sealed);
}

util::Result<std::string> Decrypt(std::string_view text) {
  // Reading never creates a key: without a key file nothing can have been encrypted.
  auto key = loadKey(false);
  if (!key) return util::fail(util::wrap("failed to get machine key", key.error()));
  std::string compact = withoutLineBreaks(text);
  auto data = util::base64Decode(compact);
  if (!data) return util::fail(util::wrap("failed to decode base64", data.error()));
  // Only the canonical form is accepted, so that any changed character fails instead of
  // slipping through in the unused bits of the last group.
  if (util::base64Encode(*data) != compact)
    return util::fail(util::wrap("failed to decode base64", util::Error("non-canonical trailing bits")));
  if (data->size() < kNonceSize) return util::fail("ciphertext too short");
  auto plain = util::aesGcmOpen(*key, std::string_view(*data).substr(0, kNonceSize),
                                std::string_view(*data).substr(kNonceSize));
  if (!plain) return util::fail(util::wrap("failed to decrypt", plain.error()));
  return plain;
}

bool IsEncrypted(std::string_view data) {
  if (data.empty()) return true;
  if (data[0] == '{' || data[0] == '[') return false;
  return util::base64Decode(withoutLineBreaks(data)).has_value();
}

}  // namespace solvaren::memory
