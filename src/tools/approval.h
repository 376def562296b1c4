// The text an approval shows, produced from the mapped call (resolve_call.h) and its tool's
// record, so the window's approval event, the console's confirmation box and the probe all show
// what will run: the action and what the call touches (each path as written and the place it
// resolves to when that differs), the facts the tool knows about the call (the whole command line
// of a shell call, the process a pid names, the folder a worktree goes to), and every other
// argument of the mapped call as key=value, unless its record declares that it does not change
// what runs (ToolSpec::quiet). Everything is written so nothing in it hides: every hidden
// character (util/hidden_chars.h: controls, format characters, characters drawn as nothing) is
// written out, so an embedded line break or terminal sequence can neither hide a part nor fake
// another line, and a name cannot pass for another it looks like.
#pragma once

#include <string>
#include <string_view>

#include "tools/resolve_call.h"
#include "util/json.h"
#include "util/shell_words.h"

namespace solvaren::tools {

// Words quoted as a shell reads them back, and texts with their hidden characters written out
// (util/shell_words.h).
using util::shellQuote;
using util::visibleText;

// "<action> <what>": see the header comment. A call whose classification has no target names
// its tool first ("execute KillProcess ...", "execute Delete /p/a").
std::string approvalText(const ResolvedCall& call);

// An argument's value as an approval shows it: a text shell-quoted, anything else as compact
// JSON, shell-quoted when it needs it.
std::string argumentText(const util::Json& value);

}  // namespace solvaren::tools
