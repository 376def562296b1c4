// The places that hold a user's credentials (keys, cloud tokens, environment files): one list,
// so the firewall's rule that asks before one is read (confirm_credentials) and the searches that
// walk a tree and read what they find name the same places. A search leaves them out below its
// folder (Grep never prints them unasked); a credential named as the place itself is judged, and
// asked about, as such.
#pragma once

#include <string>
#include <vector>

namespace solvaren::tools {

// The firewall's patterns over a whole path ("*/.ssh/*": anything inside a .ssh folder).
const std::vector<std::string>& credentialPatterns();
// The same places as the names a walk meets, in ignore-file form (a folder's name, or a file's:
// ".ssh", ".env", "credentials*"), each matching at any depth.
const std::vector<std::string>& credentialNames();

}  // namespace solvaren::tools
