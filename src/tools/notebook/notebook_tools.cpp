/*
 * Turns the parameters of a call into a read, a fresh build or a change of one notebook held in
 * memory. Each Execute resolves the path first and works on a Notebook local to that call, so the
 * tools keep no state between calls. The two writing tools hand the whole model to writeNotebook
 * as their last step, which is why an early return leaves the file alone.
 */
#include "tools/notebook/notebook_tools.h"

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "tools/notebook/notebook.h"
#include "util/gofmt.h"
#include "util/strings.h"

namespace solvaren::tools::notebook {

namespace {

// A text parameter trimmed of blanks and lower-cased; "" when absent or not a text.
std::string normalised(const Params& params, std::string_view key) {
  return util::toLower(util::trimSpace(paramString(params, key).value_or("")));
}

// A missing path and an empty one give the same error. Blanks are not trimmed here, unlike in
// normalised, because they can belong to a file name.
util::Result<std::string> requiredPath(const Params& params) {
  auto path = paramString(params, "path");
  if (!path || path->empty()) return util::fail("missing param: path");
  return files::ResolvePath(*path);
}

// The types a caller may ask for. A raw cell already in a notebook can still be replaced when
// cell_type is left out, because only a given type is checked.
bool knownCellType(std::string_view t) { return t == "code" || t == "markdown"; }

}  // namespace

NotebookReadTool::NotebookReadTool() : BasicTool("NotebookRead") {}

util::Result<Result> NotebookReadTool::Execute(const util::Context&, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail(path.error());
  auto nb = readNotebook(*path);
  if (!nb) return Result::failure(nb.error().message);
  return Result::ok(formatNotebook(*path, *nb));
}

NotebookWriteTool::NotebookWriteTool() : BasicTool("NotebookWrite") {}

util::Result<Result> NotebookWriteTool::Execute(const util::Context&, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail(path.error());
  std::string kernel = paramString(params, "kernel").value_or("");
  const util::Json* cells = paramValue(params, "cells");
  if (cells == nullptr) return util::fail("missing param: cells");
  // A value other than a list cannot be read as a list of {type, source}.
  if (!cells->is_array()) return util::fail("cells must be array of {type, source}");

  Notebook nb;
  // Format 4.2 lies below 4.5, where cell ids become required, so the cells built below carry
  // none.
  nb.NBFormat = 4;
  nb.NBFormatMinor = 2;
  nb.Metadata = {{"kernelspec",
                  {{"display_name", "Python 3"}, {"language", "python"}, {"name", kernel.empty() ? "python3" : kernel}}},
                 {"language_info", {{"name", "python"}}}};
  // The first bad entry ends the call, even when earlier cells were already built. An entry
  // without a source is accepted and becomes an empty cell.
  for (const auto& c : *cells) {
    if (!c.is_object()) return util::fail("cells must be array of objects with {type, source}");
    std::string type = normalised(c, "type");
    if (!knownCellType(type))
      return util::fail(fmt::format("invalid cell type: {} (expected code|markdown)", util::quote(type)));
    NotebookCell cell;
    cell.CellType = std::move(type);
    cell.Source = sourceToLines(paramString(c, "source").value_or(""));
    nb.Cells.push_back(std::move(cell));
  }
  // An empty list passes the array check and skips the loop, so it is caught here.
  if (nb.Cells.empty()) return util::fail("cells cannot be empty");

  if (auto written = writeNotebook(*path, nb); !written) return Result::failure(written.error().message);
  return Result::ok(fmt::format("Notebook written: {} ({} cells)", *path, nb.Cells.size()));
}

NotebookEditTool::NotebookEditTool() : BasicTool("NotebookEdit") {}

util::Result<Result> NotebookEditTool::Execute(const util::Context&, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail(path.error());
  auto number = paramInt(params, "cell_number");
  if (!number) return util::fail("missing/invalid param: cell_number");
  const int64_t c = *number;
  std::string mode = normalised(params, "edit_mode");
  if (mode.empty()) return util::fail("missing param: edit_mode (replace|insert|delete)");
  if (mode != "replace" && mode != "insert" && mode != "delete")
    return util::fail(fmt::format("invalid edit_mode: {} (replace|insert|delete)", util::quote(mode)));
  std::string cellType = normalised(params, "cell_type");
  std::string newSource = paramString(params, "new_source").value_or("");

  // The mode is known to be valid by now, but cell numbers can only be checked against the loaded
  // cells.
  auto read = readNotebook(*path);
  if (!read) return Result::failure(read.error().message);
  // Refers into read, so the changes below are made in place and read must outlive them.
  Notebook& nb = *read;
  // A version 3 notebook is read in the form of version 4; writing it back would change its format.
  if (nb.NBFormat == 3) {
    return Result::failure(fmt::format(
        "{} is a version 3 notebook: NotebookEdit changes version 4 notebooks only (saving it in Jupyter upgrades it)",
        *path));
  }
  // Signed, so that for an empty notebook n - 1 is -1 and not a huge unsigned number.
  const auto n = static_cast<int64_t>(nb.Cells.size());

  if (mode == "replace") {
    if (c < 0 || c >= n) return util::fail(fmt::format("cell_number out of range: {} (cells={})", c, n));
    if (newSource.empty()) return util::fail("new_source is required for replace");
    if (!cellType.empty() && !knownCellType(cellType))
      return util::fail(fmt::format("invalid cell_type: {} (code|markdown)", util::quote(cellType)));
    NotebookCell& cell = nb.Cells[static_cast<size_t>(c)];
    if (!cellType.empty()) {
      cell.CellType = cellType;
      // Naming a type drops the old results even if the type stays the same; without cell_type the
      // outputs and the counter survive the new source.
      cell.Outputs.clear();
      cell.ExecutionCount.reset();
      // Attachments belong to markdown and raw cells only; a code cell cannot carry them.
      if (cellType == "code") cell.Extra.erase("attachments");
    }
    cell.Source = sourceToLines(newSource);
  } else if (mode == "insert") {
    if (newSource.empty()) return util::fail("new_source is required for insert");
    if (cellType.empty()) cellType = "code";
    if (!knownCellType(cellType))
      return util::fail(fmt::format("invalid cell_type: {} (code|markdown)", util::quote(cellType)));
    // The number names the cell to insert after, so -1 puts the new cell first and is the one
    // value accepted for an empty notebook.
    if (c < -1 || c > n - 1)
      return util::fail(fmt::format("cell_number out of range for insert: {} (use -1..{})", c, n - 1));
    NotebookCell cell;
    cell.CellType = cellType;
    cell.Source = sourceToLines(newSource);
    // The id is chosen against the cells already present, before the new one joins them.
    if (requiresCellIds(nb)) cell.Extra["id"] = freshCellId(nb);
    // With c = 2 the new cell lands at index 3 and later cells move up by one; c = -1 gives
    // begin().
    nb.Cells.insert(nb.Cells.begin() + (c + 1), std::move(cell));
  } else {
    // Deleting ignores cell_type and new_source. The last remaining cell may go too, leaving a
    // notebook without cells, which NotebookWrite would refuse to create.
    if (c < 0 || c >= n) return util::fail(fmt::format("cell_number out of range: {} (cells={})", c, n));
    nb.Cells.erase(nb.Cells.begin() + c);
  }

  if (auto written = writeNotebook(*path, nb); !written) return Result::failure(written.error().message);
  return Result::ok(fmt::format("Notebook edited: {} (mode={}, cells={})", *path, mode, nb.Cells.size()));
}

}  // namespace solvaren::tools::notebook
