#include "files/xlsx.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "files/common.h"
#include "files/xml_tokens.h"
#include "files/zip.h"

namespace solvaren::files {

using Token = XmlTokenizer::Token;

// One sheet's rows. A cell is its column and either a stretch of `text` or the index of a shared
// string; the cells of row i are cells[rowEnd[i-1] .. rowEnd[i]), ordered by column, one per
// column.
struct xlsxWorkbook::Sheet {
  // Twelve bytes a cell: a part is at most kMaxPartBytes, so its text and cell count fit 32 bits.
  struct Cell {
    uint32_t off;  // into text, or the shared string's index when shared
    uint32_t len;
    uint16_t col;
    bool shared;
  };
  std::string text;
  std::vector<Cell> cells;
  std::vector<uint32_t> rowEnd;
  size_t dropped = 0;  // cells holding a value that name no column the sheet can have
};

int colIndex(std::string_view ref) {
  int n = 0;
  for (char c : ref) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A' + 1;
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 1;
    } else {
      break;
    }
    n = n * 26 + v;
    if (n > kMaxColumn) return 0;
  }
  return n;
}

namespace {

// Why a read of the package's parts may stop early: the parts read before a damaged entry are
// used, and what could not be read is absent from the text, which the handler says is not read.
constexpr char kPartsNotRead[] =
    "the parts read are used; what could not be read is missing from the text, which says so";

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";

// Go-style decimal: an optional sign and digits, nothing else.
bool parseIndex(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

struct WorkbookSheets {
  std::vector<std::string> ids;                  // relationship ids in document order
  std::map<std::string, std::string> nameOf;     // id → sheet name
};

WorkbookSheets parseWorkbookSheets(std::string_view xml) {
  WorkbookSheets out;
  XmlTokenizer tok(xml);
  for (Token t; (t = tok.next()) != Token::Done && t != Token::Error;) {
    if (t != Token::Start || tok.name() != "sheet") continue;
    std::string name = tok.attr("name").value_or("");
    std::string id = tok.attr("id").value_or("");
    if (name.empty() || id.empty()) continue;
    if (!out.nameOf.contains(id)) out.ids.push_back(id);
    out.nameOf[id] = name;
  }
  return out;
}

std::map<std::string, std::string> parseRels(std::string_view xml) {
  std::map<std::string, std::string> out;
  XmlTokenizer tok(xml);
  for (Token t; (t = tok.next()) != Token::Done && t != Token::Error;) {
    if (t != Token::Start || tok.name() != "Relationship") continue;
    std::string id = tok.attr("Id").value_or("");
    std::string target = tok.attr("Target").value_or("");
    if (!id.empty() && !target.empty()) out[id] = target;
  }
  return out;
}

}  // namespace

void xlsxWorkbook::parseSharedStrings(std::string_view xml) {
  XmlTokenizer tok(xml);
  size_t start = sharedText_.size();
  bool capturing = false;
  int phonetic = 0;  // inside a phonetic reading ("rPh"): a guide above the text, not part of it
  for (Token t; (t = tok.next()) != Token::Done && t != Token::Error;) {
    if (t == Token::Start) {
      if (tok.name() == "si") {
        sharedText_.resize(start);
        phonetic = 0;
      } else if (tok.name() == "rPh") {
        ++phonetic;
      } else if (tok.name() == "t") {
        capturing = phonetic == 0;
      }
    } else if (t == Token::End) {
      if (tok.name() == "t") {
        capturing = false;
      } else if (tok.name() == "rPh") {
        --phonetic;
      } else if (tok.name() == "si") {
        sharedEnd_.push_back(static_cast<uint32_t>(sharedText_.size()));
        start = sharedText_.size();
      }
    } else if (t == Token::Text && capturing) {
      sharedText_ += tok.text();
    }
  }
  sharedText_.resize(start);
}

std::string_view xlsxWorkbook::sharedString(uint32_t i) const {
  uint32_t begin = i == 0 ? 0 : sharedEnd_[i - 1];
  return std::string_view(sharedText_).substr(begin, sharedEnd_[i] - begin);
}

std::shared_ptr<const xlsxWorkbook::Sheet> xlsxWorkbook::parseSheetRows(std::string_view xml) const {
  auto sheet = std::make_shared<Sheet>();
  std::vector<Sheet::Cell>& cells = sheet->cells;
  size_t rowStart = 0;  // the current row's first cell
  bool inInline = false, capturing = false;
  int phonetic = 0;  // inside a phonetic reading of an inline string
  std::string type, ref, value;
  // A cell without a reference stands in the column after the cell before it (the first of a row
  // in column A); after a cell that names no column, the next has no known column either.
  int nextCol = 1;
  XmlTokenizer tok(xml);

  // The row's cells by column (the last of two in one column wins), without those that name no
  // column; the gaps are left for SheetToCSV to fill.
  auto finishRow = [&] {
    auto first = cells.begin() + static_cast<ptrdiff_t>(rowStart);
    std::stable_sort(first, cells.end(), [](const auto& a, const auto& b) { return a.col < b.col; });
    auto out = first;
    for (auto it = first; it != cells.end(); ++it) {
      if (it->col == 0) continue;
      if (out != first && (out - 1)->col == it->col) {
        *(out - 1) = *it;
      } else {
        *out++ = *it;
      }
    }
    cells.erase(out, cells.end());
    sheet->rowEnd.push_back(static_cast<uint32_t>(cells.size()));
    rowStart = cells.size();
  };

  for (Token t; (t = tok.next()) != Token::Done && t != Token::Error;) {
    if (t == Token::Start) {
      std::string_view n = tok.name();
      if (n == "row") {
        cells.resize(rowStart);
        nextCol = 1;
      } else if (n == "c") {
        type = tok.attr("t").value_or("");
        ref = tok.attr("r").value_or("");
        value.clear();
      } else if (n == "v") {
        capturing = true;
        value.clear();
      } else if (n == "is") {
        inInline = true;
        phonetic = 0;
      } else if (n == "rPh" && inInline) {
        ++phonetic;
      } else if (n == "t" && inInline) {
        capturing = phonetic == 0;
      }
    } else if (t == Token::End) {
      std::string_view n = tok.name();
      if (n == "t" && inInline) {
        capturing = false;
      } else if (n == "rPh" && inInline) {
        --phonetic;
      } else if (n == "is") {
        inInline = false;
      } else if (n == "v") {
        capturing = false;
      } else if (n == "c") {
        int col = ref.empty() ? nextCol : colIndex(ref);
        if (col < 1 || col > kMaxColumn) col = 0;
        nextCol = col == 0 ? 0 : col + 1;
        if (col == 0 && !value.empty()) ++sheet->dropped;
        Sheet::Cell cell{0, 0, static_cast<uint16_t>(col), false};
        int64_t idx = 0;
        if (type == "s" && parseIndex(value, idx) && idx >= 0 && static_cast<uint64_t>(idx) < sharedEnd_.size()) {
          cell.shared = true;
          cell.off = static_cast<uint32_t>(idx);
        } else {
          cell.off = static_cast<uint32_t>(sheet->text.size());
          cell.len = static_cast<uint32_t>(value.size());
          sheet->text += value;
        }
        cells.push_back(cell);
      } else if (n == "row") {
        finishRow();
      }
    } else if (t == Token::Text && capturing) {
      value += tok.text();
    }
  }
  cells.resize(rowStart);  // cells after the last row belong to none
  cells.shrink_to_fit();
  sheet->rowEnd.shrink_to_fit();
  sheet->text.shrink_to_fit();
  return sheet;
}

size_t xlsxWorkbook::droppedCells() const {
  size_t n = 0;
  for (const auto& [name, sheet] : sheets_) n += sheet->dropped;
  return n;
}

std::string xlsxWorkbook::droppedNotice() const {
  size_t n = droppedCells();
  if (n == 0) return "";
  return fmt::format("{} {} without a readable position {} left out", n, n == 1 ? "cell" : "cells",
                     n == 1 ? "was" : "were");
}

void xlsxWorkbook::addSheet(const std::string& name, std::shared_ptr<const Sheet> rows) {
  if (sheets_.contains(name)) return;
  sheets_.emplace(name, std::move(rows));
  sheetOrder_.push_back(name);
}

std::string xlsxWorkbook::SheetToCSV(const std::string& name, size_t limit, bool* cut) const {
  if (cut) *cut = false;
  auto it = sheets_.find(name);
  if (it == sheets_.end()) return "";
  const Sheet& s = *it->second;
  std::string out;
  auto over = [&] {
    if (out.size() <= limit) return false;
    out.resize(limit);
    if (cut) *cut = true;
    return true;
  };
  size_t begin = 0;
  for (uint32_t end : s.rowEnd) {
    uint32_t tabs = 0;
    for (size_t i = begin; i < end; ++i) {
      const auto& c = s.cells[i];
      out.append(c.col - 1 - tabs, '\t');
      tabs = c.col - 1;
      if (c.shared) {
        out += sharedString(c.off);
      } else {
        out.append(s.text, c.off, c.len);
      }
      if (over()) return out;
    }
    out += '\n';
    if (over()) return out;
    begin = end;
  }
  return out;
}

util::Result<xlsxWorkbook> parseXlsx(const std::string& path) {
  auto zip = ZipReader::open(path);
  if (!zip) return util::fail(zip.error());
  xlsxWorkbook wb;

  // The shared strings, the sheet list and the workbook's relationships: the first entry of
  // each name.
  std::set<std::string> pending = {"xl/sharedStrings.xml", std::string(kWorkbookPart), "xl/_rels/workbook.xml.rels"};
  WorkbookSheets list;
  std::map<std::string, std::string> rels;
  util::ignoreResult(zip->read([&](const std::string& n) { return pending.contains(n); },
                               [&](const std::string& n, util::Result<std::string> data) {
                                 pending.erase(n);
                                 if (!data) return;
                                 if (n == "xl/sharedStrings.xml") {
                                   wb.parseSharedStrings(*data);
                                 } else if (n == kWorkbookPart) {
                                   list = parseWorkbookSheets(*data);
                                 } else {
                                   rels = parseRels(*data);
                                 }
                               }),
                     kPartsNotRead);

  // The sheets the workbook names, through their relationships' targets: part names as the
  // package format resolves them (from the root when they begin with "/", else from the
  // workbook's folder), so that a writer's absolute or dotted targets find their sheets.
  std::map<std::string, std::shared_ptr<const xlsxWorkbook::Sheet>> parts;
  std::set<std::string> wanted;
  std::map<std::string, std::string> partOf;  // relationship id → part name
  for (const auto& id : list.ids) {
    auto t = rels.find(id);
    if (t == rels.end()) continue;
    std::string part = resolvePartName(kWorkbookPart, t->second);
    if (part.empty()) continue;
    partOf[id] = part;
    wanted.insert(part);
  }
  if (!wanted.empty()) {
    util::ignoreResult(zip->read([&](const std::string& n) { return wanted.contains(n) && !parts.contains(n); },
                                 [&](const std::string& n, util::Result<std::string> data) {
                                   parts[n] = data ? wb.parseSheetRows(*data) : nullptr;
                                 }),
                       kPartsNotRead);
  }
  for (const auto& id : list.ids) {
    auto t = partOf.find(id);
    if (t == partOf.end()) continue;
    auto p = parts.find(t->second);
    if (p == parts.end() || !p->second) continue;
    wb.addSheet(list.nameOf[id], p->second);
  }

  // Without them, the worksheets under their usual part names, named after those.
  if (wb.sheetOrder().empty()) {
    constexpr std::string_view kPrefix = "xl/worksheets/", kStart = "xl/worksheets/sheet", kEnd = ".xml";
    util::ignoreResult(zip->read([&](const std::string& n) { return n.starts_with(kStart) && n.ends_with(kEnd); },
                                 [&](const std::string& n, util::Result<std::string> data) {
                                   if (!data) return;
                                   wb.addSheet(n.substr(kPrefix.size(), n.size() - kPrefix.size() - kEnd.size()),
                                               wb.parseSheetRows(*data));
                                 }),
                       kPartsNotRead);
  }
  return wb;
}

// A macro-enabled workbook (".xlsm") is the same package with a macro part beside the sheets; only
// the cells are read, so nothing in it ever runs.
bool XlsxHandler::CanHandle(const std::string& path) const { return extMatch(path, {".xlsx", ".xlsm"}); }

util::Result<PreviewResult> XlsxHandler::Preview(const std::string& path) const { return PreviewSheet(path, ""); }

util::Result<PreviewResult> XlsxHandler::PreviewSheet(const std::string& path, const std::string& sheet) const {
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  auto wb = parseXlsx(path);
  if (!wb) return unparsable(std::move(r), "XLSX", wb.error(), "(Could not extract data from this spreadsheet)");
  if (wb->sheetOrder().empty()) {
    r.Content = "(Empty spreadsheet)";
    return r;
  }
  std::string shown = !sheet.empty() && wb->hasSheet(sheet) ? sheet : wb->sheetOrder().front();
  r.Format = "table";
  r.Language = "csv";
  r.Sheets = wb->sheetOrder();
  r.ActiveSheet = shown;
  r.Content = wb->SheetToCSV(shown, kPreviewLimit, &r.Truncated);
  r.Error = wb->droppedNotice();
  return r;
}

util::Result<ExtractResult> XlsxHandler::ExtractText(const std::string& path) const {
  auto wb = parseXlsx(path);
  if (!wb) return util::fail(util::wrap("extracting xlsx text", wb.error()));
  ExtractResult r;
  r.Error = wb->droppedNotice();
  for (const auto& name : wb->sheetOrder()) {
    r.Text += fmt::format("=== Sheet: {} ===\n", name);
    bool cut = false;
    r.Text += wb->SheetToCSV(name, kMaxTextBytes - std::min(kMaxTextBytes, r.Text.size()), &cut);
    r.Text += "\n\n";
    if (cut || r.Text.size() > kMaxTextBytes) {
      if (r.Text.size() > kMaxTextBytes) r.Text.resize(kMaxTextBytes);
      r.Error = r.Error.empty() ? std::string(kTextCutError) : std::string(kTextCutError) + "; " + r.Error;
      break;
    }
  }
  return r;
}

}  // namespace solvaren::files
