/*
 * Draws the terminal interface: status bar, prompt, one-line messages, tool lines, selection boxes
 * and spinner. Text from outside is made printable first, then measured in terminal columns and
 * cut or padded, and colour goes on around it. The status texts read the shared state under its
 * lock, while the setters take that lock exclusively. VerboseLevel decides how much the message
 * and tool methods print. The spinner draws from its own thread on the same stream, so it must be
 * stopped before other text is written; the spinner result methods do this themselves. PlainOutput
 * is a separate stream buffer that filters escape sequences out of what passes through it.
 */
#include "ui/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <ostream>

#include "util/columns.h"
#include "util/hidden_chars.h"
#include "util/gofmt.h"
#include "util/utf8.h"

namespace solvaren::ui {

// 0 prints the least, 1 is the normal detail and 2 the most. It is atomic, so it can change while
// other threads print.
std::atomic<int> VerboseLevel{1};

// The closing reset ends all styles, so coloured text placed inside other coloured text also ends
// the outer colour. Text goes in unchanged: run Visible on it first where it may hold control
// characters.
std::string Color(int code, std::string_view text) {
  return fmt::format("\033[{}m{}\033[0m", code, text);
}

// Writes out what a terminal would act on or can't show: ESC becomes \x1b, a stray byte FF becomes
// \xff. Newline and tab stay. Since ESC is written out too, use it on text before colours are
// added, never after.
std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = util::decodeRune(text, i, len);
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The length tells a broken byte from a real U+FFFD in the text, which takes three bytes and
    // passes unchanged.
    if (r == util::kReplacementChar && len == 1 && b >= 0x80) {
      out += fmt::format("\\x{:02x}", b);
    } else if (r == '\r') {
      // Left raw, a carriage return would let the text after it overwrite the start of the line.
      out += "\\r";
    } else if ((r < 0x20 && r != '\n' && r != '\t') || r == 0x7f || (r >= 0x80 && r < 0xa0)) {
      // The range 0x80 to 0x9f matters as well: some terminals take U+009B as the start of an
      // escape sequence.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

// Bytes of the escape sequence at i (0 when none starts there).
size_t escapeLen(std::string_view s, size_t i) {
  // An ESC that ends the text starts no sequence and is measured like any other character.
  if (s[i] != '\033' || i + 1 >= s.size()) return 0;
  if (s[i + 1] != '[') return 2;
  size_t j = i + 2;
  while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
  // "\033[31m" gives 5: the scan starts after the bracket and stops at m, the first byte from 0x40
  // to 0x7e. A sequence without such an end takes the rest of the text.
  return j < s.size() ? j + 1 - i : s.size() - i;
}

}  // namespace

// Escape sequences count as zero columns, so coloured text measures the same as plain text. Box
// rows and the spinner rely on this to line up.
int Columns(std::string_view text) {
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t e = escapeLen(text, i)) {
      i += e;
      continue;
    }
    size_t len = 1;
    n += util::runeColumns(util::decodeRune(text, i, len));
    i += len;
  }
  return n;
}

std::string FitColumns(std::string_view text, int cols) {
  if (Columns(text) <= cols) return std::string(text);
  if (cols <= 0) return "";
  // For 10 columns, a longer text keeps up to 7 and gets "...". Below 3 columns no text fits and
  // the dots themselves are cut, so 2 gives "..".
  const int room = cols >= 3 ? cols - 3 : 0;
  std::string out;
  bool escapes = false;
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t e = escapeLen(text, i)) {
      out.append(text.substr(i, e));
      escapes = true;
      i += e;
      continue;
    }
    size_t len = 1;
    int w = util::runeColumns(util::decodeRune(text, i, len));
    // Stops before a character that would not fit whole, so a wide one can leave the result a
    // column short.
    if (n + w > room) break;
    out.append(text.substr(i, len));
    n += w;
    i += len;
  }
  out.append(std::string_view("...").substr(0, static_cast<size_t>(cols - room)));
  // The cut may have dropped the sequence that ended a colour, so a reset keeps it from running
  // into what follows.
  if (escapes) out.append(kReset);
  return out;
}

