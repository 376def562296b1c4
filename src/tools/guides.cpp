/*
 * Holds the usage texts of the tools and hands them out by tool name. toolGuide looks the name up
 * in kGuides and returns a copy; "Execute" goes to executeGuide instead, which adds notes on the
 * platform and on strict mode to a fixed text. guidedToolNames builds its list from the same table
 * and puts Execute in by position, so the order of the table counts. The texts are plain literals
 * that read nothing from the tools, so a default, limit or answer quoted in one has to be changed
 * by hand together with the tool.
 */
#include "tools/guides.h"

#include <array>
#include <utility>

#include "tools/errors.h"
#include "tools/guards.h"

namespace solvaren::tools {

namespace {

// The GUIDE delimiter lets a text contain a closing parenthesis followed by a quote, which would
// end a plain raw string; the examples of Edit and MultiEdit have it. Backslashes stay as typed,
// so \n in an example reaches the reader as a JSON escape, not as a line break. The window of 2000
// lines stands both in the rules and in the first example, so the two change together.
constexpr std::string_view kRead = R"GUIDE(## Read — read a text file in line windows

Use for: source code, configuration, logs and any other UTF-8 text file.

DO NOT use for: .docx, .xlsx, .pptx or .pdf files — Read refuses them. Install the docs skill group with "/skill install-group docs" and run the matching *_to_md.py script through Execute, then Read the Markdown it writes.

Rules:
  - The output is the file's lines as plain text; no line numbers are added.
  - The default window is 2000 lines. For larger files paginate with offset and limit; a "[Showing lines A-B of N total]" header and a closing note tell you where to continue.
  - offset is the number of lines to skip: a missing offset (or 0) starts at line 1, offset 200 starts at line 201.
  - A missing file gives a "File not found" error: locate it with Glob or LS instead of retrying the same path.
  - Prefer absolute paths; a relative path resolves against the current working folder, and "~/" means the home folder.

Example:
  {"path": "/abs/path/main.go"}                              → lines 1-2000
  {"path": "/abs/path/main.go", "offset": 200, "limit": 100}  → lines 201-300)GUIDE";

// Describes what WriteTool::Execute does: mkdirAll for the parents, then a replacement through a
// temporary file. The hash check refuses only when the present file can be hashed and differs; a
// file that does not exist yet is written even when expected_hash is given.
constexpr std::string_view kWrite = R"GUIDE(## Write — create or overwrite a file atomically

Use for: new files and full rewrites. The content goes to a temporary file that a rename then puts in place, so readers never see the file half written. Prefer it over `echo > file` or here-documents in Execute, which the shell policy blocks.

Rules:
  - Missing parent folders are created.
  - It overwrites an existing file silently: use Edit or MultiEdit to change part of a file, Append to add to its end.
  - Pass large content in one call; the atomicity is per call.
  - Pass expected_hash (the SHA-256 from Stat with hash: true) to refuse the write when the file changed since you read it.

Example:
  {"path": "/abs/path/notes.md", "content": "# Notes\n"})GUIDE";

// Points to the Write guide for the parameters, so they are kept in one place. What it states
// itself is the answer, "File created: <path>", which differs from Write's "File written: <path>
// (N bytes)".
constexpr std::string_view kCreate = R"GUIDE(## Create — alias for Write

Functionally identical to Write (same parameters; an existing file is overwritten too), kept for legacy compatibility. It answers "File created: <path>". See the Write guide.)GUIDE";

// The quadratic cost comes from copying the old text at each call: 1000 appends of 1 KB to an
// empty file copy 0 + 1 + ... + 999 KB of old text, about 500 MB, to store 1 MB. The last write
// wins because each call renames its own copy over the file, which drops what another writer added
// in between.
constexpr std::string_view kAppend = R"GUIDE(## Append — append text to the end of a file

Use for: log lines, .gitignore entries, accumulator files. The file is created when it does not exist.

DO NOT use for: rewrites (use Write) or structural edits (use Edit or MultiEdit). Each call is a separate read-modify-write of the file, so calling it in a loop is quadratic in total input and output: gather the text and append it once.

Rules:
  - No line feed is added: include one at the end of your content when you want one.
  - Not atomic across concurrent writers (the last write wins).

