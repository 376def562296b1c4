// The text an approval shows: what the call will do, in a form the user can read without being
// misled. A shell call shows its whole command line (program and every argument, quoted as a
// shell would need them); every target has its control and invisible characters written out, so
// an embedded line break or terminal sequence can neither hide a part nor fake another line.
#pragma once

#include <string>
#include <string_view>

#include "agent/tool_runner.h"
#include "types/tool_call.h"

namespace solvaren::rationalizer {

// A word as a POSIX shell reads it back: bare when it holds only characters that need no
// quoting, '' when empty, $'...' (with \n, \t, \xHH, \uHHHH escapes) when it holds control or
// invisible characters or bytes that are not UTF-8, otherwise single-quoted.
std::string shellQuote(std::string_view word);

// The text unchanged when every character is visible; otherwise the whole text in the $'...'
// form above.
std::string visibleText(std::string_view text);

// What the shell call will run: in the program form the program and the text items of `args`
// each shell-quoted and joined by blanks (what the tool executes); in the command form the
// command (command, cmd, script) made visible. "" when the call names neither.
std::string executeCommandLine(const types::ToolCall& call);

// The approval's description: the action, a blank and what the call touches: for a shell call
// the whole command line; for a call naming paths each path as written, followed by " -> " and
// the place it resolves to when that differs (one path made visible, several each shell-quoted);
// otherwise the target made visible.
std::string approvalDescription(const types::ToolCall& call, std::string_view action,
                                const agent::Clearance& clearance);

}  // namespace solvaren::rationalizer