// Measures again after the cut, because FitColumns can return less than cols; the blanks then make
// the width exact, which keeps a box's right bar in line.
std::string PadColumns(std::string_view text, int cols) {
  std::string s = FitColumns(text, cols);
  int n = Columns(s);
  if (n < cols) s.append(static_cast<size_t>(cols - n), ' ');
  return s;
}

void State::SetPhase(const std::string& phase) {
  std::unique_lock lk(mu);
  CurrentPhase = phase;
}

void State::SetProcessing(bool on) {
  std::unique_lock lk(mu);
  IsProcessing = on;
  // Going idle also clears the phase, so the next run doesn't begin by showing the last one's.
  // Switching on leaves the phase alone.
  if (!on) CurrentPhase = "idle";
}

const std::vector<std::string>& SpinnerFrames() {
  static const std::vector<std::string> frames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  return frames;
}

int GetTerminalWidth() {
  winsize ws{};
  // Fails when stdout is not a terminal, and some terminals report 0 columns; both fall through to
  // COLUMNS, then to 100.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS"); c && *c) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    // The whole value must be a number, so "80x" is refused, and the upper bound keeps it within
    // an int.
    if (end && *end == '\0' && v > 0 && v < 1000000) return static_cast<int>(v);
  }
  return 100;
}

UI::UI(std::ostream& out) : out_(out) {}

// The spinner thread uses this object's members, so it has to end before they are destroyed.
UI::~UI() { StopSpinner(); }

// ---- Status texts ----

std::string UI::phaseLocked() {
  // The caller must hold state.mu; this method takes no lock because the callers already have one
  // and must not lock it twice.
  if (!state.IsProcessing) return "";
  const auto& frames = spinners.empty() ? SpinnerFrames() : spinners;
  // Each call moves the animation one frame on, so it advances as often as the status is drawn.
  // With ten frames, count 23 shows frame 3.
  std::string frame = frames[spinner.fetch_add(1) % frames.size()];
  const std::string& p = state.CurrentPhase;
  std::string label = "...";
  int code = 90;
  if (p == "llm") label = "llm", code = 34;
  else if (p == "tool") label = "tool", code = 33;
  else if (p == "image") label = "img", code = 35;
  else if (p == "memory") label = "mem", code = 32;
  else if (p == "thinking") label = "think", code = 35;
  else if (p == "executing") label = "exec", code = 36;
  return fmt::format("\033[{}m{}{}\033[0m", code, frame, label);
}

// Expects state.mu to be held, like phaseLocked. An unknown level or autonomy falls to the last
// mark of its chain, so neither part is ever missing.
std::string UI::statusBarLocked() {
  const std::string sep = Color(90, " │ ");
  std::string model = state.Model;
  // Cut before Visible, so no written-out character is split; 12 bytes and the dots make 15.
  if (model.size() > 15) model = std::string(util::cutBytes(model, 12)) + "...";
  std::string s = Color(94, Visible(model));
  const std::string& lv = state.Level;
  if (lv == "module") s += sep + Color(34, "◆");
  else if (lv == "routine") s += sep + Color(36, "▼");
  else if (lv == "platform") s += sep + Color(35, "▲");
  else s += sep + Color(33, "◆");
  const std::string& au = state.Autonomy;
  if (au == "low") s += sep + Color(31, "◯");
  else if (au == "high") s += sep + Color(32, "●");
  else s += sep + Color(33, "◐");
  // Also keeps a limit of 0 out of the division.
  if (state.TokensLimit > 0 && state.TokensUsed > 0) {
    double p = static_cast<double>(state.TokensUsed) / static_cast<double>(state.TokensLimit) * 100.0;
    // The colour goes by the exact share and the text by the rounded one: 80.4 prints as 80% but
    // in red, while exactly 80 is yellow.
    int code = p > 80 ? 31 : p > 50 ? 33 : 32;
    s += sep + Color(code, fmt::format("{:.0f}%", p));
  }
  if (state.IsProcessing) s += sep + phaseLocked();
  return s;
}

std::string UI::StatusBar() {
  std::shared_lock lk(state.mu);
  return statusBarLocked();
}

std::string UI::PhaseIndicator() {
  std::shared_lock lk(state.mu);
  return phaseLocked();
}

// Built by repetition because the line character takes several bytes, which a std::string fill
// can't repeat.
static std::string rule65() {
  std::string r;
  for (int i = 0; i < 65; ++i) r += "─";
  return r;
}

