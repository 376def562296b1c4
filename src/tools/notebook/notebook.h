// Jupyter notebooks (.ipynb, JSON notebook format 4; format 3 is read in the form of 4, its
// "nbformat" kept at 3, and never written back): the in-memory model, its reader and
// writer, and the text NotebookRead shows. Keys the model does not name (cell ids, attachments,
// further keys of the notebook) are kept as read and written back after the named keys.
//
// File form: the notebook indented by two blanks, then one newline; the notebook's keys in the
// order nbformat, nbformat_minor, metadata, cells, and each cell's in the order cell_type,
// metadata, source, outputs, execution_count; map keys sorted at every depth; <, > and & inside
// texts written as \u003c, \u003e and \u0026. A code cell always carries outputs ([] when none)
// and execution_count (null when none); any other cell only a non-empty outputs list and a set
// counter. A file is replaced through the file tools' atomic writer, never removed first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::tools::notebook {

struct NotebookCell {
  std::string CellType;                          // "code", "markdown" or another type
  util::Json Metadata = util::Json::object();
  std::vector<std::string> Source;               // lines, each but the last ending in "\n"
  std::vector<util::Json> Outputs;               // objects
  std::optional<int64_t> ExecutionCount;
  util::Json Extra = util::Json::object();       // keys not named above
};

struct Notebook {
  int64_t NBFormat = 0;
  int64_t NBFormatMinor = 0;
  util::Json Metadata = util::Json::object();
  std::vector<NotebookCell> Cells;
  util::Json Extra = util::Json::object();
};

// The largest notebook file read, and the most JSON values it may hold: every value costs far
// more in memory than its bytes (an empty cell, "{}", some hundred bytes), so both are bounded
// before anything is built.
inline constexpr size_t kMaxNotebookBytes = 32u << 20;
inline constexpr size_t kMaxNotebookValues = 500000;

// Errors: "notebook path must end with .ipynb: <path>", the file's read error (a FIFO or a device
// is refused at once), "<path> is larger than the 33554432 bytes a notebook tool can read whole",
// "<path> holds more than the 500000 JSON values a notebook tool can read", "invalid ipynb JSON:
// <reason>", "<path> is a version <n> notebook: only versions 3 and 4 are read" (formats 1 and 2),
// "invalid notebook structure (missing nbformat/cells)".
util::Result<Notebook> readNotebook(const std::string& path);
// The file form above; creates the parent folder (0755) when needed.
util::Status writeNotebook(const std::string& path, const Notebook& nb);
std::string encodeNotebook(const Notebook& nb);

std::vector<std::string> sourceToLines(std::string_view text);
std::string linesToSource(const std::vector<std::string>& lines);
std::string kernelDisplayName(const Notebook& nb);
// The text of a code cell's outputs; with limit > 0, longer text is cut to limit bytes (on a
// character boundary) followed by "\n...".
std::string extractCellOutput(size_t limit, const NotebookCell& cell);
std::string formatNotebook(const std::string& path, const Notebook& nb);

// Whether the notebook's format requires an id on every cell (4.5 and later).
bool requiresCellIds(const Notebook& nb);
// An id no cell of the notebook carries yet.
std::string freshCellId(const Notebook& nb);

}  // namespace solvaren::tools::notebook
