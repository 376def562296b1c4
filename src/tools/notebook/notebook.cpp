/*
 * Reads .ipynb files into a Notebook, writes them back and renders them as text. readNotebook
 * bounds and parses the file, lifts a version 3 layout into that of version 4 and hands the tree
 * to decodeNotebook, which moves the values out cell by cell. Members the decoders do not know by
 * name go into Extra, and encodeNotebook puts them back, so a rewrite keeps them. formatNotebook
 * builds the readable view from linesToSource, kernelDisplayName and extractCellOutput. The
 * functions share no changing state.
 */
#include "tools/notebook/notebook.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::notebook {

namespace {

using util::Json;
using util::OrderedJson;

constexpr size_t kOutputLimit = 500;
constexpr size_t kCellIdBytes = 4;  // 8 hex digits

bool hasNotebookExtension(std::string_view path) { return util::asciiLower(path).ends_with(".ipynb"); }

util::Error invalidJson(std::string_view reason) { return util::Error("invalid ipynb JSON: " + std::string(reason)); }

// An integer member: absent or null reads as 0.
util::Result<int64_t> integerMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  auto v = util::jsonToInt64(*it);
  if (!v) return util::fail(invalidJson(fmt::format("{} is not an integer", key)));
  return *v;
}

// A map member, taken over from obj: absent or null reads as an empty map.
util::Result<Json> mapMember(Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Json::object();
  if (!it->is_object()) return util::fail(invalidJson(fmt::format("{}{} is not an object", where, key)));
  // The move leaves the member in obj without its content, so a key can be taken only once and a
  // later pass over obj has to skip it by name.
  return std::move(*it);
}

// A source value: a list of texts (taken over from the value), or one text read as its lines.
util::Result<std::vector<std::string>> sourceMember(Json& cell, std::string_view where) {
  auto it = cell.find("source");
  if (it == cell.end() || it->is_null()) return std::vector<std::string>{};
  // Both forms end up as a list of lines: the text "a\nb" gives "a\n" and "b".
  if (it->is_string()) return sourceToLines(it->get_ref<const std::string&>());
  if (!it->is_array()) return util::fail(invalidJson(fmt::format("{}source is neither a text nor a list", where)));
  std::vector<std::string> lines;
  lines.reserve(it->size());
  for (auto& l : *it) {
    if (!l.is_string()) return util::fail(invalidJson(fmt::format("{}source holds a value that is not a text", where)));
    lines.push_back(std::move(l.get_ref<std::string&>()));
  }
  return lines;
}

// The number of values in a JSON text, counted without building any: the root, then one for
// each separator and each array or object that is not empty (exact for valid JSON). Counting
// stops once it passes max.
size_t countJsonValues(std::string_view text, size_t max) {
  // For {"a":[1,2]} the count is 1 for the root, 1 for the filled object, 1 for the filled array
  // and 1 for the comma: 4, which are the object, the array and two numbers.
  size_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size() && values <= max; ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and turn its commas into separators.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == ',') {
      ++values;
    } else if (c == '{' || c == '[') {
      // White space is passed over first, so "[ ]" counts as empty and adds nothing.
      size_t next = text.find_first_not_of(" \t\r\n", i + 1);
      if (next != std::string_view::npos && text[next] != '}' && text[next] != ']') ++values;
    }
  }
  return values;
}

