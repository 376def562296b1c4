/*
 * Tests the notebook tools for reading, writing and editing .ipynb files, and the text helpers
 * beneath them. Python's nbformat makes the realistic input and judges the files after edits, so
 * the format is not checked only against the tools' own idea of it. Edits are tested by taking the
 * JSON before, changing just the expected part in memory and comparing the whole document, which
 * reveals any side effect. Refusals come in two kinds: bad parameters make the call itself fail,
 * while trouble with the file gives a Result with Success false and an Error. The refusal tests
 * also check that nothing was written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tools/file_test_support.h"
#include "tools/notebook/notebook.h"
#include "tools/notebook/notebook_tools.h"
#include "tools/registry.h"
#include "util/json.h"
#include "util/process.h"
#include "util/regex.h"

namespace solvaren::tools::notebook {
namespace {

using testing::FileSandbox;
using util::Json;

// Debian's python3-nbformat: the format's own reader, writer and validator.
util::ProcessResult python(const std::string& script, const std::vector<std::string>& args = {}) {
  util::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", "-c", script};
  // Whatever follows the script text on the command line becomes sys.argv[1] and onwards in
  // Python.
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto r = util::runProcess(util::Context::background(), opts);
  // Covers only whether the process could be run. A script that ran and failed is seen in
  // exitCode, which the callers check.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : util::ProcessResult{};
}

// A notebook of format 4.5 made by nbformat: cell ids, a markdown attachment, stream,
// execute_result and error outputs, a raw cell, a kernelspec and an extra metadata key.
const char* const kMakeNotebook = R"PY(
import sys, nbformat
from nbformat.v4 import new_notebook, new_code_cell, new_markdown_cell, new_raw_cell, new_output
nb = new_notebook()
nb.metadata.kernelspec = {"display_name": "Python 3 (ipykernel)", "language": "python", "name": "python3"}
nb.metadata.language_info = {"name": "python", "version": "3.11.2"}
nb.metadata["x_project"] = {"tags": ["<a>", "b&c"], "weight": 2.5, "count": 3}
nb.cells = [
  new_markdown_cell("![plot](attachment:plot.png) & <b>notes</b>",
                    attachments={"plot.png": {"image/png": "iVBORw0KGgo="}}),
  new_code_cell("print('hi')\nx = 1", execution_count=1,
                outputs=[new_output("stream", name="stdout", text="hi\n" + "y" * 600)]),
  new_code_cell("6 * 7", execution_count=2,
                outputs=[new_output("execute_result", data={"text/plain": "42"}, execution_count=2)]),
  new_code_cell("1/0", execution_count=3,
                outputs=[new_output("error", ename="ZeroDivisionError", evalue="division by zero",
                                    traceback=["Traceback (most recent call last)", "ZeroDivisionError"])]),
  new_raw_cell("raw text"),
]
nbformat.validate(nb)
nbformat.write(nb, sys.argv[1])
)PY";

// Validates the file with nbformat and checks that every cell has an id; prints the problem.
const char* const kValidate = R"PY(
import sys, nbformat
nb = nbformat.read(sys.argv[1], as_version=nbformat.NO_CONVERT)
nbformat.validate(nb)
missing = [i for i, c in enumerate(nb.cells) if not c.get("id")]
if missing: sys.exit("cells without id: %s" % missing)
ids = [c.id for c in nb.cells]
if len(set(ids)) != len(ids): sys.exit("ids repeat")
)PY";

// Gives the parsed document, so comparisons ignore layout and the order of keys. On a parse
// failure the test is marked failed and a null value is returned, which keeps the caller from
// reading an absent result.
Json readJson(const std::string& path) {
  auto j = util::parseJson(FileSandbox::slurp(path));
  EXPECT_TRUE(j.has_value()) << path;
  return j ? *j : Json();
}

class NotebookTest : public ::testing::Test {
 protected:
  void makeNotebook(const std::string& rel) {
    // An ASSERT inside a helper leaves only the helper. The test goes on after a failure here, and
    // its next step then fails on the absent file.
    auto r = python(kMakeNotebook, {sb.path(rel)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void expectValid(const std::string& rel) {
    auto r = python(kValidate, {sb.path(rel)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // For edits whose parameters are accepted. The Result may still report a failure of the file, so
  // callers look at Success, Output or Error.
  Result edit(Json params) { return testing::runOk(editTool, params); }

  FileSandbox sb;
  NotebookReadTool readTool;
  NotebookWriteTool writeTool;
  NotebookEditTool editTool;
};

TEST_F(NotebookTest, ReadsANotebookMadeByNbformat) {
  makeNotebook("nb.ipynb");
  auto r = testing::runOk(readTool, {{"path", "nb.ipynb"}});
  ASSERT_TRUE(r.Success) << r.Error;
  // The stream output is 603 bytes long and is cut at 500: "hi" and its line break take 3, which
  // leaves 497 of the 600 letters before the dots. Attachment data is not shown, only the markdown
  // that refers to it.
  EXPECT_EQ(r.Output,
            "[Notebook: nb.ipynb | 5 cells | Python 3 (ipykernel)]\n\n"
            "--- Cell 0 [markdown] ---\n![plot](attachment:plot.png) & <b>notes</b>\n\n"
            "--- Cell 1 [code] (execution_count: 1) ---\nprint('hi')\nx = 1\n\n[Output]:\nhi\n" +
                std::string(497, 'y') +
                "\n...\n\n"
                "--- Cell 2 [code] (execution_count: 2) ---\n6 * 7\n\n[Output]:\n42\n\n"
                "--- Cell 3 [code] (execution_count: 3) ---\n1/0\n\n[Output]:\nZeroDivisionError: division by zero\n\n"
                "--- Cell 4 [raw] ---\nraw text\n");
}

TEST_F(NotebookTest, EditsKeepEverythingElseAndTheResultValidates) {
  makeNotebook("nb.ipynb");
  // Stays the baseline for the whole test, while the steps below build on each other's file. Cell
  // numbers in later steps therefore count from the state the earlier ones left.
  const Json original = readJson(sb.path("nb.ipynb"));
  // Cells carry ids from minor version 5 on. With an older minor version the id checks below would
  // prove nothing.
  ASSERT_EQ(original["nbformat_minor"], 5);

  struct Row {
    Json params;
    std::string answer;
  };
  const std::string path = "nb.ipynb";
  // Replace cell 1 (0-based) without a type: outputs and counter stay.
  {
    ASSERT_EQ(edit({{"path", path}, {"cell_number", 1}, {"edit_mode", "replace"}, {"new_source", "print('bye')\n"}}).Output,
              "Notebook edited: nb.ipynb (mode=replace, cells=5)");
    // Starts from the full original, so outputs, counter, id, metadata and the extra key must come
    // through the edit untouched.
    Json want = original;
    want["cells"][1]["source"] = Json::array({"print('bye')\n"});
    EXPECT_EQ(readJson(sb.path(path)), want);
    expectValid(path);
  }
  // Replace cell 2 as code: its outputs and counter go; the id stays.
  {
    // The number is cut to a whole one, 2.9 to 2, and mode and type are accepted with spaces
    // around them and in any case. Naming the type is what clears the outputs, even though the
    // cell was code already.
    ASSERT_TRUE(edit({{"path", path}, {"cell_number", 2.9}, {"edit_mode", " Replace "}, {"cell_type", "CODE"},
                      {"new_source", "6 * 9"}})
                    .Success);
    Json want = readJson(sb.path(path));
    EXPECT_EQ(want["cells"][2]["outputs"], Json::array());
    EXPECT_TRUE(want["cells"][2]["execution_count"].is_null());
    EXPECT_EQ(want["cells"][2]["id"], original["cells"][2]["id"]);
    EXPECT_EQ(want["cells"][2]["source"], Json::array({"6 * 9"}));
    expectValid(path);
  }
  // Insert after cell 0: a new markdown cell 1 with a fresh id; every other cell as it was.
  {
    // A fresh snapshot is needed, as the two replaces have already moved the file away from
    // original.
    const Json before = readJson(sb.path(path));
    EXPECT_EQ(edit({{"path", path}, {"cell_number", 0}, {"edit_mode", "insert"}, {"cell_type", "markdown"},
                    {"new_source", "## Inserted\nline two"}})
                  .Output,
              "Notebook edited: nb.ipynb (mode=insert, cells=6)");
    Json got = readJson(sb.path(path));
    ASSERT_EQ(got["cells"].size(), 6u);
    Json inserted = got["cells"][1];
    ASSERT_TRUE(inserted["id"].is_string());
    // The letters and the length from 1 to 64 that the format allows for a cell id.
    EXPECT_TRUE(util::Regex::must("^[a-zA-Z0-9_-]{1,64}$").matches(inserted["id"].get<std::string>()));
    Json want = before;
    // The new id cannot be predicted, so it is taken from the result and the rest of the cell is
    // spelled out. A markdown cell has no outputs and no execution_count. Cell number 0 means
    // after cell 0, hence position 1.
    want["cells"].insert(want["cells"].begin() + 1,
                         Json{{"cell_type", "markdown"},
                              {"id", inserted["id"]},
                              {"metadata", Json::object()},
                              {"source", {"## Inserted\n", "line two"}}});
    EXPECT_EQ(got, want);
    expectValid(path);
  }
  // Delete cell 4 (the error cell, after the insert): the others move up.
  {
    const Json before = readJson(sb.path(path));
    EXPECT_EQ(edit({{"path", path}, {"cell_number", 4}, {"edit_mode", "delete"}}).Output,
              "Notebook edited: nb.ipynb (mode=delete, cells=5)");
    Json want = before;
    // The error cell was made as cell 3 and moved to 4 when the markdown cell went in at 1.
    want["cells"].erase(4);
    EXPECT_EQ(readJson(sb.path(path)), want);
    expectValid(path);
  }
  // Insert first with -1.
  {
    ASSERT_TRUE(edit({{"path", path}, {"cell_number", -1}, {"edit_mode", "insert"}, {"new_source", "import os"}}).Success);
    Json got = readJson(sb.path(path));
    // No cell_type was given, so the insert falls back to code.
    EXPECT_EQ(got["cells"][0]["cell_type"], "code");
    EXPECT_EQ(got["cells"][0]["outputs"], Json::array());
    // The former first cell has moved to 1 with its source intact, so -1 places the new cell in
    // front of everything.
    EXPECT_EQ(got["cells"][1]["source"], original["cells"][0]["source"]);
    expectValid(path);
  }
}

TEST_F(NotebookTest, KeysTheModelDoesNotNameSurviveAnEdit) {
  // Minor version 2 has no cell ids. The comparison below also shows that an edit adds none to
  // such a file.
  sb.write("k.ipynb", R"({"nbformat": 4, "nbformat_minor": 2, "x-top": {"z": 1, "a": [true, null]},
    "metadata": {}, "cells": [
      {"cell_type": "markdown", "metadata": {"tags": ["t"]}, "source": "a\nb", "x-cell": "kept",
       "attachments": {"f.png": {"image/png": "AA=="}}},
      {"cell_type": "code", "metadata": {}, "source": [], "outputs": [], "execution_count": null}]})");
  Json before = readJson(sb.path("k.ipynb"));
  ASSERT_TRUE(edit({{"path", "k.ipynb"}, {"cell_number", 1}, {"edit_mode", "replace"}, {"new_source", "x"}}).Success);
  Json want = before;
  // This cell was not the one edited: saving turns the source of each cell into a list of lines,
  // so "a\nb" is stored as two entries.
  want["cells"][0]["source"] = {"a\n", "b"};  // one text is read as its lines
  want["cells"][1]["source"] = {"x"};
  EXPECT_EQ(readJson(sb.path("k.ipynb")), want);
  // Made code, a cell drops the attachments only markdown and raw cells may carry.
  ASSERT_TRUE(edit({{"path", "k.ipynb"}, {"cell_number", 0}, {"edit_mode", "replace"}, {"cell_type", "code"},
                    {"new_source", "y"}})
                  .Success);
  Json cell = readJson(sb.path("k.ipynb"))["cells"][0];
  EXPECT_FALSE(cell.contains("attachments"));
  // Changing the type drops only what the new type may not hold; unknown keys and the tags stay
  // with the cell.
  EXPECT_EQ(cell["x-cell"], "kept");
  EXPECT_EQ(cell["metadata"], Json({{"tags", {"t"}}}));
}

TEST_F(NotebookTest, WriteProducesTheFileFormByteForByte) {
  // Types are accepted with spaces around them and in any case, and are stored trimmed and in
  // lower case.
  auto r = testing::runOk(writeTool, {{"path", "w.ipynb"},
                                      {"cells", {{{"type", " Code "}, {"source", "x = 1 < 2\n"}},
                                                 {{"type", "MARKDOWN"}, {"source", "# T & <b>"}}}},
                                      {"kernel", "ir"}});
  EXPECT_EQ(r.Output, "Notebook written: w.ipynb (2 cells)");
  EXPECT_EQ(sb.read("w.ipynb"), R"({
  "nbformat": 4,
  "nbformat_minor": 2,
  "metadata": {
    "kernelspec": {
      "display_name": "Python 3",
      "language": "python",
      "name": "ir"
    },
    "language_info": {
      "name": "python"
    }
  },
  "cells": [
    {
      "cell_type": "code",
      "metadata": {},
      "source": [
        "x = 1 \u003c 2\n"
      ],
      "outputs": [],
      "execution_count": null
    },
    {
      "cell_type": "markdown",
      "metadata": {},
      "source": [
        "# T \u0026 \u003cb\u003e"
      ]
    }
  ]
}
)");
  EXPECT_EQ(testing::modeOf(sb.path("w.ipynb")), 0644u);
  // Reading back gives the plain characters again, so the escapes exist only in the file.
  EXPECT_EQ(testing::runOk(readTool, {{"path", "w.ipynb"}}).Output,
            "[Notebook: w.ipynb | 2 cells | Python 3]\n\n--- Cell 0 [code] (execution_count: null) ---\nx = 1 < 2\n\n"
            "--- Cell 1 [markdown] ---\n# T & <b>\n");
  // An existing file is replaced; a new folder is made; the default kernel is python3.
  ASSERT_TRUE(testing::runOk(writeTool, {{"path", "sub/dir/w.IPYNB"}, {"cells", {{{"type", "code"}, {"source", ""}}}}})
                  .Success);
  // The extension check ignores case, and the folders sub and dir did not exist before the write.
  Json sub = readJson(sb.path("sub/dir/w.IPYNB"));
  EXPECT_EQ(sub["metadata"]["kernelspec"]["name"], "python3");
  // An empty source becomes an empty list, not a list holding one empty line.
  EXPECT_EQ(sub["cells"][0]["source"], Json::array());
  auto nbformatReads = python("import sys, nbformat; nbformat.validate(nbformat.read(sys.argv[1], as_version=4))",
                              {sb.path("w.ipynb")});
  EXPECT_EQ(nbformatReads.exitCode, 0) << nbformatReads.err;
}

TEST_F(NotebookTest, ModelReadsAndFormats) {
  // Each line keeps its own line break, and a text that ends in one gets no empty last entry:
  // "a\nb\n" gives two lines, not three.
  EXPECT_EQ(sourceToLines(""), std::vector<std::string>{});
  EXPECT_EQ(sourceToLines("a\nb"), (std::vector<std::string>{"a\n", "b"}));
  EXPECT_EQ(sourceToLines("a\nb\n"), (std::vector<std::string>{"a\n", "b\n"}));
  // Going back drops the line breaks at the end, here both of them, so the two functions are not
  // exact inverses.
  EXPECT_EQ(linesToSource({"a\n", "b\n\n"}), "a\nb");
  sb.write("x.ipynb", R"({"nbformat": 4, "nbformat_minor": 0, "metadata": {}, "cells": []})");
  // The header takes the kernel's display name if there is one, then the language name as in the
  // next case, and "unknown" if neither is given.
  EXPECT_EQ(testing::runOk(readTool, {{"path", "x.ipynb"}}).Output, "[Notebook: x.ipynb | 0 cells | unknown]\n");
  sb.write("y.ipynb", R"({"nbformat": 4, "nbformat_minor": 0, "metadata": {"language_info": {"name": "julia"}},
    "cells": [{"cell_type": "code", "source": "a\nb", "outputs": []}, {"cell_type": "", "source": ["z"]}]})");
  // A source may be one text or a list of lines, an absent counter is shown as null, and an empty
  // cell type as "unknown".
  EXPECT_EQ(testing::runOk(readTool, {{"path", "y.ipynb"}}).Output,
            "[Notebook: y.ipynb | 2 cells | julia]\n\n--- Cell 0 [code] (execution_count: null) ---\na\nb\n\n"
            "--- Cell 1 [unknown] ---\nz\n");
  // A multi-byte character across the 500-byte cut is left out whole.
  NotebookCell cell;
  cell.CellType = "code";
  // The é takes two bytes in UTF-8 and would fill bytes 500 and 501. Cutting at 500 would keep
  // half of it, so the result stops after the 499 letters.
  cell.Outputs = {Json{{"output_type", "stream"}, {"text", {std::string(499, 'a'), "é and more"}}}};
  EXPECT_EQ(extractCellOutput(500, cell), std::string(499, 'a') + "\n...");
}

TEST_F(NotebookTest, ReadFailuresAreFailedResults) {
  sb.write("bad.ipynb", "{not json");
  // One file has no cells and the next no format number; both end in the same message, because a
  // notebook needs the two of them.
  sb.write("nocells.ipynb", R"({"nbformat": 4, "metadata": {}})");
  sb.write("noformat.ipynb", R"({"cells": []})");
  sb.write("typed.ipynb", R"({"nbformat": 4, "cells": [{"cell_type": "code", "source": 7}]})");
  sb.write("x.json", R"({"nbformat": 4, "cells": []})");
  ASSERT_EQ(mkfifo(sb.path("fifo.ipynb").c_str(), 0644), 0);
  struct Row {
    const char* path;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {"x.json", "notebook path must end with .ipynb: x.json"},
           {"nope.ipynb", "open nope.ipynb: no such file or directory"},
           {"nocells.ipynb", "invalid notebook structure (missing nbformat/cells)"},
           {"noformat.ipynb", "invalid notebook structure (missing nbformat/cells)"},
           {"typed.ipynb", "invalid ipynb JSON: cell 0: source is neither a text nor a list"},
           {"fifo.ipynb", "Not a regular file: fifo.ipynb"},
       }) {
    SCOPED_TRACE(row.path);
    // Each row goes through the unblocking helper, although only the last one names the FIFO,
    // whose opening could otherwise wait for a writer forever.
    auto r = testing::runUnblocking(readTool, {{"path", row.path}}, {sb.path("fifo.ipynb")});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, row.error);
  }
  // Only the start is compared, since the rest gives the position and detail of the parser.
  EXPECT_TRUE(testing::runOk(readTool, {{"path", "bad.ipynb"}}).Error.starts_with("invalid ipynb JSON: invalid JSON at byte"));
  // An empty path and a path of the wrong type are treated like an absent one. Here the call
  // itself fails, in contrast to the rows above.
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"path", ""}}, Json{{"path", 1}}}) {
    auto r = testing::run(readTool, params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing param: path");
  }
}

// A notebook of format 3 (cells inside "worksheets", code in "input", the counter in
// "prompt_number", v3 output kinds) as Jupyter wrote it before format 4.
constexpr const char* kVersion3 = R"({
 "metadata": {"name": "", "signature": ""},
 "nbformat": 3,
 "nbformat_minor": 0,
 "worksheets": [
  {
   "cells": [
    {"cell_type": "heading", "level": 2, "metadata": {}, "source": ["Results"]},
    {"cell_type": "markdown", "metadata": {}, "source": ["Some *notes*"]},
    {"cell_type": "code", "collapsed": false, "input": ["print 'hi'\n", "6 * 7"], "language": "python",
     "metadata": {}, "prompt_number": 3,
     "outputs": [{"output_type": "stream", "stream": "stdout", "text": ["hi\n"]},
                 {"metadata": {}, "output_type": "pyout", "prompt_number": 3, "text": ["42"]}]},
    {"cell_type": "code", "collapsed": false, "input": "1/0", "language": "python", "metadata": {},
     "prompt_number": 4,
     "outputs": [{"ename": "ZeroDivisionError", "evalue": "integer division or modulo by zero",
                  "output_type": "pyerr", "traceback": ["..."]}]},
    {"cell_type": "raw", "metadata": {}, "source": "as is"}
   ],
   "metadata": {}
  }
 ]
})";

TEST_F(NotebookTest, Version3NotebooksAreReadAndNotRewritten) {
  sb.write("old.ipynb", kVersion3);
  auto r = testing::runOk(readTool, {{"path", "old.ipynb"}});
  ASSERT_TRUE(r.Success) << r.Error;
  // The old parts are mapped to the current ones: a heading of level 2 becomes markdown with "##",
  // input becomes the source, and prompt_number becomes the counter. The first output ends in a
  // line break and another joins the two, which gives the blank line before 42. The metadata names
  // neither kernel nor language, so the header says "unknown".
  EXPECT_EQ(r.Output,
            "[Notebook: old.ipynb | 5 cells | unknown]\n\n"
            "--- Cell 0 [markdown] ---\n## Results\n\n"
            "--- Cell 1 [markdown] ---\nSome *notes*\n\n"
            "--- Cell 2 [code] (execution_count: 3) ---\nprint 'hi'\n6 * 7\n\n[Output]:\nhi\n\n42\n\n"
            "--- Cell 3 [code] (execution_count: 4) ---\n1/0\n\n[Output]:\n"
            "ZeroDivisionError: integer division or modulo by zero\n\n"
            "--- Cell 4 [raw] ---\nas is\n");
  // An edit would have to rewrite the file in another format: it is refused and the file stays.
  auto e = testing::runOk(editTool, {{"path", "old.ipynb"}, {"cell_number", 0}, {"edit_mode", "delete"}});
  EXPECT_FALSE(e.Success);
  EXPECT_EQ(e.Error,
            "old.ipynb is a version 3 notebook: NotebookEdit changes version 4 notebooks only (saving it in "
            "Jupyter upgrades it)");
  // Compared as raw text, so even a change of layout alone would be noticed.
  EXPECT_EQ(FileSandbox::slurp(sb.path("old.ipynb")), kVersion3);
  // Older formats are named as such, never called broken.
  sb.write("older.ipynb", R"({"nbformat": 2, "worksheets": []})");
  auto o = testing::runOk(readTool, {{"path", "older.ipynb"}});
  EXPECT_FALSE(o.Success);
  EXPECT_EQ(o.Error, "older.ipynb is a version 2 notebook: only versions 3 and 4 are read");
}

TEST_F(NotebookTest, WriteRefusesBadInputAndWritesNothing) {
  ASSERT_EQ(mkfifo(sb.path("fifo.ipynb").c_str(), 0644), 0);
  // The outer braces make an array with one cell object, the shape the tool expects.
  const Json oneCell = {{{"type", "code"}, {"source", "x"}}};
  struct Row {
    Json params;
    std::string error;
  };
  // The checks go from the outside in: is cells there, is it an array, does it have entries, is
  // each entry an object, is its type known. A text that merely contains JSON is refused, as is a
  // single object without the array around it. A raw cell can be read but not written.
  for (const Row& row : std::vector<Row>{
           {Json::object(), "missing param: path"},
           {{{"path", "a.ipynb"}}, "missing param: cells"},
           {{{"path", "a.ipynb"}, {"cells", nullptr}}, "missing param: cells"},
           {{{"path", "a.ipynb"}, {"cells", "[{\"type\":\"code\"}]"}}, "cells must be array of {type, source}"},
           {{{"path", "a.ipynb"}, {"cells", {{"type", "code"}}}}, "cells must be array of {type, source}"},
           {{{"path", "a.ipynb"}, {"cells", Json::array()}}, "cells cannot be empty"},
           {{{"path", "a.ipynb"}, {"cells", {1}}}, "cells must be array of objects with {type, source}"},
           {{{"path", "a.ipynb"}, {"cells", {{{"type", "raw"}, {"source", "x"}}}}},
            "invalid cell type: \"raw\" (expected code|markdown)"},
           {{{"path", "a.ipynb"}, {"cells", {{{"source", "x"}}}}}, "invalid cell type: \"\" (expected code|markdown)"},
       }) {
    SCOPED_TRACE(row.params.dump());
    // Bad parameters make the call fail, so these rows have an error message and no Result.
    auto r = testing::run(writeTool, row.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
  }
  EXPECT_FALSE(sb.exists("a.ipynb"));
  // With valid parameters the path is judged next, and a refusal now arrives as a Result with an
  // Error.
  auto json = testing::runOk(writeTool, {{"path", "out.json"}, {"cells", oneCell}});
  EXPECT_EQ(json.Error, "notebook path must end with .ipynb: out.json");
  EXPECT_FALSE(sb.exists("out.json"));
  auto fifo = testing::runUnblocking(writeTool, {{"path", "fifo.ipynb"}, {"cells", oneCell}}, {sb.path("fifo.ipynb")});
  EXPECT_EQ(fifo.Error, "Not a regular file: fifo.ipynb");
  // Still a FIFO afterwards, so the tool did not replace it with a regular file of the same name.
  EXPECT_EQ(testing::kindOf(sb.path("fifo.ipynb")), 'p');
}

TEST_F(NotebookTest, EditRefusesBadInputAndLeavesTheFileAsItWas) {
  // Three cells, so replace and delete accept 0 to 2, and insert accepts -1 to 2.
  ASSERT_TRUE(testing::runOk(writeTool, {{"path", "e.ipynb"},
                                         {"cells", {{{"type", "code"}, {"source", "a"}},
                                                    {{"type", "code"}, {"source", "b"}},
                                                    {{"type", "markdown"}, {"source", "c"}}}}})
                  .Success);
  // Kept as text, because a rewrite with the same content would already break the promise that a
  // refused edit does not touch the file.
  const std::string before = sb.read("e.ipynb");
  struct Row {
    Json params;
    std::string error;
  };
  const Json p = "e.ipynb";
  // Numbers given as text are not converted: "2" is refused though cell 2 exists. The mode is
  // lowered before it is checked, so "Move" appears as "move" in the message. The value -1 is
  // valid for insert alone, and delete refuses it. Insert and replace both require new_source and
  // accept only code or markdown as a type.
  for (const Row& row : std::vector<Row>{
           {Json::object(), "missing param: path"},
           {{{"path", p}, {"cell_number", "2"}, {"edit_mode", "delete"}}, "missing/invalid param: cell_number"},
           {{{"path", p}, {"edit_mode", "delete"}}, "missing/invalid param: cell_number"},
           {{{"path", p}, {"cell_number", 0}}, "missing param: edit_mode (replace|insert|delete)"},
           {{{"path", p}, {"cell_number", 0}, {"edit_mode", "Move"}}, "invalid edit_mode: \"move\" (replace|insert|delete)"},
           {{{"path", p}, {"cell_number", 3}, {"edit_mode", "insert"}, {"new_source", "x"}},
            "cell_number out of range for insert: 3 (use -1..2)"},
           {{{"path", p}, {"cell_number", -2}, {"edit_mode", "insert"}, {"new_source", "x"}},
            "cell_number out of range for insert: -2 (use -1..2)"},
           {{{"path", p}, {"cell_number", 0}, {"edit_mode", "insert"}}, "new_source is required for insert"},
           {{{"path", p}, {"cell_number", 0}, {"edit_mode", "insert"}, {"new_source", "x"}, {"cell_type", "raw"}},
            "invalid cell_type: \"raw\" (code|markdown)"},
           {{{"path", p}, {"cell_number", 3}, {"edit_mode", "replace"}, {"new_source", "x"}},
            "cell_number out of range: 3 (cells=3)"},
           {{{"path", p}, {"cell_number", 0}, {"edit_mode", "replace"}}, "new_source is required for replace"},
           {{{"path", p}, {"cell_number", 0}, {"edit_mode", "replace"}, {"new_source", "x"}, {"cell_type", "raw"}},
            "invalid cell_type: \"raw\" (code|markdown)"},
           {{{"path", p}, {"cell_number", -1}, {"edit_mode", "delete"}}, "cell_number out of range: -1 (cells=3)"},
       }) {
    SCOPED_TRACE(row.params.dump());
    auto r = testing::run(editTool, row.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
  }
  // One comparison after the loop covers every row, since a change made by any of them would still
  // show here.
  EXPECT_EQ(sb.read("e.ipynb"), before);
  EXPECT_EQ(edit({{"path", "e.json"}, {"cell_number", 0}, {"edit_mode", "delete"}}).Error,
            "notebook path must end with .ipynb: e.json");

  // An empty notebook takes an insert only at -1, and deleting the last cell leaves a valid one.
  sb.write("one.ipynb", R"({"nbformat": 4, "nbformat_minor": 2, "metadata": {}, "cells": [
    {"cell_type": "code", "metadata": {}, "source": ["x"], "outputs": [], "execution_count": 1}]})");
  EXPECT_EQ(edit({{"path", "one.ipynb"}, {"cell_number", 0}, {"edit_mode", "delete"}}).Output,
            "Notebook edited: one.ipynb (mode=delete, cells=0)");
  // The file stays readable with no cells left: an empty list is valid, unlike the absent one that
  // the reader refuses.
  EXPECT_EQ(testing::runOk(readTool, {{"path", "one.ipynb"}}).Output, "[Notebook: one.ipynb | 0 cells | unknown]\n");
  auto atZero = testing::run(editTool, {{"path", "one.ipynb"}, {"cell_number", 0}, {"edit_mode", "insert"}, {"new_source", "x"}});
  ASSERT_FALSE(atZero);
  // The upper limit is the number of cells minus one. With no cells that is -1, so the range
  // shrinks to -1..-1 and 0 is refused.
  EXPECT_EQ(atZero.error().message, "cell_number out of range for insert: 0 (use -1..-1)");
  EXPECT_TRUE(edit({{"path", "one.ipynb"}, {"cell_number", -1}, {"edit_mode", "insert"}, {"new_source", "x"}}).Success);
}

}  // namespace
}  // namespace solvaren::tools::notebook
