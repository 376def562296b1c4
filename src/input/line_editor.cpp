#include "input/line_editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "util/columns.h"
#include "util/utf8.h"

namespace solvaren::input {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

// The width of the character at s[i] as the editor shows it; `len` gets its length in bytes.
int charWidth(std::string_view s, size_t i, size_t& len) {
  char32_t r = util::decodeRune(s, i, len);
  if (r == '\n' || r == '\t') return 1;  // shown as "↵" and a blank
  return util::runeColumns(r);
}

// The text without its escape sequences (ESC [ ... final byte).
std::string withoutEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Where a terminal `width` columns wide leaves the cursor after drawing `drawn` (escape
// sequences take no room): a character that does not fit in what is left of a row starts the
// next one, so a wide character can leave a row's last column empty. A text that fills its last
// row to the end leaves the cursor at the start of the next.
struct CursorAfter {
  int row = 0;     // counted from the first
  int column = 0;
};
CursorAfter cursorAfter(std::string_view drawn, int width) {
  int row = 0, col = 0;
  for (size_t i = 0; i < drawn.size();) {
    if (drawn[i] == kEsc && i + 1 < drawn.size() && drawn[i + 1] == '[') {
      size_t j = i + 2;
      while (j < drawn.size() && !(drawn[j] >= 0x40 && drawn[j] <= 0x7E)) ++j;
      i = j + 1;
      continue;
    }
    size_t len = 1;
    const int w = static_cast<unsigned char>(drawn[i]) >= 0x20 ? charWidth(drawn, i, len) : 0;
    i += std::max<size_t>(len, 1);
    if (col > 0 && col + w > width) ++row, col = 0;
    col += w;
  }
  return col >= width ? CursorAfter{row + 1, 0} : CursorAfter{row, col};
}

// The first characters of a drawn text that take `cols` columns.
std::string cursorPrefix(std::string_view shown, int cols) {
  size_t p = 0;
  int used = 0;
  while (p < shown.size() && used < cols) {
    size_t len = 1;
    used += charWidth(shown, p, len);
    p += std::max<size_t>(len, 1);
  }
  return std::string(shown.substr(0, p));
}

size_t prevBoundary(std::string_view s, size_t i) {
  if (i == 0) return 0;
  size_t p = i - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && i - p < 4) --p;
  return p;
}

size_t nextBoundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  size_t len = 1;
  util::decodeRune(s, i, len);
  return std::min(s.size(), i + std::max<size_t>(len, 1));
}

enum class Action { None, Up, Down, Left, Right, Home, End, Delete, PasteStart, PasteEnd };

// Length of the escape sequence at s[i] (0 when it is not complete yet) and what it asks for.
size_t parseEscape(std::string_view s, size_t i, Action& a) {
  a = Action::None;
  if (i + 1 >= s.size()) return 0;
  const char kind = s[i + 1];
  if (kind == 'O') {
    if (i + 2 >= s.size()) return 0;
    switch (s[i + 2]) {
      case 'A': a = Action::Up; break;
      case 'B': a = Action::Down; break;
      case 'C': a = Action::Right; break;
      case 'D': a = Action::Left; break;
      case 'H': a = Action::Home; break;
      case 'F': a = Action::End; break;
      default: break;
    }
    return 3;
  }
  if (kind != '[') return kind == kEsc ? 1 : 2;  // Alt+key: dropped
  size_t j = i + 2;
  while (j < s.size() && j - i < 32) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c >= 0x40 && c <= 0x7E) {
      const std::string_view params = s.substr(i + 2, j - i - 2);
      const std::string_view first = params.substr(0, params.find(';'));
      switch (c) {
        case 'A': a = Action::Up; break;
        case 'B': a = Action::Down; break;
        case 'C': a = Action::Right; break;
        case 'D': a = Action::Left; break;
        case 'H': a = Action::Home; break;
        case 'F': a = Action::End; break;
        case '~':
          if (first == "1" || first == "7") a = Action::Home;
          else if (first == "4" || first == "8") a = Action::End;
          else if (first == "3") a = Action::Delete;
          else if (first == "200") a = Action::PasteStart;
          else if (first == "201") a = Action::PasteEnd;
          break;
        default: break;
      }
      return j - i + 1;
    }
    if (c < 0x20 || c > 0x7E) return j - i;  // broken sequence: dropped up to here
    ++j;
  }
  return j - i < 32 ? 0 : j - i;
}

