// The file tools family: Read, Create, Write, Append, Edit, MultiEdit, Stat, Move, Copy, Delete,
// Mkdir, Tail, BatchWrite and TodoWrite.
#pragma once

namespace solvaren::tools {
class Registry;
}

namespace solvaren::tools::files {

void registerTools(Registry& registry);

}  // namespace solvaren::tools::files
