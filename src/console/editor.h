// The console's editor launcher: opens one file in the user's editor on the console's terminal
// and waits until the editor ends.
//
// The editor is EDITOR, else VISUAL, else the first of code, vim, nano and vi found on PATH, else
// nano. Its value is one program name, looked up on PATH, and the file's path is its only
// argument: no shell is involved, so neither is ever re-interpreted ("vim -u x" is a program of
// that name, and fails). The editor inherits the console's standard streams and has the session's
// terminal to itself (the console reads none of its keys, its modes as the console found them).
// In a session whose process group has the terminal, the editor runs as a shell's job: its own
// process group, the terminal's foreground group while it runs; the session's SIGHUP and SIGTERM
// are passed on to that group (SIGKILL follows when it has not ended a moment later), and when
// the editor stops (its stop key) the session stops with it and gives it the terminal back once
// continued. Otherwise it shares the console's group, and the console ignores SIGINT and SIGQUIT
// while it runs (the editor gets them with their default meaning). Standard input's terminal
// settings are put back as they were once it has ended, also when it fails or leaves the terminal
// in another mode.
//
// Runs on the console's thread and blocks it for the editor's whole session.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace solvaren::console {

// The editor the launcher would start now (see above).
std::string editorCommand();

// Starts editorCommand() with `path` as its only argument and waits for it. Returns the editor's
// name. Errors: the editor is not found or cannot be started ("exec: \"prog -x\": executable file
// not found in $PATH"), or it ended with a non-zero code ("exit status 1") or by a signal
// ("signal: Killed"). Callers print
// "Abrindo no <editorCommand()>..." before the call and "✗ Erro ao abrir editor: <error>" after a
// failure.
util::Result<std::string> openInEditor(const std::filesystem::path& path);

}  // namespace solvaren::console