Example:
  {"path": "/abs/path/.gitignore", "content": "dist/\n"})GUIDE";

// The old_str of the example covers two lines, as step 3 asks: "return None" alone may occur many
// times in a file, but together with its def line it is likely to occur once.
constexpr std::string_view kEdit = R"GUIDE(## Edit — exact-string replacement in a file

Use for: targeted changes to an existing file. old_str must match the file byte for byte, whitespace and indentation included; mismatched indentation is the first cause of failed edits.

Steps:
  1. Read the section of the file first.
  2. Copy old_str exactly from the Read output.
  3. Make old_str 2-3 lines long so that it occurs only once.
  4. For a block that repeats, pass line_hint (the approximate line of the wanted occurrence) or replace_all: true.

Rules:
  - It fails when old_str is not found or occurs more than once (unless replace_all or line_hint is given). When only whitespace differs, the edit is applied with whitespace normalization and the answer says so.
  - new_str is inserted verbatim.
  - Several edits to one file belong in MultiEdit, which is all-or-nothing.

Example:
  {"path": "/abs/path/app.py", "old_str": "def load():\n    return None", "new_str": "def load():\n    return read_config()"})GUIDE";

// Matching against the file as it was before the call makes the order of the edits irrelevant. For
// a file "a b" with the edits a to b and b to c the result is "b c"; applied one after the other,
// the second edit would find b twice.
constexpr std::string_view kMultiEdit = R"GUIDE(## MultiEdit — multiple Edits to one file in one call

Use for: several changes in one file. All edits apply or none does.

Rules:
  - Every edit is matched against the file as it was before the call, not against the result of the other edits, so the edits must not overlap; the answer names any two that do.
  - An old_str that is missing or occurs more than once (without a line_hint in that edit) aborts the call and leaves the file untouched.
  - A single change belongs in Edit; to replace every occurrence of one text use Edit with replace_all: true.

Example:
  {"path": "/abs/path/main.go", "edits": [
    {"old_str": "const version = \"1.0\"", "new_str": "const version = \"1.1\""},
    {"old_str": "log.Println(\"start\")", "new_str": "log.Println(\"starting\")"}
  ]})GUIDE";

// Agrees with BatchWriteTool::Execute, which goes on after a failed item and leaves the finished
// files in place. The reader needs the warning because an unsuccessful answer does not mean that
// nothing was written; only the listed failures have to be sent again.
constexpr std::string_view kBatchWrite = R"GUIDE(## BatchWrite — create many files in a single call

Use for: scaffolding and fixtures. Pass an array of objects, each with a path and its content. Each file is written in place, and the batch is not transactional: when file 3 fails, files 1 and 2 stay written, and the answer lists every success and failure.

A single file belongs in Write.

Example:
  {"files": [
    {"path": "/abs/path/src/index.ts", "content": "export {};\n"},
    {"path": "/abs/path/src/util.ts", "content": "export const x = 1;\n"}
  ]})GUIDE";

// The hash described here is the value that Write takes as expected_hash, so both guides must name
// the same algorithm. The size limit carries over too: for a file of 10 MiB or more, Stat gives no
// hash to pass on.
constexpr std::string_view kStat = R"GUIDE(## Stat — file/directory metadata

Use for: existence, size, permissions, modification time, and whether a path is a file, a folder or a symbolic link. Prefer it over `stat` or `ls -l` through Execute.

Rules:
  - A missing path is an error ("Path not found"): do not use the answer as an existence flag without checking for that error.
  - It is the cheapest call for a file's size.
  - Pass hash: true for the SHA-256 of a regular file under 10 MiB.

Example:
  {"path": "/abs/path/build/app.bin"})GUIDE";

// Without the sentence on hidden, a reader could take a .gitignore left out of the answer for a
// file that does not exist.
constexpr std::string_view kLS = R"GUIDE(## LS — list directory contents

Quick listing of one folder: folders first (their names end in "/"), then files, each with its mode, size and modification time, sorted by name. Prefer it over `ls` through Execute. Names beginning with "." are shown only with hidden: true.

Use Explore for a recursive overview and Glob for name patterns.

Example:
  {"path": "/abs/path/src"})GUIDE";

