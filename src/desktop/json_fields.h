// Strict readers of one optional member of a stored JSON object, as the window's files are
// decoded: an absent or null member keeps the zero value; a member of another kind fails with
// "cannot decode <key>: want <kind>, got <type>", which makes the whole document unreadable.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

util::Status readString(const util::Json& j, const char* key, std::string& out);
util::Status readInt(const util::Json& j, const char* key, int64_t& out);
util::Status readBool(const util::Json& j, const char* key, bool& out);

}  // namespace solvaren::desktop
