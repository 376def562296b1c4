// Writing the asset files a compiled-in skill carries into its skill folder.
#pragma once

#include <map>
#include <string>

#include "util/error.h"

namespace solvaren::skills {

// Writes each asset (relative path with "/" separators → bytes) below folder, in no fixed order.
// A file that already holds exactly the same bytes is left alone. Each file is written to a
// temporary ".solvaren-asset-<random>" in folder and renamed onto its target (three attempts,
// 50 ms apart); after three failed renames the target is written directly. Nothing is written
// outside folder: a link (or a file) where a folder is expected fails, and no write follows a
// link. The first failure ends the operation, leaving what was written:
//   "mkdir <parent folder>: <cause>", "write <relative path>: <cause>" with the cause
//   "create temp: …", "write temp: …", "close temp: …" or "fallback write: …".
util::Status materializeAssets(const std::string& folder, const std::map<std::string, std::string>& assets);

}  // namespace solvaren::skills
