// Excel workbooks (".xlsx", and ".xlsm" read the same way, its macros never run): a small reader
// of the SpreadsheetML package that keeps only the cells' texts (shared and inline strings without
// their phonetic readings, stored values as written; a cell without a reference stands in the
// column after the one before it), shown one sheet at a time as tab-separated text. Styles,
// formats, formulas, merged and hidden sheets play no part. The rows are kept compactly (a cell
// refers to its shared string instead of copying it) and a sheet's text is written only up to the
// caller's limit, so a crafted workbook cannot make either grow past the package's bounds.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/handler.h"

namespace solvaren::files {

// The greatest column of a worksheet (XFD).
inline constexpr int kMaxColumn = 16384;

// The column of a cell reference from its leading letters (A1 → 1, AA3 → 27, XFD1 → 16384);
// 0 without leading letters, and 0 past the last column a worksheet can have.
int colIndex(std::string_view ref);

class xlsxWorkbook {
 public:
  // Sheet names in the order the sheets were read.
  const std::vector<std::string>& sheetOrder() const { return sheetOrder_; }
  bool hasSheet(const std::string& name) const { return sheets_.contains(name); }
  // The sheet's rows: each row's cell texts joined by one tab and followed by one line feed,
  // columns that hold nothing as empty texts (trailing ones left out); "" for an unknown name.
  // At most limit bytes are written; cut tells whether the text went on.
  std::string SheetToCSV(const std::string& name, size_t limit = std::numeric_limits<size_t>::max(),
                         bool* cut = nullptr) const;

  // The cells holding a value that name no column a sheet can have (a reference without column
  // letters or past XFD), left out of the tables; and the notice that says so ("" when none).
  size_t droppedCells() const;
  std::string droppedNotice() const;

  // The parts of the package, in the order parseXlsx reads them.
  void parseSharedStrings(std::string_view xml);
  struct Sheet;
  std::shared_ptr<const Sheet> parseSheetRows(std::string_view xml) const;
  void addSheet(const std::string& name, std::shared_ptr<const Sheet> rows);

 private:
  std::string_view sharedString(uint32_t i) const;
  std::string sharedText_;           // every shared string, one after another
  std::vector<uint32_t> sharedEnd_;  // where each ends in sharedText_
  std::unordered_map<std::string, std::shared_ptr<const Sheet>> sheets_;
  std::vector<std::string> sheetOrder_;
};

// The workbook of the file; the only failure is that it is no zip archive (or no regular file).
util::Result<xlsxWorkbook> parseXlsx(const std::string& path);

class XlsxHandler : public FileHandler {
 public:
  bool CanHandle(const std::string& path) const override;
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  std::string Kind() const override { return "xlsx"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
  // The sheet named exactly sheet (else the first) as format "table".
  util::Result<PreviewResult> PreviewSheet(const std::string& path, const std::string& sheet) const;
};

}  // namespace solvaren::files