// rename(2) cannot carry data from one file system to another and fails with EXDEV. For such a
// move the reader has to combine Copy and Delete.
constexpr std::string_view kMove = R"GUIDE(## Move — move or rename a file/directory

Prefer it over `mv`. It is a plain rename: a move across file systems fails with the system's error.

Rules:
  - The source must exist.
  - The destination's parent folder is created.
  - An existing destination file is replaced without prompt or backup: Stat it first for a safe rename.

Example:
  {"src": "/abs/path/old_name.go", "dst": "/abs/path/pkg/new_name.go"})GUIDE";

// Merging means that entries found only at the destination survive: copying a folder with a and b
// onto one with b and c leaves a, the source's b, and c.
constexpr std::string_view kCopy = R"GUIDE(## Copy — copy a file or directory tree

Prefer it over `cp`. Folders are copied recursively, merging into an existing destination folder.

Rules:
  - For one file, dst is the path of the new file (a full file path, not just a folder).
  - Files at the destination are overwritten without prompting.

Example:
  {"src": "/abs/path/config.example.yaml", "dst": "/abs/path/config.yaml"})GUIDE";

// A folder takes two steps: a call without confirm reports the number of items, and a second one
// with confirm: true removes them. The two example lines are separate calls, one for a file and
// one for a folder, not one JSON value.
constexpr std::string_view kDelete = R"GUIDE(## Delete — remove a file or directory

USE WITH CARE: this operation is not reversible from within the agent.

Rules:
  - A file is removed at once. A folder needs confirm: true and is then removed with everything in it; without confirm the answer tells how many items the folder holds and nothing is removed.
  - Prefer it over `rm -rf`: dangerous rm patterns are blocked in the shell, while Delete acts only on the exact path given and never expands globs. Protected system and user folders are refused.
  - When the intent is unclear, Stat the path first and confirm its size and type.

Example:
  {"path": "/abs/path/tmp/output.log"}
  {"path": "/abs/path/tmp", "confirm": true})GUIDE";

// The remark that it is rarely needed holds for Append and BatchWrite as well, since both call
// mkdirAll on the parent folder before writing. What remains for Mkdir is a folder that is to stay
// empty for now.
constexpr std::string_view kMkdir = R"GUIDE(## Mkdir — create a directory (and parents)

Rarely needed on its own, since Write creates missing parent folders.

Rules:
  - It always works like `mkdir -p`: missing parents are created.
  - An existing folder is not an error.

Example:
  {"path": "/abs/path/assets/icons"})GUIDE";

// `tail -f` does not end by itself, so it would hold an Execute call until its time limit. The
// routing table in the Execute text gives the same advice, and the two should stay in agreement.
constexpr std::string_view kTail = R"GUIDE(## Tail — read the last N lines of a file

Use to peek at the end of a log without paging; cheaper than Read for large files.

Rules:
  - The default is the last 50 lines; change it with lines.
  - To follow a log that keeps growing, call Tail again later rather than running `tail -f`.

Example:
  {"path": "/abs/path/logs/server.log", "lines": 100})GUIDE";

// As worded, the filter works on the kept output, not on all that was ever printed. Of a command
// that printed 3 MiB, the first 2 MiB are out of reach, so a pattern that finds nothing does not
// prove the line was never printed.
constexpr std::string_view kBashOutput = R"GUIDE(## BashOutput — read output of a backgrounded Execute

Use after starting a long command with Execute and background: true, to learn whether it is still running or has finished and to read what it has printed so far.

Rules:
  - Pass the pid that the Execute call reported.
  - It shows the combined output the command has printed so far (the last 1 MiB of it).
  - The optional filter is a regular expression applied line by line to that output.
  - It answers at once; do not poll in a busy loop (wait with Sleep between checks).

Example:
  {"pid": 4321})GUIDE";

// A forced kill gives the command no chance to clean up, so its temporary or lock files may stay
// behind. The pid is the same one that BashOutput takes, reported by Execute for a background
// command.
constexpr std::string_view kKillProcess = R"GUIDE(## KillProcess — terminate a backgrounded Execute

Ends a long-running command at once (a forced kill, with no grace period).

Rules:
  - Pass the pid that the Execute call reported; any process id of the machine is accepted, so never guess one.
  - A process that has already ended gives an error, which is harmless.