// The decoders take the parsed values over, so a notebook is not held twice while it is built.
util::Result<NotebookCell> decodeCell(Json& j, size_t index) {
  // Errors name the cell by its zero-based index, the same number formatNotebook prints.
  const std::string where = fmt::format("cell {}: ", index);
  if (!j.is_object()) return util::fail(invalidJson(where + "not an object"));
  NotebookCell cell;
  if (auto it = j.find("cell_type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return util::fail(invalidJson(where + "cell_type is not a text"));
    cell.CellType = it->get<std::string>();
  }
  auto meta = mapMember(j, "metadata", where);
  if (!meta) return util::fail(meta.error());
  cell.Metadata = std::move(*meta);
  auto source = sourceMember(j, where);
  if (!source) return util::fail(source.error());
  cell.Source = std::move(*source);
  if (auto it = j.find("outputs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return util::fail(invalidJson(where + "outputs is not a list"));
    cell.Outputs.reserve(it->size());
    for (auto& o : *it) {
      // Outputs have to be objects, since extractCellOutput looks up members in them without
      // checking.
      if (!o.is_object()) return util::fail(invalidJson(where + "an output is not an object"));
      cell.Outputs.push_back(std::move(o));
    }
  }
  // Absent or null leaves the counter unset, which is kept apart from a real 0.
  if (auto it = j.find("execution_count"); it != j.end() && !it->is_null()) {
    auto v = util::jsonToInt64(*it);
    if (!v) return util::fail(invalidJson(where + "execution_count is not an integer"));
    cell.ExecutionCount = *v;
  }
  // The known members have been moved from by now, so they are skipped by name; the others, such
  // as a cell's "id", are kept for encodeCell to write back.
  for (auto& [k, v] : j.items()) {
    if (k != "cell_type" && k != "metadata" && k != "source" && k != "outputs" && k != "execution_count")
      cell.Extra[k] = std::move(v);
  }
  return cell;
}

util::Result<Notebook> decodeNotebook(Json& j) {
  if (!j.is_object()) return util::fail(invalidJson("the notebook is not an object"));
  Notebook nb;
  auto major = integerMember(j, "nbformat");
  if (!major) return util::fail(major.error());
  nb.NBFormat = *major;
  auto minor = integerMember(j, "nbformat_minor");
  if (!minor) return util::fail(minor.error());
  nb.NBFormatMinor = *minor;
  auto meta = mapMember(j, "metadata", "");
  if (!meta) return util::fail(meta.error());
  nb.Metadata = std::move(*meta);
  auto cells = j.find("cells");
  if (cells != j.end() && !cells->is_null()) {
    if (!cells->is_array()) return util::fail(invalidJson("cells is not a list"));
    nb.Cells.reserve(cells->size());
    for (size_t i = 0; i < cells->size(); ++i) {
      auto cell = decodeCell((*cells)[i], i);
      if (!cell) return util::fail(cell.error());
      nb.Cells.push_back(std::move(*cell));
      (*cells)[i] = nullptr;  // what the cell's value still holds goes now
    }
  }
  for (auto& [k, v] : j.items()) {
    if (k != "nbformat" && k != "nbformat_minor" && k != "metadata" && k != "cells") nb.Extra[k] = std::move(v);
  }
  // integerMember reads an absent nbformat as 0, so 0 means missing here. An empty cell list
  // passes. The check comes last, so a malformed cell is reported before a missing nbformat.
  if (nb.NBFormat == 0 || cells == j.end() || cells->is_null())
    return util::fail("invalid notebook structure (missing nbformat/cells)");
  return nb;
}

// A map's keys are sorted at every depth: util::Json keeps them so, and the ordered copy takes
// that order.
OrderedJson sortedMap(const Json& j) { return OrderedJson(j); }

OrderedJson encodeCell(const NotebookCell& cell) {
  // An ordered object writes its members as they were added, so the order of the statements below
  // is the order in the file.
  OrderedJson out = OrderedJson::object();
  out["cell_type"] = cell.CellType;
  out["metadata"] = sortedMap(cell.Metadata);
  out["source"] = OrderedJson::array();
  for (const auto& l : cell.Source) out["source"].push_back(l);
  // The notebook format requires outputs and execution_count on a code cell, so they are written
  // even when there is nothing in them: an empty list and null. Other cells get them only if they
  // were read with some.
  const bool code = cell.CellType == "code";
  if (code || !cell.Outputs.empty()) {
    out["outputs"] = OrderedJson::array();
    for (const auto& o : cell.Outputs) out["outputs"].push_back(sortedMap(o));
  }
  if (cell.ExecutionCount) {
    out["execution_count"] = *cell.ExecutionCount;
  } else if (code) {
    out["execution_count"] = nullptr;
  }
  // Extra never holds the names written above, as decodeCell filters them out, so a cell that was
  // read cannot have them overwritten here.
  for (const auto& [k, v] : cell.Extra.items()) out[k] = sortedMap(v);
  return out;
}

// The text of an output's stream or text/plain value: a text, or a list's texts joined.
std::string textValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    // Parts of the list that are not texts are skipped, and a value that is neither a text nor a
    // list gives an empty text.
    for (const auto& part : v)
      if (part.is_string()) out += part.get_ref<const std::string&>();
  }
  return out;
}

