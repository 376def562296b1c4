// The console's editor launcher.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace solvaren::console {

// Opens one file in the user's editor on the console's terminal and waits until the editor
// ends: EDITOR, else VISUAL, else the first of code, vim, nano, vi on the search path, else
// nano, started as one program name with the path as its only argument (no shell). Prints
// "Abrindo no <editor>..." before it starts and "✗ Erro ao abrir editor: <error>" when it
// cannot start or ends with a non-zero status. Returns the editor's name, or that error.
util::Result<std::string> openInEditor(const std::filesystem::path& path);

}  // namespace solvaren::console