Example:
  {"pid": 4321})GUIDE";

// Patterns appear at two levels of escaping. The list shows the bare expression, such as
// \w+Handler, while the example is JSON and doubles the backslash, \\w, so that one is left after
// parsing. Changing either to look like the other would teach a wrong pattern or invalid JSON.
constexpr std::string_view kGrep = R"GUIDE(## Grep — search file contents with ripgrep

Use for: definitions, call sites, configuration keys, log lines. Always prefer it over grep or rg through Execute.

The pattern is a ripgrep (RE2-style) regular expression:
  - \w+Handler — word characters
  - log\.Error|log\.Warn — alternatives, with escaped dots
  - interface\{\} — escaped braces
  - multiline: true with [\s\S]*? — a match that crosses lines

Filters: type (go, py, ts, …), glob (e.g. "*.yaml"), case_insensitive: true, fixed_string: true for literal text.
Output modes: content (the default: path:line:text for every match), files (matching paths only) and count (matches per file). In content mode, context, context_before and context_after add surrounding lines. max_results (default 100) caps the lines returned.

Example:
  {"pattern": "func \\w+Handler", "type": "go", "output_mode": "content", "context": 2})GUIDE";

// Because matching is relative, a file /abs/path/cmd/a/b.go searched from /abs/path/cmd is
// compared as a/b.go. A pattern that begins with /abs would therefore not fit it; the absolute
// part belongs in path.
constexpr std::string_view kGlob = R"GUIDE(## Glob — find files by path pattern

Use to locate files by name or path. Prefer it over `find` through Execute: the output is deterministic (walk order, names sorted within each folder) and skips .git, node_modules and build folders.

Patterns:
  - **/*.ts — at any depth
  - src/**/*.test.js — below src, at any depth below one folder
  - *.go — matches every .go file by its base name
  - for alternatives pass patterns: ["**/*.ts", "**/*.tsx"] (braces are not expanded)

Rules:
  - Paths are matched relative to the searched folder: the current working folder unless path says otherwise.
  - It does not search file contents (use Grep); Explore gives the broad picture.
  - max_results (default 200) caps the list.

Example:
  {"pattern": "**/*.go", "path": "/abs/path/cmd"})GUIDE";

constexpr std::string_view kFind = R"GUIDE(## Find — alias for Glob

Identical behaviour, kept for the habit of shell `find`: name becomes the pattern **/<name>, dir is the folder to search. See the Glob guide.)GUIDE";

// Only the first part of a key file is shown, so a long README still needs a Read afterwards. That
// is why the rules name Read among the tools for drilling down.
constexpr std::string_view kExplore = R"GUIDE(## Explore — structured overview of a directory tree

Get oriented in one call: source files counted per folder and extension, and the first part of the key files by convention (README, Makefile, go.mod, package.json, Dockerfile and the like).

When to use:
  - The user asks what a project holds.
  - Before working in an unknown folder.
  - Instead of a series of Glob, LS and Read calls on the README.

Rules:
  - Once per exploration: it is heavier than LS.
  - The output is structured; read it before drilling down with LS, Glob and Read.

Example:
  {"path": "/abs/path/project"})GUIDE";

// Forms a pair with WebFetch: the URL of a result is what the fetch takes. A snippet is only an
// extract, so the page itself still has to be fetched for details.
constexpr std::string_view kWebSearch = R"GUIDE(## WebSearch — search the web for information

Use for: documentation links, current events, unfamiliar interfaces, error messages. Never invent URLs: search first, then fetch.

Rules:
  - Each result carries a title, a snippet and a URL.
  - The query is plain text without special syntax.
  - Refine the query rather than fetching unpromising results.

Example:
  {"query": "ripgrep multiline regex flag"})GUIDE";

// max_length counts bytes, not letters: a Cyrillic text, with two bytes per letter in UTF-8, fills
// the default of 10000 after about 5000 letters.
constexpr std::string_view kWebFetch = R"GUIDE(## WebFetch — fetch and extract content from a URL

Use after a search result or a URL from the user. Prefer it over `curl` or `wget`. HTML pages come back as clean text; the tool does not run JavaScript, so pages built by scripts return little content.

