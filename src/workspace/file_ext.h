// File-name extensions as the snapshot and the project scan compare them: lower-cased, from the
// last "." of the name on.
#pragma once

#include <string>
#include <string_view>

namespace solvaren::workspace {

// The lower-cased extension of a name: from its last "." to the end; empty without a ".".
std::string lowerExt(std::string_view name);

// The lower-cased extension written into buf (no allocation); empty without a "." or when
// longer than the buffer, which no extension worth comparing is.
std::string_view lowerExtInto(std::string_view name, char (&buf)[16]);

}  // namespace solvaren::workspace