std::string UI::StatusBarFull() {
  std::shared_lock lk(state.mu);
  return "\033[90m" + rule65() + "\n" + std::string(kReset) + " " + statusBarLocked() + "\n\033[90m" + rule65() +
         std::string(kReset);
}

static std::string inputMark(bool processing) {
  return processing ? Color(90, "...") + " " : Color(32, "❯") + " ";
}

std::string UI::Prompt() {
  // One lock covers both the bar and the mark, so they show the same moment.
  std::shared_lock lk(state.mu);
  return Color(90, "[") + statusBarLocked() + Color(90, "]") + "\n" + inputMark(state.IsProcessing);
}

std::string UI::PromptSimple() {
  std::shared_lock lk(state.mu);
  return inputMark(state.IsProcessing);
}

void UI::Welcome() {
  out_ << "\n"
       << "\033[1m\033[94mSOLVAREN\033[0m \033[90m- assistente de desenvolvimento no terminal\033[0m\n"
       << "\033[90m Ctrl+B:modelo  Ctrl+G:nível  Ctrl+Y:help\033[0m\n"
       << "\n";
  out_.flush();
}

// ---- One-line messages ----

void UI::PrintError(std::string_view m) { out_ << Color(31, "[Error]") << " " << m << "\n" << std::flush; }
// The message goes out as given, so escaping is up to the caller. The flush shows it at once, even
// if a long step follows.
void UI::PrintWarning(std::string_view m) { out_ << Color(33, "[Warning]") << " " << m << "\n" << std::flush; }
void UI::PrintInfo(std::string_view m) { out_ << Color(34, "[Info]") << " " << m << "\n" << std::flush; }
void UI::PrintSuccess(std::string_view m) { out_ << Color(32, "[OK]") << " " << m << "\n" << std::flush; }
void UI::PrintStep(std::string_view m) {
  if (VerboseLevel >= 1) out_ << "  " << Color(90, "→") << " " << m << "\n" << std::flush;
}
void UI::PrintThinking(std::string_view label, std::string_view text) {
  if (VerboseLevel >= 2) out_ << Color(35, fmt::format("[{}]", label)) << " " << text << "\n" << std::flush;
}

// ---- Tool lines ----

std::string roundedMs(util::Duration d) {
  // Rounds to the nearest millisecond, with a tie going to the even one: 1.5 ms gives 2 and 2.5 ms
  // gives 2 as well.
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return util::formatDuration(ms);
}

// A status other than error, blocked or pending gets the green tick. Pending prints nothing at
// level 0, and a duration of zero or less is left out.
void UI::PrintTool(std::string_view name, std::string_view status, util::Duration duration) {
  int code = 32;
  std::string icon = "✓";
  if (status == "error") code = 31, icon = "✗";
  else if (status == "blocked") code = 33, icon = "⊘";
  else if (status == "pending") {
    if (VerboseLevel == 0) return;
    code = 90, icon = "○";
  }
  std::string suffix;
  if (duration > util::Duration::zero() && VerboseLevel >= 1) suffix = " " + Color(90, roundedMs(duration));
  out_ << fmt::format("\033[{}m{}{} {}{}{}{}\n", code, icon, kReset, name, kReset, suffix, kReset) << std::flush;
}

// Counts the lines in a first pass, so the closing line can tell how many are left. Four lines a,
// b, c, d with room for two print a, b and "...+2 lines". Level 0 shows two lines at most,
// whatever the limit.
void UI::PrintToolOutput(std::string_view output, int limit) {
  int maxShown = VerboseLevel == 0 ? 2 : limit;
  int all = 0, shown = 0;
  for (size_t p = 0;; ++all) {
    size_t e = output.find('\n', p);
    if (e == std::string_view::npos) { ++all; break; }
    p = e + 1;
  }
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t e = output.find('\n', pos);
    std::string_view line = output.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    // One past the end stops the loop; stopping at the end itself would be too soon, as a final
    // newline still leaves an empty last line to pass over.
    pos = e == std::string_view::npos ? output.size() + 1 : e + 1;
    if (line.empty()) continue;
    // Tested only when another non-empty line turns up, so output that fits exactly gets no
    // closing line.
    if (shown >= maxShown) {
      out_ << "  " << Color(90, fmt::format("...+{} lines", all - shown)) << "\n";
      break;
    }
    std::string l = Visible(line);
    if (line.size() > 80) l = Visible(util::cutBytes(line, 77)) + "...";
    out_ << "  " << Color(90, "│") << " " << l << "\n";
    ++shown;
  }
  out_.flush();
}