// A format 3 output in the form format 4 gives it: "pyout" is an execute_result and "pyerr" an
// error, a stream's name was "stream", and the data kinds stood beside the other keys by short
// names.
Json upgradeOutput(Json out) {
  if (!out.is_object()) return out;
  std::string kind = util::jsonStringOr(out, "output_type", "");
  if (kind == "stream") {
    if (auto it = out.find("stream"); it != out.end()) {
      out["name"] = std::move(*it);
      out.erase("stream");
    }
    return out;
  }
  if (kind == "pyerr") {
    out["output_type"] = "error";
    return out;
  }
  // Kinds not handled here pass through unchanged.
  if (kind != "pyout" && kind != "display_data") return out;
  static const std::pair<const char*, const char*> kKinds[] = {
      {"text", "text/plain"},      {"html", "text/html"},   {"latex", "text/latex"},
      {"png", "image/png"},        {"jpeg", "image/jpeg"},  {"svg", "image/svg+xml"},
      {"json", "application/json"}, {"javascript", "application/javascript"}};
  // The short names move under "data" by their MIME type. A "pyout" with prompt_number 3 and text
  // "4" becomes an execute_result with execution_count 3 and data {"text/plain": "4"}.
  Json data = Json::object();
  for (const auto& [shortName, mime] : kKinds) {
    if (auto it = out.find(shortName); it != out.end()) {
      data[mime] = std::move(*it);
      out.erase(shortName);
    }
  }
  out["data"] = std::move(data);
  if (kind == "pyout") {
    out["output_type"] = "execute_result";
    if (auto it = out.find("prompt_number"); it != out.end()) {
      out["execution_count"] = std::move(*it);
      out.erase("prompt_number");
    }
  }
  return out;
}

// The cells of a format 3 notebook (those of every worksheet, in order) in the form format 4
// gives them: a code cell's "input" is its source and "prompt_number" its counter, a heading is
// a markdown cell whose text starts with one "#" per level.
Json upgradeCells(Json& worksheets) {
  Json cells = Json::array();
  for (auto& sheet : worksheets) {
    if (!sheet.is_object()) continue;
    auto list = sheet.find("cells");
    if (list == sheet.end() || !list->is_array()) continue;
    for (auto& cell : *list) {
      if (!cell.is_object()) {
        // The malformed cell is passed on, not dropped, so that decodeCell refuses it and names
        // its index.
        cells.push_back(std::move(cell));
        continue;
      }
      std::string type = util::jsonStringOr(cell, "cell_type", "");
      if (type == "code") {
        if (auto it = cell.find("input"); it != cell.end()) {
          cell["source"] = std::move(*it);
          cell.erase("input");
        }
        if (auto it = cell.find("prompt_number"); it != cell.end()) {
          cell["execution_count"] = std::move(*it);
          cell.erase("prompt_number");
        }
        if (auto it = cell.find("outputs"); it != cell.end() && it->is_array()) {
          for (auto& o : *it) o = upgradeOutput(std::move(o));
        }
        // These two are removed because decodeCell would otherwise carry them along in Extra.
        cell.erase("language");
        cell.erase("collapsed");
      } else if (type == "heading") {
        auto level = util::jsonToInt64(cell.value("level", Json(1)));
        // Levels are held to the six that Markdown has: 9 becomes 6, 0 becomes 1, and a level that
        // is absent or not an integer is 1.
        int64_t n = level ? std::clamp<int64_t>(*level, 1, 6) : 1;
        std::string text;
        if (auto it = cell.find("source"); it != cell.end()) {
          text = it->is_string() ? it->get<std::string>() : textValue(*it);
        }
        cell["cell_type"] = "markdown";
        // Level 2 with the text "Intro" becomes "## Intro".
        cell["source"] = std::string(static_cast<size_t>(n), '#') + " " + text;
        cell.erase("level");
      }
      cells.push_back(std::move(cell));
    }
  }
  return cells;
}

}  // namespace

