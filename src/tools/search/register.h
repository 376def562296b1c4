// The search tools family: LS, Grep, Glob, Find and Explore.
#pragma once

namespace solvaren::tools {
class Registry;
}

namespace solvaren::tools::search {

void registerTools(Registry& registry);

}  // namespace solvaren::tools::search
