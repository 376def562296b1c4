// The file tools family: Read, Create, Write, Append, Edit, MultiEdit, Stat, Move, Copy, Delete,
// Mkdir, Tail and BatchWrite.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::files {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::files