util::Result<Notebook> readNotebook(const std::string& path) {
  // The ending is compared in lower case, so "A.IPYNB" is accepted; any other name is refused
  // before the file is touched.
  if (!hasNotebookExtension(path)) return util::fail("notebook path must end with .ipynb: " + path);
  util::Result<Json> parsed;
  {
    auto data = files::readRegularFile(path, kMaxNotebookBytes, "a notebook tool");
    if (!data) return util::fail(data.error().text);
    // Counting comes before parsing because a small text can unfold into a far larger tree: the
    // byte limit bounds the text, this one bounds the tree.
    if (countJsonValues(*data, kMaxNotebookValues) > kMaxNotebookValues)
      return util::failf("{} holds more than the {} JSON values a notebook tool can read", path, kMaxNotebookValues);
    parsed = util::parseJson(*data);
  }  // the text goes before the notebook is built
  if (!parsed) return util::fail(invalidJson(parsed.error().message));
  Json& j = *parsed;
  if (j.is_object()) {
    // Formats before 4 keep their cells elsewhere: version 3 is read in the form of version 4
    // (its "nbformat" stays 3, which keeps an edit from rewriting it); older ones are named.
    auto major = integerMember(j, "nbformat");
    // A major that could not be read is let through at this point; decodeNotebook reads the same
    // member again and reports the error.
    if (major && (*major == 1 || *major == 2))
      return util::failf("{} is a version {} notebook: only versions 3 and 4 are read", path, *major);
    // A version 3 file that already has "cells" at the top is left as it is, so its worksheets are
    // not laid over them.
    if (major && *major == 3 && !j.contains("cells")) {
      if (auto ws = j.find("worksheets"); ws != j.end() && ws->is_array()) {
        j["cells"] = upgradeCells(*ws);
        j.erase("worksheets");
      }
    }
  }
  return decodeNotebook(j);
}

std::string encodeNotebook(const Notebook& nb) {
  OrderedJson root = OrderedJson::object();
  root["nbformat"] = nb.NBFormat;
  root["nbformat_minor"] = nb.NBFormatMinor;
  root["metadata"] = sortedMap(nb.Metadata);
  root["cells"] = OrderedJson::array();
  for (const auto& c : nb.Cells) root["cells"].push_back(encodeCell(c));
  for (const auto& [k, v] : nb.Extra.items()) root[k] = sortedMap(v);
  // Escaping is done on the finished text, so it reaches the keys as well as the values. Each
  // replaced character grows from one byte to six, and a JSON reader turns it back into the same
  // character.
  std::string text = util::dumpJsonIndented(root);
  // <, > and & only occur inside texts in JSON, so each can be replaced by its escape.
  std::string out;
  // The extra byte is for the final newline; escapes make the string grow further on their own.
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

util::Status writeNotebook(const std::string& path, const Notebook& nb) {
  if (!hasNotebookExtension(path)) return util::fail("notebook path must end with .ipynb: " + path);
  // The folder is created when the path names one; a bare file name gives "" or "." and needs
  // none.
  std::string dir = util::dirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto err = files::mkdirAll(dir, util::kDirMode)) return util::fail(err->text);
  }
  // The whole notebook is encoded before the write begins, and the write replaces the file in one
  // step, so a reader does not meet half a notebook.
  if (auto err = files::atomicWriteWithRetry(path, encodeNotebook(nb))) return util::fail(err->text);
  return util::ok();
}

std::vector<std::string> sourceToLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t from = 0;
  for (;;) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      // Only a rest without a newline is added, so "a\n" gives one line and not a second, empty
      // one.
      if (from < text.size()) lines.emplace_back(text.substr(from));
      break;
    }
    // The newline stays with its line, hence the + 1; joining the lines gives back the exact text.
    lines.emplace_back(text.substr(from, nl + 1 - from));
    from = nl + 1;
  }
  return lines;
}