Rules:
  - http and https addresses; an address without a scheme is fetched with https://.
  - An optional CSS selector (#id, .class or a tag name) narrows the extraction to the part of the page where it starts.
  - An optional prompt is placed in front of the text as your own extraction instruction; the page is not summarised for you.
  - Any status other than 200 is an error: search for another source instead of retrying.
  - max_length (default 10000 bytes) limits the text returned.

Example:
  {"url": "https://example.com/docs/install", "selector": "#main-content"})GUIDE";

// The numbering from 0 is the one that NotebookEdit expects in cell_number. If one of the two
// guides changed its base alone, edits would land one cell off.
constexpr std::string_view kNotebookRead = R"GUIDE(## NotebookRead — read a Jupyter notebook (.ipynb)

Use to inspect cells and outputs: cells are numbered from 0, code cells show their text outputs (errors, streams and text/plain results), markdown cells their text; images are not shown.

Do not use Read on notebooks: it gives the raw JSON.

Example:
  {"path": "/abs/path/analysis.ipynb"})GUIDE";

// The array is the whole notebook, not a set of changes: sending one cell for an existing file of
// ten would leave a notebook of one. Hence the pointer to NotebookEdit.
constexpr std::string_view kNotebookWrite = R"GUIDE(## NotebookWrite — create a complete Jupyter notebook

Generates a notebook from an array of cells, each with a type (code or markdown) and its source; an existing file is overwritten. To change one cell of an existing notebook use NotebookEdit.

Example:
  {"path": "/abs/path/demo.ipynb", "cells": [
    {"type": "markdown", "source": "# Demo"},
    {"type": "code", "source": "print(1 + 1)"}
  ]})GUIDE";

// An insert or delete shifts the cells behind it. With cells 0, 1 and 2, an insert at cell_number
// 1 makes the new cell number 2 and the former cell 2 number 3, so numbers read earlier are out of
// date from there on. Working from the last cell to the first avoids this.
constexpr std::string_view kNotebookEdit = R"GUIDE(## NotebookEdit — edit a single cell in a notebook

Pass the path, a 0-based cell_number, edit_mode (replace, insert or delete) and, for replace and insert, new_source (with cell_type code or markdown when needed).

Rules:
  - A cell_number out of range is an error: run NotebookRead first.
  - insert puts the new cell after cell_number; -1 puts it first.

Example:
  {"path": "/abs/path/demo.ipynb", "cell_number": 1, "edit_mode": "replace", "new_source": "print(2 + 2)"})GUIDE";

// The fixed part of the Execute guide; it is not in kGuides because its ending depends on the
// platform and on a feature flag. The tools that the routing table recommends all have entries in
// kGuides, but nothing ties the two together, so a renamed tool has to be changed in both. The
// limit on pipes counts commands: a | b | c is allowed, a fourth command is not.
constexpr std::string_view kExecuteBase = R"GUIDE(## Execute — running shell commands

Use Execute for builds, tests, git operations and running scripts or binaries. For file-system and search tasks prefer the dedicated tools.

Routing table (use dedicated tool, NOT shell):
| Task | Tool | NOT |
|---|---|---|
| Read a file | Read | cat, head, tail, less |
| Search file contents | Grep | grep, rg, ag |
| Find files by name/glob | Glob / Find | find, ls with wildcards |
| Edit a file | Edit, MultiEdit | sed, awk, perl -i |
| Write/create a file | Write, Create | echo > file, cat <<EOF > file, tee |
| Append to a file | Append | >> in shell |
| Move / rename | Move | mv |
| Copy | Copy | cp |
| Delete | Delete | rm |
| Make directory | Mkdir | mkdir -p |
| File info / stat | Stat | stat, ls -l |
| List directory | LS | ls |
| Tail (last N lines) | Tail | tail -f |
| Fetch a URL | WebFetch | curl, wget |
| Web search | WebSearch | (none) |