// ---- Boxes ----

namespace {

constexpr std::string_view kBottom = "└───────────────────────────────────────────────────────────┘";
// Columns between a box's two side bars: the bottom border's less its corners.
const int kInner = Columns(kBottom) - 2;

std::string marker(bool on) { return on ? Color(32, "▶") + " " : "  "; }

// The columns between a box's side bars: as wide as every box, or as the terminal when it is
// narrower (a row wider than the terminal wraps past its border), down to a readable least width.
int innerColumns(const std::function<int()>& columns) {
  constexpr int kLeast = 24;
  // Without a columns function the box has full width. A terminal of 40 columns gives 38 between
  // the bars; one of 10 is raised to 24 and gives 22.
  return std::clamp(columns ? columns() : kInner + 2, kLeast, kInner + 2) - 2;
}

// A box's top border with its title ("┌─ <title> ───┐") and its bottom border, `inner` columns
// between the corners.
std::string topBorder(std::string_view title, int inner) {
  std::string top = "┌─ " + std::string(title) + " ";
  // The left corner is already counted, hence inner + 1; the right corner then makes inner + 2 in
  // all. A longer title is not cut.
  for (int i = Columns(top); i < inner + 1; ++i) top += "─";
  return top + "┐";
}
std::string bottomBorder(int inner) {
  std::string bottom = "└";
  for (int i = 0; i < inner; ++i) bottom += "─";
  return bottom + "┘";
}

}  // namespace

// Draws five rows in the colour of the risk; a risk outside the three named ones is yellow. It
// only prints: asking and reading the answer is left to the caller.
void UI::ConfirmBox(std::string_view tool, std::string_view action, std::string_view target, std::string_view risk,
                    std::string_view reason) {
  int c = risk == "low" ? 32 : risk == "high" ? 31 : risk == "critical" ? 91 : 33;
  std::string bc = fmt::format("\033[{}m", c);
  const int inner = innerColumns(columns);
  // "  " label(8) value " ": the value takes what is left between the bars.
  const int field = inner - 11;
  const std::string top = topBorder("Confirmação", inner), bottom = bottomBorder(inner);
  // What is asked about hides nothing: every hidden character is written out.
  const std::string t = util::escapeHidden(target);
  // Judged on the escaped text, since that is what gets drawn and it can be wider than the target
  // itself.
  const bool cut = Columns(t) > field;
  const std::string why = util::escapeHidden(reason);
  // PadColumns both cuts and fills the value, so the right bar stands in the same column in each
  // row.
  auto row = [&](std::string_view label, std::string_view v, std::string_view colour) {
    out_ << bc << "│" << kReset << "  " << label << colour << PadColumns(v, field) << (colour.empty() ? "" : kReset)
         << " " << bc << "│" << kReset << "\n";
  };
  out_ << "\n" << bc << top << kReset << "\n";
  row("Tool:   ", util::escapeHidden(tool), "");
  row("Ação:   ", util::escapeHidden(action), "");
  row("Alvo:   ", t, "");
  row("Risco:  ", util::escapeHidden(risk), bc);
  row("Motivo: ", why, "");
  out_ << bc << bottom << kReset << "\n";
  // The user must be able to read all of what is approved, so a target too wide for its row is
  // repeated whole below the box. With 38 columns inside, field is 27: a target of 40 shows 24 and
  // dots in the row.
  if (cut) out_ << "  Alvo: " << t << "\n";
  if (Columns(why) > field) out_ << "  Motivo: " << why << "\n";
  out_.flush();
}

