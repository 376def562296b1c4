// Tool lines and the word-wrapping writer.
#include <fmt/format.h>
#include <ostream>

#include "ui/ui.h"
#include "util/utf8.h"

namespace solvaren::ui {

namespace {

// A text comes without JSON quotes; any other kind, null included, comes as its JSON form.
std::string plain(const util::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return util::dumpJson(v);
}

// The pointer leads into params, so it must not outlive it. A member holding null is still found;
// nullptr means no such member, or params is not an object.
const util::Json* param(const util::Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// ok separates an empty text, which counts as given, from a missing or non-text value; both return
// "".
std::string textParam(const util::Json& params, const char* key, bool& ok) {
  const util::Json* v = param(params, key);
  ok = v && v->is_string();
  return ok ? v->get<std::string>() : "";
}

}  // namespace

// Lengths are bytes. "/home/user/projects/solvaren/src/types/message.cpp" has 50, so it becomes
// ".../types/message.cpp".
std::string shortenPath(std::string_view path) {
  if (path.size() <= 40) return std::string(path);
  std::vector<std::string_view> parts;
  size_t p = 0;
  while (true) {
    size_t e = path.find('/', p);
    parts.push_back(path.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    if (e == std::string_view::npos) break;
    p = e + 1;
  }
  // With at most one slash there is no leading part to drop, so the path stays whole, however
  // long.
  if (parts.size() <= 2) return std::string(path);
  return fmt::format(".../{}/{}", parts[parts.size() - 2], parts.back());
}

// Makes one line of the text: newlines become blanks, the ends are trimmed, and only then is the
// length tested, so outer blanks never cause a cut. With max 30, a longer text keeps up to 27
// bytes and gets "...".
std::string truncateOutput(std::string_view text, size_t max) {
  std::string s(text);
  for (char& c : s)
    if (c == '\n') c = ' ';
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  s = s.substr(b, e - b + 1);
  if (s.size() > max) s = std::string(util::cutBytes(s, max >= 3 ? max - 3 : 0)) + "...";
  return s;
}

// The limits count the raw bytes, and the cut comes before Visible, so an escape such as \x1b is
// never split; the shown text can therefore be longer than the limit. A text of 60 bytes is cut at
// 47 plus "...", inside quotes that tell the text "5" from the number 5.
std::string formatValue(const util::Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() <= 50) return "\"" + Visible(s) + "\"";
    return "\"" + Visible(util::cutBytes(s, 47)) + "...\"";
  }
  std::string s = plain(value);
  if (s.size() > 30) s = std::string(util::cutBytes(s, 27)) + "...";
  return Visible(s);
}

// Each known tool has a phrase with its main argument and a general one for when that argument is
// missing or not a text. An unknown tool shows just its name.
std::string getToolAction(std::string_view name, const util::Json& params) {
  bool ok = false;
  if (name == "Read") {
    auto p = textParam(params, "path", ok);
    return ok ? "lendo " + Visible(shortenPath(p)) : "lendo arquivo";
  }
  if (name == "Write" || name == "Create") {
    auto p = textParam(params, "path", ok);
    return ok ? "escrevendo " + Visible(shortenPath(p)) : "escrevendo arquivo";
  }
  if (name == "Edit") {
    auto p = textParam(params, "path", ok);
    return ok ? "editando " + Visible(shortenPath(p)) : "editando arquivo";
  }
  if (name == "Grep" || name == "Search") {
    auto p = textParam(params, "pattern", ok);
    return ok ? "buscando '" + Visible(truncateOutput(p, 30)) + "'" : "buscando";
  }
  if (name == "Execute") {
    auto p = textParam(params, "command", ok);
    return ok ? "exec: " + Visible(truncateOutput(p, 40)) : "executando comando";
  }
  if (name == "LS" || name == "ListFiles") {
    auto p = textParam(params, "directory", ok);
    return ok ? "listando " + Visible(shortenPath(p)) : "listando arquivos";
  }
  return Visible(name);
}

// Known tools show their listed keys in that order, skipping absent ones: a Grep gives
// (pattern="foo", path="src"). If none is present the result is "", without turning to other
// members.
std::string formatMainParams(std::string_view name, const util::Json& params) {
  std::vector<const char*> keys;
  if (name == "Read" || name == "Write" || name == "Create" || name == "Edit") keys = {"path"};
  else if (name == "Execute") keys = {"command"};
  else if (name == "Search" || name == "Grep") keys = {"pattern", "path"};
  else if (name == "LS") keys = {"directory"};
  std::vector<std::string> pairs;
  if (!keys.empty()) {
    for (const char* k : keys)
      if (const util::Json* v = param(params, k)) pairs.push_back(fmt::format("{}={}", k, formatValue(*v)));
  } else if (params.is_object()) {
    // An unknown tool shows at most the first two members, in the object's iteration order.
    for (auto it = params.begin(); it != params.end() && pairs.size() < 2; ++it)
      pairs.push_back(fmt::format("{}={}", Visible(it.key()), formatValue(it.value())));
  }
  if (pairs.empty()) return "";
  std::string s = "\033[90m(";
  for (size_t i = 0; i < pairs.size(); ++i) s += (i ? ", " : "") + pairs[i];
  return s + ")\033[0m";
}

std::string formatAllParams(const util::Json& params) {
  std::string s;
  if (!params.is_object()) return s;
  // Visible runs on the key before Color wraps it; the other way round, it would write out the
  // colour sequences as text.
  for (auto it = params.begin(); it != params.end(); ++it)
    s += "  " + Color(36, Visible(it.key()) + ":") + " " + Visible(plain(it.value())) + "\n";
  return s;
}

// The level is loaded once, so one call gives one consistent form even if the level changes
// meanwhile. index and total appear only at level 2, and a level outside 0 to 2 gives "".
std::string FormatToolExecution(std::string_view name, const util::Json& params, int index, int total) {
  switch (VerboseLevel.load()) {
    case 0:
      return Color(90, "○") + " " + getToolAction(name, params);
    case 1:
      return Color(90, "→") + " " + Color(36, Visible(name)) + " " + formatMainParams(name, params);
    case 2:
      return "\n" + Color(33, fmt::format("═══ Tool {}/{}: {} ═══", index, total, Visible(name))) + "\n" +
             formatAllParams(params);
    default:
      return "";
  }
}

std::string FormatToolResult(std::string_view name, bool success, std::string_view output, util::Duration duration) {
  std::string mark = success ? "\033[32m✓\033[0m" : "\033[31m✗\033[0m";
  switch (VerboseLevel.load()) {
    case 0:
      // The carriage return puts the result at the start of the current line, where level 0 of
      // FormatToolExecution, which ends without a newline, leaves its text.
      return "\r" + mark + " " + Color(90, Visible(truncateOutput(output, 50)));
    case 1:
      return mark + " " + Visible(name) + " " + Color(90, "(" + roundedMs(duration) + ")");
    case 2: {
      std::string s = mark + " " + Visible(name) + " (" + roundedMs(duration) + ")\n";
      if (!output.empty()) s += Color(90, Visible(output)) + "\n";
      return s;
    }
    default:
      return "";
  }
}

// ---- StreamWriter ----

namespace {
// Bytes a character that starts with lead takes (1 for a byte that starts none).
size_t seqLen(unsigned char lead) {
  // The ranges leave out bytes that can't start a valid UTF-8 character (0x80 to 0xC1, 0xF5 and
  // up), so Write never holds such a byte back to wait for more.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}
}  // namespace

// Text may arrive in chunks cut anywhere. Whole words gather in word_ until a blank, a newline or
// a full line shows where they go; column_ is how far the current line is filled, and wrapped_
// tells whether the writer itself made the last break.
void StreamWriter::Write(std::string_view in) {
  std::string text = partial_;
  text.append(in);
  partial_.clear();
  for (size_t i = 0; i < text.size();) {
    size_t need = seqLen(static_cast<unsigned char>(text[i]));
    if (need > 1 && i + need > text.size()) {  // a character cut between two chunks
      // For example, "é" is C3 A9: a chunk ending in C3 keeps that byte, and the next call puts it
      // in front of its own text.
      partial_ = text.substr(i);
      break;
    }
    size_t len = 1;
    util::decodeRune(text, i, len);
    // A control character turns into several visible ones here, such as \x1b, and is then measured
    // and wrapped as part of a word.
    std::string shown = Visible(std::string_view(text).substr(i, len));
    std::string_view ch = shown;
    i += len;
    if (ch == " " || ch == "\t") {
      // The 1 is the blank after the word. With width 10, column 6 and a word of 5, 6 + 5 + 1 =
      // 12, so the word moves to the next line.
      if (column_ > 0 && column_ + wordColumns_ + 1 > width_) {
        out_ << '\n';
        column_ = 0;
        wrapped_ = true;
      }
      if (!word_.empty()) {
        out_ << word_;
        column_ += wordColumns_;
        word_.clear();
        wordColumns_ = 0;
        wrapped_ = false;
      }
      // A blank at a break the writer made is the blank the break replaced; any other blank,
      // at the start of a line of the text included, is the text's own.
      if (column_ == 0 && wrapped_) continue;
      out_ << ch;
      column_ += 1;
    } else if (ch == "\n") {
      if (!word_.empty()) {
        // The line's last word breaks as any word does at a blank.
        if (column_ > 0 && column_ + wordColumns_ > width_) out_ << '\n';
        out_ << word_;
        word_.clear();
        wordColumns_ = 0;
      }
      out_ << '\n';
      column_ = 0;
      wrapped_ = false;
    } else {
      // Measured in columns, not bytes, so a character of several bytes counts as wide as it is
      // drawn.
      const int w = Columns(ch);
      // A word as wide as a line takes a line of its own: one that does not start a line would
      // run past the terminal's edge, which would cut it there.
      if (!word_.empty() && wordColumns_ + w > width_) writeLongWord();
      word_ += ch;
      wordColumns_ += w;
      // A word that just fills the line is written now, before another character can overrun it.
      if (wordColumns_ >= width_) writeLongWord();
    }
  }
  out_.flush();
}

// Ends its own line and sets wrapped_, so a blank right after the long word is dropped and doesn't
// indent the next line.
void StreamWriter::writeLongWord() {
  if (column_ > 0) out_ << '\n';
  out_ << word_ << '\n';
  word_.clear();
  wordColumns_ = 0;
  column_ = 0;
  wrapped_ = true;
}

// Call it when the text ends: until then the last word, and the bytes of a cut character, stay
// unwritten. Those bytes can no longer be completed, so Visible writes them out, C3 as \xc3.
void StreamWriter::Flush() {
  if (!partial_.empty()) {
    std::string rest = Visible(partial_);
    partial_.clear();
    word_ += rest;
    wordColumns_ += Columns(rest);
  }
  if (!word_.empty()) {
    if (column_ > 0 && column_ + wordColumns_ > width_) out_ << '\n';
    out_ << word_;
    word_.clear();
    wordColumns_ = 0;
  }
  out_.flush();
}

}  // namespace solvaren::ui