std::string linesToSource(const std::vector<std::string>& lines) {
  // Not the exact inverse of sourceToLines: every newline at the end is dropped, so "a\n" followed
  // by "\n" gives "a". Newlines inside the text stay.
  std::string out;
  for (const auto& l : lines) out += l;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string kernelDisplayName(const Notebook& nb) {
  // The names are tried from the most readable to the most general, and an empty or absent one
  // moves on to the next. A kernelspec without any name therefore still lets language_info answer.
  auto text = [](const Json& obj, const char* key) -> std::string { return util::jsonStringOr(obj, key, ""); };
  if (auto it = nb.Metadata.find("kernelspec"); it != nb.Metadata.end() && it->is_object()) {
    if (auto name = text(*it, "display_name"); !name.empty()) return name;
    if (auto name = text(*it, "name"); !name.empty()) return name;
  }
  if (auto it = nb.Metadata.find("language_info"); it != nb.Metadata.end() && it->is_object()) {
    if (auto name = text(*it, "name"); !name.empty()) return name;
  }
  return "unknown";
}

std::string extractCellOutput(size_t limit, const NotebookCell& cell) {
  if (cell.CellType != "code" || cell.Outputs.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& out : cell.Outputs) {
    std::string kind = util::jsonStringOr(out, "output_type", "");
    if (kind == "error") {
      std::string name = util::jsonStringOr(out, "ename", ""), value = util::jsonStringOr(out, "evalue", "");
      // An error is reduced to one line such as "NameError: x"; its other members, the traceback
      // among them, are left out.
      if (!name.empty() || !value.empty()) parts.push_back(name + ": " + value);
    } else if (kind == "stream") {
      auto it = out.find("text");
      std::string t = it == out.end() ? "" : textValue(*it);
      if (!t.empty()) parts.push_back(std::move(t));
    } else if (kind == "execute_result" || kind == "display_data") {
      auto data = out.find("data");
      if (data == out.end() || !data->is_object()) continue;
      // Only the plain text form is shown, so an output that holds nothing but an image adds
      // nothing.
      auto plain = data->find("text/plain");
      std::string t = plain == data->end() ? "" : textValue(*plain);
      if (!t.empty()) parts.push_back(std::move(t));
    }
  }
  std::string text(util::trimSpace(util::join(parts, "\n")));
  // A limit of 0 means no limit. The size is measured after trimming, and the mark comes on top:
  // with 500, a text of 620 ASCII bytes gives 500 bytes and "\n...", 504 in all.
  if (limit > 0 && text.size() > limit) return std::string(util::cutBytes(text, limit)) + "\n...";
  return text;
}

std::string formatNotebook(const std::string& path, const Notebook& nb) {
  std::string out =
      fmt::format("[Notebook: {} | {} cells | {}]\n\n", util::baseName(path), nb.Cells.size(), kernelDisplayName(nb));
  for (size_t i = 0; i < nb.Cells.size(); ++i) {
    const NotebookCell& cell = nb.Cells[i];
    // A cell without a type is labelled "unknown" and takes the branch without counter and output.
    std::string type = cell.CellType.empty() ? "unknown" : cell.CellType;
    std::string source = linesToSource(cell.Source);
    if (type == "code") {
      out += fmt::format("--- Cell {} [code] (execution_count: {}) ---\n", i,
                         cell.ExecutionCount ? std::to_string(*cell.ExecutionCount) : "null");
      out += source + "\n\n";
      // The heading appears only when some text is left, so outputs with no plain text leave no
      // empty section.
      if (std::string output = extractCellOutput(kOutputLimit, cell); !output.empty())
        out += "[Output]:\n" + output + "\n\n";
    } else {
      out += fmt::format("--- Cell {} [{}] ---\n", i, type);
      out += source + "\n\n";
    }
  }
  while (out.ends_with('\n')) out.pop_back();
  return out + "\n";
}

bool requiresCellIds(const Notebook& nb) {
  // Cell ids came with format 4.5: 4.4 gives false, 4.5 and 5.0 give true, and a version 3
  // notebook gives false whatever its minor number.
  return nb.NBFormat > 4 || (nb.NBFormat == 4 && nb.NBFormatMinor >= 5);
}

std::string freshCellId(const Notebook& nb) {
  for (;;) {
    std::string id = util::randomHex(kCellIdBytes);
    bool taken = false;
    // Ids are looked up in Extra, where decodeCell leaves them, and a cell without one compares as
    // "", which no generated id equals. The new id is not recorded here: the caller has to store
    // it in a cell before a later call can take it into account.
    for (const auto& c : nb.Cells) taken = taken || util::jsonStringOr(c.Extra, "id", "") == id;
    if (!taken) return id;
  }
}

}  // namespace solvaren::tools::notebook