Shell usage rules:
  - Prefer program+args mode: program="python", args=["x.py","-v"].
  - Use command-string mode only for shell features: pipes (at most three commands, two |) and glob expansion.
  - A command string may not chain commands: ;, &&, || and line breaks are refused, and so are loops and conditionals (for (, while (, if (, ...). Run each step as its own Execute call: `git pull && make test` is refused, so run git pull, then make test.

Blocked by security policy (will return an error):
  - Output redirection (>, >>, tee): use Write/Create/Append instead.
  - Command substitution $(...) or backticks: run the inner command as a separate Execute call.
  - Process substitution <(...) / >(...).
  - Reading /proc/*/environ, /dev/tcp, UNC paths, device files.
  - zsh-dangerous builtins (zmodload, sysopen, ztcp, ...).

Timeouts & background:
  - A default time limit applies when none is given; pass 'timeout' (seconds) to override.
  - Long-running commands go to the background (background: true); the reply gives the process id. Check with BashOutput whether it is still running and read its output so far; end it with KillProcess.

Working directory:
  - Prefer absolute paths; instead of prefixing the command with 'cd foo &&', pass 'workdir' with a command string, or 'cwd' with program+args.)GUIDE";

// Builds a new string at each call: the fixed text, then exactly one platform note, then the
// strict mode note when it applies.
std::string executeGuide() {
  std::string guide(kExecuteBase);
  // The comparison relies on the exact lower-case spelling that GetPlatform returns. Linux and
  // macOS share the other branch, where the name itself is put into the note, for example
  // "Platform note (linux)".
  if (GetPlatform() == "windows") {
    guide += "\n\nPlatform note (windows): Execute runs under cmd.exe — POSIX-only\nfeatures like heredoc do not apply.";
  } else {
    guide += "\n\nPlatform note (" + GetPlatform() + "): Execute runs command strings under bash.";
  }
  // Asked at each call, unlike the platform, which is fixed on first use; a caller that keeps the
  // returned text also keeps the state of the flag at that moment.
  if (FeatureEnabled("strict_mode")) {
    guide +=
        "\n\nSTRICT MODE active: any use of shell chaining or program+args that could\nbe rewritten as a dedicated "
        "tool call will be flagged. Prefer dedicated tools.";
  }
  return guide;
}

// Pairs each name with its text; the views point at literals, so they stay valid for the whole
// run. The count of 25 must follow the entries: too small does not compile, while too large
// compiles and leaves pairs with empty names at the end. guidedToolNames relies on BashOutput
// being at index 14.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kGuides = {{
    {"Read", kRead},
    {"Write", kWrite},
    {"Create", kCreate},
    {"Append", kAppend},
    {"Edit", kEdit},
    {"MultiEdit", kMultiEdit},
    {"BatchWrite", kBatchWrite},
    {"Stat", kStat},
    {"LS", kLS},
    {"Move", kMove},
    {"Copy", kCopy},
    {"Delete", kDelete},
    {"Mkdir", kMkdir},
    {"Tail", kTail},
    {"BashOutput", kBashOutput},
    {"KillProcess", kKillProcess},
    {"Grep", kGrep},
    {"Glob", kGlob},
    {"Find", kFind},
    {"Explore", kExplore},
    {"WebSearch", kWebSearch},
    {"WebFetch", kWebFetch},
    {"NotebookRead", kNotebookRead},
    {"NotebookWrite", kNotebookWrite},
    {"NotebookEdit", kNotebookEdit},
}};

}  // namespace

// The name must match exactly, case included: "read" finds nothing and gives an empty string, as
// does any tool without a guide. BasicTool::LongPrompt passes the name given to its constructor,
// so that name and the key in the table have to agree.
std::string toolGuide(std::string_view name) {
  if (name == "Execute") return executeGuide();
  for (const auto& [n, text] : kGuides) {
    if (n == name) return std::string(text);
  }
  return {};
}

// The list is built once, on the first call, and the returned reference stays valid afterwards. It
// holds 26 names, the 25 of the table and Execute, so each name in it gets a text from toolGuide.
const std::vector<std::string>& guidedToolNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& [n, text] : kGuides) v.emplace_back(n);
    // Index 14 is BashOutput in the table, counted from 0, so Execute lands between Tail and
    // BashOutput. An entry added or removed before BashOutput shifts that place, and the number
    // has to move with it; with fewer than 14 entries the position would lie outside the vector.
    v.insert(v.begin() + 14, "Execute");  // beside the other shell tools
    return v;
  }();
  return names;
}

}  // namespace solvaren::tools
