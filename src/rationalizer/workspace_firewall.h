// What a workspace asks of the console's firewall: the workspace path, and the firewall lists of
// its RULES.yaml (strict confinement on, one rule per deny and confirm entry, the allowed file
// extensions). A project's rules and extensions replace those of the project before it; the
// built-in rules and rules the console added itself stay.
#pragma once

#include <string>
#include <vector>

namespace solvaren::firewall {
class Firewall;
}
namespace solvaren::workspace {
class Workspace;
}

namespace solvaren::rationalizer {

// Applies ws to fw; the report lines for standard output (each ending in a line end), none when
// the workspace has no rules file.
std::vector<std::string> applyWorkspaceToFirewall(firewall::Firewall& fw, const workspace::Workspace& ws);

}  // namespace solvaren::rationalizer
