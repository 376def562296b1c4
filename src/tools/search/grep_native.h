// The Grep tool's search options and its built-in engine. The built-in engine answers with the
// text ripgrep prints for the same arguments (the same files, lines and forms), so the tool
// reads the same whether or not ripgrep is installed: ignore files and hidden names, binary
// files, the excluded folders, per-file match limits, context, counts, file lists, long-line
// notes and multi-line matches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/context.h"

namespace solvaren::tools::search {

struct grepOptions {
  std::string pattern;
  std::string path = ".";
  int64_t maxResults = 100;
  bool caseInsensitive = false;
  std::string outputMode = "content";
  int64_t contextBefore = 0;
  int64_t contextAfter = 0;
  int64_t context = 0;
  std::string type;
  std::string glob;
  bool multiline = false;
  bool fixedString = false;
};

// The names ripgrep is told to leave out, as "--glob !<name>".
const std::vector<std::string>& grepExcludeGlobs();
// The file types both engines know, each with ripgrep's globs for it.
struct FileType {
  const char* name;
  std::vector<const char*> globs;
};
const std::vector<FileType>& grepFileTypes();
// True when the file's name belongs to the named type; false for an unknown name.
bool matchFileType(std::string_view path, std::string_view type);

// ripgrep's arguments for these options, in order, ending with "--", the pattern and the path.
std::vector<std::string> ripgrepArgs(const grepOptions& o);

struct NativeOutput {
  std::string out;      // what ripgrep would print on standard output
  bool failed = false;  // ripgrep would end with a failure status (nothing found, bad input)
};

// Runs the built-in engine on o.path (home shorthand already applied). Stops when ctx ends,
// with what was found so far, and once the output is known to be longer than o.maxResults lines.
NativeOutput nativeSearch(const util::Context& ctx, const grepOptions& o);

}  // namespace solvaren::tools::search
