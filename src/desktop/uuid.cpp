/*
 * Formats 16 random bytes as a version 4 UUID.
 */
#include "desktop/uuid.h"

#include "util/crypto.h"

namespace solvaren::desktop {

util::Result<std::string> newUUID() {
  auto b = util::randomBytes(16);
  if (!b) return util::fail(util::wrap("making an id", b.error()));
  std::string& r = *b;
  // Sets the version and keeps the low four bits: 0xAB becomes 0x4B.
  r[6] = static_cast<char>((r[6] & 0x0F) | 0x40);
  // Sets the variant bits: 0xFF becomes 0xBF.
  r[8] = static_cast<char>((r[8] & 0x3F) | 0x80);
  std::string h = util::hexEncode(r);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace solvaren::desktop