// The current model is matched by ID, while its name is what is shown.
void UI::ModelSelector(const std::vector<ModelOption>& options, std::string_view current) {
  const int inner = innerColumns(columns);
  out_ << "\n" << Color(34, topBorder("Selecionar Modelo", inner)) << "\n";
  int i = 1;
  for (const auto& o : options) {
    // The number widens from 4 columns to 5 at the tenth option. room is worked out per row, so
    // the name gives up that column and the bar stays put.
    const std::string head = fmt::format("[{}] ", i++);
    // " " marker(2) "[n] " name " "
    const int room = inner - 4 - Columns(head);
    out_ << Color(34, "│") << " " << marker(o.ID == current) << head << PadColumns(Visible(o.Name), room) << " "
         << Color(34, "│") << "\n";
  }
  out_ << Color(34, bottomBorder(inner)) << "\n" << std::flush;
}

namespace {

// Shared by the two fixed menus. Each row holds the key compared with current, the label and the
// description; an unknown current marks no row.
void selector(std::ostream& out, int inner, int colour, std::string_view title, std::string_view current,
              int labelWidth, const std::array<std::array<const char*, 3>, 3>& rows) {
  out << "\n" << Color(colour, topBorder(title, inner)) << "\n";
  int i = 1;
  for (const auto& r : rows) {
    // marker(2) "[n] " label " - " description, between " " and " ".
    std::string text = fmt::format("[{}] {} \033[90m- {}\033[0m", i++, PadColumns(r[1], labelWidth), r[2]);
    // The text already holds colour sequences. PadColumns doesn't count them, and resets the
    // colour if it cuts the description.
    out << Color(colour, "│") << " " << marker(current == r[0]) << PadColumns(text, inner - 4) << " "
        << Color(colour, "│") << "\n";
  }
  out << Color(colour, bottomBorder(inner)) << "\n" << std::flush;
}

}  // namespace

void UI::AutonomySelector(std::string_view current) {
  static const std::array<std::array<const char*, 3>, 3> rows{{{"low", "low", "Confirma todas as operações"},
                                                               {"medium", "medium", "Confirma operações sensíveis"},
                                                               {"high", "high", "Executa tudo automaticamente"}}};
  selector(out_, innerColumns(columns), 33, "Nível de Autonomia", current, 8, rows);
}

void UI::LevelSelector(std::string_view current) {
  static const std::array<std::array<const char*, 3>, 3> rows{
      {{"platform", "Platform", "Infra, deploy, cloud, scaling"},
       {"module", "Module", "Packages, APIs, interfaces"},
       {"routine", "Routine", "Fluxos, algoritmos, validações"}}};
  selector(out_, innerColumns(columns), 35, "Nível de Raciocínio", current, 10, rows);
}

// Erasing leaves the cursor where it was, so the return is needed to start again at the left.
void UI::ClearLine() { out_ << "\033[2K\r" << std::flush; }
void UI::MoveCursorUp(int n) { out_ << fmt::format("\033[{}A", n) << std::flush; }
void UI::MoveCursorDown(int n) { out_ << fmt::format("\033[{}B", n) << std::flush; }
void UI::SaveCursor() { out_ << "\033[s" << std::flush; }
void UI::RestoreCursor() { out_ << "\033[u" << std::flush; }

// ---- Plain output ----

PlainOutput::int_type PlainOutput::overflow(int_type c) {
  // Single characters and whole strings share putLocked and its seq_, so a sequence split over
  // several writes is still recognised.
  std::lock_guard lk(mu_);
  return putLocked(c);
}

// Holds the lock for the whole string, so another thread's text can't land inside it. Returns how
// many characters were taken; those held back in seq_ count as taken.
std::streamsize PlainOutput::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lk(mu_);
  for (std::streamsize i = 0; i < n; ++i)
    if (traits_type::eq_int_type(putLocked(traits_type::to_int_type(s[i])), traits_type::eof())) return i;
  return n;
}

