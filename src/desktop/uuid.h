// Random identifiers of the window (project and approval ids): a UUID version 4 in its canonical
// lower-case form. Unlike util::uuidV4, a failing random source is an error value here, so a
// window operation can refuse instead of ending the process.
#pragma once

#include <string>

#include "util/error.h"

namespace solvaren::desktop {

util::Result<std::string> newUUID();

}  // namespace solvaren::desktop