class Editor {
 public:
  Editor(std::ostream& out, const EditOptions& o, RawMode& raw)
      : raw_(raw), out_(out), o_(o), width_(o.columns ? o.columns() : o.width), text_(o.initial), cursor_(text_.size()) {
    size_t nl = o.prompt.rfind('\n');
    mark_ = nl == std::string::npos ? o.prompt : o.prompt.substr(nl + 1);
    if (o.plain) mark_ = withoutEscapes(mark_);
    markWidth_ = displayWidth(mark_);
    if (nl != std::string::npos) {
      const std::string_view lines = std::string_view(o.prompt).substr(0, nl + 1);
      if (o.plain) out_ << withoutEscapes(lines);
      else out_ << lines;
    }
    if (text_.size() > o_.maxBytes) text_.resize(o_.maxBytes), cursor_ = text_.size();
  }

  // Takes the bytes of `in` from `i` on; true with `result` set when the read ends, `i` then
  // after the last byte used. False when more bytes are needed (`i` at the first byte not used).
  bool take(std::string_view in, size_t& i, Edited& result) {
    while (i < in.size()) {
      const char c = in[i];
      if (inPaste_) {
        if (c == kEsc) {
          if (in.substr(i).starts_with(kPasteEnd)) {
            flush();
            inPaste_ = false;
            i += kPasteEnd.size();
          } else if (kPasteEnd.starts_with(in.substr(i))) {
            break;
          } else {
            ++i;
          }
          continue;
        }
        if (c == '\r') {
          add('\n');
          i += (i + 1 < in.size() && in[i + 1] == '\n') ? 2 : 1;
        } else {
          if (c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
            if (c != 0x7f) add(c);
          }
          ++i;
        }
        continue;
      }
      if (c == kEsc) {
        Action a;
        size_t n = parseEscape(in, i, a);
        if (n == 0) break;
        flush();
        i += n;
        act(a);
        continue;
      }
      const unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7f) {
        add(c);
        ++i;
        continue;
      }
      flush();
      ++i;
      if (c == '\r' || c == '\n') {
        if (c == '\r' && i < in.size() && in[i] == '\n') ++i;
        result = {tooLong_ ? Edited::Kind::TooLong : Edited::Kind::Line, tooLong_ ? "" : text_, pasted_, 0};
        return true;
      }
      if (u == kCtrlC && o_.clearOnInterrupt && !text_.empty()) {
        text_.clear();
        cursor_ = view_ = 0;
        tooLong_ = pasted_ = recalling_ = false;
        continue;
      }
      if (u == kCtrlC) {
        result = {Edited::Kind::Interrupt, text_, pasted_, 0};
        return true;
      }
      if (u == 0x04) {
        if (text_.empty()) {
          result = {Edited::Kind::End, "", false, 0};
          return true;
        }
        act(Action::Delete);
        continue;
      }
      if (std::find(o_.shortcuts.begin(), o_.shortcuts.end(), static_cast<Key>(u)) != o_.shortcuts.end()) {
        result = {Edited::Kind::Shortcut, text_, pasted_, static_cast<Key>(u)};
        return true;
      }
      switch (u) {
        case 0x7f:
        case 0x08:
          if (cursor_ > 0) {
            size_t p = prevBoundary(text_, cursor_);
            text_.erase(p, cursor_ - p);
            cursor_ = p;
          }
          break;
        case 0x01: act(Action::Home); break;
        case 0x05: act(Action::End); break;
        case 0x15:
          text_.clear();
          cursor_ = 0;
          tooLong_ = pasted_ = false;
          break;
        case '\t': add('\t'); break;
        case 0x1a:
          out_ << "\n" << std::flush;
          leftBehind();
          raw_.Suspend();
          break;
        default: break;  // other control keys mean nothing here
      }
    }
    flush();
    return false;
  }

  bool pasting() const { return inPaste_; }
  const std::string& text() const { return text_; }
  bool pasted() const { return pasted_; }
  bool tooLong() const { return tooLong_; }

  // The width asked again (after a resize). A terminal that re-wraps its rows when narrowed
  // has spread the row drawn last over more rows, the cursor on the one its column falls in: the
  // editor goes up to the first of them and clears from there before it draws again. Widened, it
  // has joined them again: the cursor is as many rows below the drawing's first as the drawing
  // now takes before it.
  void remeasure() {
    if (!o_.columns) return;
    const int before = width_;
    width_ = std::max(1, o_.columns());
    if (o_.plain || width_ == before) return;
    const int up = cursorAfter(drawnToCursor_, width_).row;
    if (width_ > before || drawnCols_ <= width_) {
      drawnUp_ = up;
      return;
    }
    std::string s;
    if (up > 0) s += fmt::format("\033[{}A", up);
    s += "\r\033[J";
    out_ << s;
    drawnUp_ = 0;
  }

  // A line end was written below the drawing (a suspension): the next drawing starts afresh.
  void leftBehind() { drawnUp_ = 0; drawnCols_ = 0; drawnToCursor_.clear(); }

  // Text shown above the line being typed: the drawn line cleared, the text written (ending its
  // last line), and the next draw puts the prompt's mark and the line back below it.
  void showAbove(std::string text) {
    if (!text.ends_with('\n')) text += '\n';
    std::string s = "\r";
    if (o_.plain) {
      s += std::string(static_cast<size_t>(std::max(0, drawnCols_)), ' ') + "\r" + withoutEscapes(text);
    } else {
      s = (drawnUp_ > 0 ? fmt::format("\033[{}A", drawnUp_) : "") + "\r\033[J" + text;
    }
    out_ << s;
    drawnCols_ = 0;
    drawnUp_ = 0;
    drawnToCursor_.clear();
  }

  // A mark wider than the terminal takes more than one row: the line is drawn on its last row,
  // from the column the mark ends in, and each drawing starts again from the mark's first row.
  void draw() {
    const CursorAfter markEnd = o_.plain ? CursorAfter{0, markWidth_} : cursorAfter(mark_, width_);
    const int markRows = markEnd.row;
    const int markCol = markEnd.column;
    const int avail = std::max(1, width_ - markCol - 1);
    if (cursor_ < view_) view_ = cursor_;
    size_t b = cursor_;
    int acc = 0;
    while (b > view_) {
      size_t pb = prevBoundary(text_, b), len = 1;
      int w = charWidth(text_, pb, len);
      if (acc + w > avail) break;
      acc += w;
      b = pb;
    }
    if (b > view_) view_ = b;
    // Room left after the line's end (a widened terminal): the view starts earlier to fill it.
    int rest = 0;
    for (size_t p = view_; p < text_.size();) {
      size_t len = 1;
      rest += charWidth(text_, p, len);
      p += std::max<size_t>(len, 1);
    }
    while (view_ > 0) {
      size_t pb = prevBoundary(text_, view_), len = 1;
      const int w = charWidth(text_, pb, len);
      if (rest + w > avail) break;
      rest += w;
      view_ = pb;
    }
    std::string shown;
    int used = 0, cursorCol = 0;
    for (size_t p = view_; p < text_.size();) {
      size_t len = 1;
      int w = charWidth(text_, p, len);
      if (used + w > avail) break;
      if (p == cursor_) cursorCol = used;
      if (text_[p] == '\n') shown += "↵";
      else if (text_[p] == '\t') shown += ' ';
      else shown.append(text_, p, len);
      used += w;
      p += std::max<size_t>(len, 1);
    }
    if (cursor_ >= text_.size()) cursorCol = used;
    const int col = markCol + cursorCol;
    std::string s;
    if (o_.plain) {
      // Blanks over what the last drawing left beyond this one, then the cursor put back by
      // drawing again up to it.
      s = "\r" + mark_ + shown;
      const int blank = drawnCols_ - (markWidth_ + used);
      if (blank > 0) s += std::string(static_cast<size_t>(blank), ' ');
      if (blank > 0 || cursorCol < used) s += "\r" + mark_ + cursorPrefix(shown, cursorCol);
    } else {
      if (drawnUp_ > 0) s = fmt::format("\033[{}A", drawnUp_);
      // A mark that fills its last row to the end: the line starts on the next row (the terminal
      // would only move there with the next character).
      s += "\r" + mark_ + (markRows > 0 && markCol == 0 ? "\r\n" : "") + shown + "\033[K\r";
      if (col > 0) s += fmt::format("\033[{}C", col);
      drawnUp_ = markRows;
    }
    drawnCols_ = markWidth_ + used;
    drawnToCursor_ = mark_ + cursorPrefix(shown, cursorCol);
    out_ << s << std::flush;
  }

 private:
  void add(char c) { run_ += c; }

  // Inserts the collected text at the cursor, within the byte limit.
  void flush() {
    if (run_.empty()) return;
    if (inPaste_) pasted_ = true;
    std::string_view piece = run_;
    if (text_.size() + piece.size() > o_.maxBytes) {
      tooLong_ = true;
      piece = piece.substr(0, o_.maxBytes - std::min(o_.maxBytes, text_.size()));
    }
    text_.insert(cursor_, piece);
    cursor_ += piece.size();
    run_.clear();
  }

  void act(Action a) {
    switch (a) {
      case Action::Left: cursor_ = prevBoundary(text_, cursor_); break;
      case Action::Right: cursor_ = nextBoundary(text_, cursor_); break;
      case Action::Home: cursor_ = 0; break;
      case Action::End: cursor_ = text_.size(); break;
      case Action::Delete:
        if (cursor_ < text_.size()) text_.erase(cursor_, nextBoundary(text_, cursor_) - cursor_);
        break;
      case Action::Up:
        if (o_.history) {
          if (const std::string* e = o_.history->older()) {
            if (!recalling_) draft_ = text_, recalling_ = true;
            text_ = *e;
            cursor_ = text_.size();
          }
        }
        break;
      case Action::Down:
        if (o_.history && recalling_) {
          const std::string* e = o_.history->newer();
          text_ = e ? *e : draft_;
          if (!e) recalling_ = false;
          cursor_ = text_.size();
        }
        break;
      case Action::PasteStart: inPaste_ = true; break;
      case Action::PasteEnd:
      case Action::None: break;
    }
  }

  RawMode& raw_;
  std::ostream& out_;
  const EditOptions& o_;
  int width_;
  std::string mark_;
  int markWidth_ = 0;
  int drawnCols_ = 0;          // the columns the last drawing took
  int drawnUp_ = 0;            // the rows between the last drawing's first and the cursor
  std::string drawnToCursor_;  // what the last drawing put on the row before its cursor
  std::string text_, run_, draft_;
  size_t cursor_ = 0, view_ = 0;
  bool inPaste_ = false, pasted_ = false, tooLong_ = false, recalling_ = false;
};

}  // namespace

int displayWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
      i = j + 1;
      continue;
    }
    size_t len = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x20) w += charWidth(text, i, len);
    else util::decodeRune(text, i, len);
    i += std::max<size_t>(len, 1);
  }
  return w;
}

Edited EditLine(LineSource& source, std::ostream& out, const EditOptions& options) {
  RawMode raw(source.fd());
  const bool terminal = source.isTerminal();
  if (terminal) TerminalGuard::SetBracketedPaste(out, true);
  if (options.history) options.history->resetPosition();
  Editor ed(out, options, raw);
  std::string pending;
  Edited result;
  for (;;) {
    size_t used = 0;
    if (!pending.empty() && ed.take(pending, used, result)) {
      source.PushBack(std::string_view(pending).substr(used));
      ed.draw();  // the line as it was sent stays on the screen
      break;
    }
    pending.erase(0, used);
    ed.draw();
    bool ended = false, woken = false;
    // A lone escape byte waits a moment for the rest of its sequence, then counts alone.
    const bool partial = !pending.empty() && !ed.pasting();
    std::string more = source.ReadSome(partial ? 100 : -1, &ended, &woken);
    if (woken) {
      // Resized, back from a suspension, or text to show above the line: the line drawn again,
      // at the width it has now.
      ed.remeasure();
      if (options.notices)
        if (std::string text = options.notices(); !text.empty()) ed.showAbove(std::move(text));
      continue;
    }
    if (ended) {
      // End of input: a line without its line end still counts.
      const bool any = !ed.text().empty();
      result = {any ? (ed.tooLong() ? Edited::Kind::TooLong : Edited::Kind::Line) : Edited::Kind::End,
                ed.tooLong() ? "" : ed.text(), ed.pasted(), 0};
      break;
    }
    if (more.empty() && partial) pending.erase(0, 1);
    pending += more;
  }
  if (terminal) TerminalGuard::SetBracketedPaste(out, false);
  out << "\n" << std::flush;
  return result;
}

}  // namespace solvaren::input
