// Unpacking the office runtime's archive (tar compressed with Zstandard) and swapping it into
// place. Unpacking writes regular files and folders inside the target folder only: every path is
// opened component by component without following links, so nothing is ever written through a
// link; a link is made only when the place it really points to (links inside followed) stays
// inside, and links are checked again once the archive is unpacked; permission bits are capped at
// 0755 (no setuid, setgid or sticky); hard links, devices and FIFOs are skipped; the total size
// and the number of entries are bounded.
#pragma once

#include <cstdint>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::runtime {

struct ExtractLimits {
  int64_t maxBytes = int64_t{8} << 30;  // bytes unpacked in all
  int64_t maxEntries = 500'000;
};

// Unpacks archive into dest (an existing folder).
util::Status extractTarZst(const util::Context& ctx, const std::string& archive, const std::string& dest,
                           const ExtractLimits& limits = {});

// The converter under root: the first of the fixed candidates that exists, else the first
// non-folder named "soffice" of a walk in byte order; "soffice binary not found in extracted
// archive" otherwise.
util::Result<std::string> findSoffice(const std::string& root);

// Unpacks into "<dest>.staging", finds the converter, then swaps the staging folder into dest
// (the old dest kept in "<dest>.old" until the swap has succeeded). Returns the converter's path
// under dest.
util::Result<std::string> ExtractAndInstall(const util::Context& ctx, const std::string& archive,
                                            const std::string& dest, const ExtractLimits& limits = {});

}  // namespace solvaren::runtime
