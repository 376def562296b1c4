// What a terminal shows for what the console wrote: a grid of the terminal's size that takes
// printable characters (one column each, a row's last column waiting to wrap as a terminal's
// does), carriage returns, line feeds, backspaces, cursor moves (CSI A, B, C, D), line and screen
// erasing (CSI K, CSI J), and ignores every other sequence (colours, modes). Rows that scroll off
// the top are kept, so a test reads the whole session as the user would scroll through it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::console::screen {

class Model {
 public:
  Model(int cols, int rows) : cols_(cols), rows_(rows), grid_(static_cast<size_t>(rows), blankRow()) {}

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b) {
        i = escape(bytes, i);
        continue;
      }
      if (c == '\r') col_ = 0, pending_ = false;
      else if (c == '\n') lineFeed();
      else if (c == '\b') col_ = std::max(0, col_ - 1), pending_ = false;
      else if (c == '\t') col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8);
      else if (c >= 0x20) {
        size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        put(std::string(bytes.substr(i, len)));
        i += len;
        continue;
      }
      ++i;
    }
  }

  // Every row, those scrolled off first, without the blanks at their ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& row : scrolled_) out.push_back(trimmed(row));
    for (const auto& row : grid_) out.push_back(trimmed(text(row)));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // Every row in full, one after the other: a text the terminal wrapped reads as it was written.
  std::string joined() const {
    std::string out;
    for (const auto& row : scrolled_) out += row;
    for (const auto& row : grid_) out += text(row);
    return out;
  }
  // The rows that hold `what`.
  int rowsWith(std::string_view what) const {
    int n = 0;
    for (const auto& row : scrolled_) n += row.find(what) != std::string::npos;
    for (const auto& row : grid_) n += text(row).find(what) != std::string::npos;
    return n;
  }

 private:
  using Row = std::vector<std::string>;
  Row blankRow() const { return Row(static_cast<size_t>(cols_), " "); }
  static std::string text(const Row& row) {
    std::string s;
    for (const auto& cell : row) s += cell;
    return s;
  }
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void lineFeed() {
    pending_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    scrolled_.push_back(text(grid_.front()));
    grid_.erase(grid_.begin());
    grid_.push_back(blankRow());
  }
  void put(std::string cell) {
    if (pending_) {
      col_ = 0;
      lineFeed();
    }
    grid_[static_cast<size_t>(row_)][static_cast<size_t>(col_)] = std::move(cell);
    if (col_ + 1 < cols_) ++col_;
    else pending_ = true;
  }
  // A CSI sequence (ESC [ parameters final byte) acted on; any other escape skipped.
  size_t escape(std::string_view b, size_t i) {
    if (i + 1 >= b.size() || b[i + 1] != '[') return std::min(b.size(), i + 2);
    size_t j = i + 2;
    while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
    if (j >= b.size()) return b.size();
    const std::string params(b.substr(i + 2, j - i - 2));
    const int p = params.empty() || params[0] == '?' ? 0 : std::atoi(params.c_str());
    const int n = std::max(1, p);  // a move's count
    const size_t r = static_cast<size_t>(row_);
    switch (b[j]) {
      case 'A': row_ = std::max(0, row_ - n), pending_ = false; break;
      case 'B': row_ = std::min(rows_ - 1, row_ + n), pending_ = false; break;
      case 'C': col_ = std::min(cols_ - 1, col_ + n), pending_ = false; break;
      case 'D': col_ = std::max(0, col_ - n), pending_ = false; break;
      case 'K':  // 0: to the row's end, 2: the whole row
        std::fill(grid_[r].begin() + (p == 2 ? 0 : col_), grid_[r].end(), " ");
        break;
      case 'J':  // 0: to the screen's end, 2: the whole screen
        std::fill(grid_[r].begin() + (p == 2 ? 0 : col_), grid_[r].end(), " ");
        for (size_t k = p == 2 ? 0 : r + 1; k < grid_.size(); ++k)
          if (k != r) grid_[k] = blankRow();
        break;
      default: break;
    }
    return j + 1;
  }

  int cols_, rows_;
  int row_ = 0, col_ = 0;
  bool pending_ = false;  // the last column written: the next character starts the next row
  std::vector<Row> grid_;
  std::vector<std::string> scrolled_;
};

}  // namespace solvaren::console::screen