// Call with mu_ held. Ordinary characters pass straight on; from an ESC on they gather in seq_
// until the sequence is known to be dropped or written. Returning c for a held character reports
// success, as eof would put the stream in a failed state.
PlainOutput::int_type PlainOutput::putLocked(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  auto put = [&](std::string_view s) {
    return to_->sputn(s.data(), static_cast<std::streamsize>(s.size())) == static_cast<std::streamsize>(s.size());
  };
  if (seq_.empty()) {
    if (ch == '\033') {
      seq_ = ch;
      return c;
    }
    return to_->sputc(ch) == traits_type::eof() ? traits_type::eof() : c;
  }
  seq_ += ch;
  if (seq_.size() == 2 && ch != '[') {  // not a sequence of the kind dropped
    const bool ok = put(seq_);
    seq_.clear();
    return ok ? c : traits_type::eof();
  }
  const unsigned char u = static_cast<unsigned char>(ch);
  // The size test is needed because the opening bracket, 0x5b, itself lies in the range of ending
  // bytes.
  if (seq_.size() > 2 && u >= 0x40 && u <= 0x7e) {
    // Colours, which end in m, are dropped in either mode: "\033[31m" never passes, while
    // "\033[2K" passes unless all escapes are dropped.
    const bool drop = drop_ == Drop::AllEscapes || ch == 'm';
    const bool ok = drop || put(seq_);
    seq_.clear();
    return ok ? c : traits_type::eof();
  }
  if (seq_.size() > 32) {  // no sequence runs this long: the text as it is
    const bool ok = put(seq_);
    seq_.clear();
    return ok ? c : traits_type::eof();
  }
  return c;
}

// Leaves seq_ alone, so a flush in the middle of a sequence doesn't let its first half through.
int PlainOutput::sync() {
  std::lock_guard lk(mu_);
  return to_->pubsync();
}

// ---- Spinner ----

void UI::StartSpinner(std::string message) {
  // Comes before the lock below because StopSpinner takes spinnerMu itself. It also runs when
  // animation is off, so an earlier spinner ends in any case.
  StopSpinner();
  if (!animate) return;
  std::lock_guard lk(spinnerMu);
  // A copy, which the thread keeps for itself, so later changes to spinners don't reach it.
  auto frames = spinners.empty() ? SpinnerFrames() : spinners;
  spinnerTask = std::jthread([this, frames, message = std::move(message)](std::stop_token st) {
    // The line holds the frame, a space and the message, cut to leave the last column free, so
    // the terminal never wraps it and each frame overwrites the one before.
    int drawn = 0;
    auto fitted = [&] {
      // Asked anew for each frame, so the line follows a resized window. At 80 columns the message
      // gets 77, and with frame and space the line ends at 79.
      const int room = std::max(0, columns() - 3);
      return FitColumns(message, room);
    };
    for (uint64_t i = 0; !st.stop_requested(); ++i) {
      const std::string shown = fitted();
      const int now = 2 + Columns(shown);
      out_ << "\r" << Color(33, frames[i % frames.size()]) << " " << shown;
      // After a resize the text can be shorter than what is on screen; the blanks cover the old
      // tail.
      if (now < drawn) out_ << std::string(static_cast<size_t>(drawn - now), ' ');
      out_ << std::flush;
      drawn = std::max(drawn, now);
      // Wakes at once when a stop is asked for.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The condition is never true, so only the 80 ms or a stop request ends the wait.
      cv.wait_for(lk, st, std::chrono::milliseconds(80), [] { return false; });
    }
    // Blanked as far as it was drawn, with a margin that never reaches the last column.
    const int blank = std::max(drawn, std::min(Columns(fitted()) + 5, columns() - 1));
    out_ << "\r" << std::string(static_cast<size_t>(std::max(blank, 0)), ' ') << "\r" << std::flush;
  });
}

void UI::StopSpinner() {
  std::lock_guard lk(spinnerMu);
  if (!spinnerTask.joinable()) return;
  spinnerTask.request_stop();
  // Returns only once the thread has blanked its line, so the caller can write there next. It must
  // not be called from the spinner's own thread, which would wait for itself.
  spinnerTask.join();
  spinnerTask = std::jthread();
}

void UI::SpinnerSuccess(std::string_view m) {
  // Stopping first clears the line for the result and keeps both threads from writing to out_ at
  // once.
  StopSpinner();
  out_ << Color(32, "✓") << " " << m << "\n" << std::flush;
}
void UI::SpinnerError(std::string_view m) {
  StopSpinner();
  out_ << Color(31, "✗") << " " << m << "\n" << std::flush;
}
void UI::SpinnerInfo(std::string_view m) {
  StopSpinner();
  out_ << Color(36, "→") << " " << m << "\n" << std::flush;
}

}  // namespace solvaren::ui
