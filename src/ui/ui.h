// The terminal console's drawing layer: the state its status line shows, the status bar and
// prompt, the one-line messages, tool lines and boxes, the spinner and the word-wrapping writer.
// Everything is written to the UI's output stream (standard output in the program) with ANSI
// colours: ESC "[" code "m" before a piece and ESC "[0m" after it.
//
// Locking. State's `mu` (reader/writer) guards its fields; every text that shows the state is
// built under one hold of the read lock. The spinner's task writes only its own line; the
// console prints nothing else while it runs, except through the closing operations, which wait
// for the task to blank its line first. `spinnerMu` guards the spinner's task handle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/json.h"

namespace solvaren::ui {

// Display verbosity, process-wide: 0 low, 1 medium (the start), 2 high.
extern std::atomic<int> VerboseLevel;

inline constexpr std::string_view kReset = "\033[0m";
// ESC "[" code "m", the text, ESC "[0m".
std::string Color(int code, std::string_view text);

// Text that came from outside (the model, tools, files) made safe for the terminal: control
// characters other than line feed and tab are shown as escapes ("\x1b", "\r"); invalid UTF-8
// bytes as "\xNN". A text shown for a decision (the confirmation box, a question) goes further:
// util::escapeHidden writes out every character a reader cannot see.
std::string Visible(std::string_view text);

// The console's output where the screen cannot show everything the drawing layer writes: it
// passes the text and drops escape sequences ("ESC [" … final byte): the colour ones ("…m")
// when colours are off (NO_COLOR), every one when nothing draws (a file, a pipe, TERM=dumb).
//
// More than one thread writes to the console (a background plan run's result beside the prompt):
// `mu_` guards the sequence being read, and each write passes whole, so no other thread's text
// lands inside it.
class PlainOutput : public std::streambuf {
 public:
  enum class Drop { Colours, AllEscapes };
  PlainOutput(std::streambuf* to, Drop drop) : to_(to), drop_(drop) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  int_type putLocked(int_type c);  // under mu_

  std::mutex mu_;
  std::streambuf* to_;
  Drop drop_;
  std::string seq_;  // an escape sequence being read
};

struct State {
  std::string Model, Provider, Level, Autonomy, ThinkingMode;
  bool IsProcessing = false;
  std::string CurrentPhase = "idle";
  // The status bar's token piece: the conversation's estimated tokens and the engine's context
  // limit for the model in use (the console sets them at start and after each turn).
  int64_t TokensUsed = 0, TokensLimit = 0;
  std::string SessionID;
  mutable std::shared_mutex mu;  // every field above

  void SetPhase(const std::string& phase);
  // Off also sets the phase back to "idle".
  void SetProcessing(bool on);
};

struct ModelOption {
  std::string ID, Name, Provider;
};

// Terminal columns a text takes: escape sequences ("\033[...m") none, combining marks none, wide
// (East Asian wide and fullwidth, emoji) characters two, every other character one.
int Columns(std::string_view text);
// text cut to at most `cols` columns: a cut text ends in "..." within them (and a colour reset when
// it holds escape sequences); a text that fits comes back unchanged.
std::string FitColumns(std::string_view text, int cols);
// text fitted to `cols` columns and padded on the right with spaces to exactly `cols`.
std::string PadColumns(std::string_view text, int cols);

// The ten spinner frames.
const std::vector<std::string>& SpinnerFrames();

// The console's column count: the terminal's (TIOCGWINSZ on standard output), else COLUMNS when
// it is a positive decimal number, else 100.
int GetTerminalWidth();

class UI {
 public:
  explicit UI(std::ostream& out);
  ~UI();  // stops a running spinner
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  State state;
  std::vector<std::string> spinners = SpinnerFrames();
  // The width the spinner's line is kept within, asked at every frame.
  std::function<int()> columns = GetTerminalWidth;
  // The spinner draws its frames (only where a terminal shows them; elsewhere it stays silent).
  bool animate = true;
  std::ostream& out() { return out_; }

  // ---- Status texts (no output) ----
  std::string StatusBar();
  std::string StatusBarFull();
  std::string PhaseIndicator();
  std::string Prompt();
  std::string PromptSimple();
  void Welcome();

  // ---- One-line messages ----
  void PrintError(std::string_view message);
  void PrintWarning(std::string_view message);
  void PrintInfo(std::string_view message);
  void PrintSuccess(std::string_view message);
  void PrintStep(std::string_view message);  // verbosity 1 and 2 only
  void PrintThinking(std::string_view label, std::string_view text);  // verbosity 2 only

  // ---- Tool lines ----
  void PrintTool(std::string_view name, std::string_view status, util::Duration duration);
  void PrintToolOutput(std::string_view output, int limit);

  // ---- Boxes (each starts with an empty line) ----
  // Every row meets the borders' columns. A target longer than its field is cut in the box and
  // printed whole below it; a longer tool, action or reason is cut likewise. The confirmation box
  // is no wider than `columns()` (down to a least width). Every hidden character of its fields
  // (util/hidden_chars.h) is written out.
  void ConfirmBox(std::string_view tool, std::string_view action, std::string_view target, std::string_view risk,
                  std::string_view reason);
  void ModelSelector(const std::vector<ModelOption>& options, std::string_view current);
  void AutonomySelector(std::string_view current);
  void LevelSelector(std::string_view current);

  // ---- Cursor ----
  void ClearLine();
  void MoveCursorUp(int n);
  void MoveCursorDown(int n);
  void SaveCursor();
  void RestoreCursor();

  // ---- Spinner (a task of its own redraws the line every 80 ms, in place: the frame and the
  //      message are cut to stay within one line of `columns()`) ----
  void StartSpinner(std::string message);
  void StopSpinner();
  void SpinnerSuccess(std::string_view message);
  void SpinnerError(std::string_view message);
  void SpinnerInfo(std::string_view message);

 private:
  std::string statusBarLocked();  // callers hold state.mu (shared)
  std::string phaseLocked();

  std::ostream& out_;
  std::atomic<uint64_t> spinner{0};  // frames the phase indicator has shown
  std::mutex spinnerMu;              // spinnerTask
  std::jthread spinnerTask;
};

// ---- Tool formatting (pure; read VerboseLevel) ----
std::string FormatToolExecution(std::string_view name, const util::Json& params, int index, int total);
std::string FormatToolResult(std::string_view name, bool success, std::string_view output, util::Duration duration);
std::string getToolAction(std::string_view name, const util::Json& params);
std::string formatMainParams(std::string_view name, const util::Json& params);
std::string formatAllParams(const util::Json& params);
std::string formatValue(const util::Json& value);
std::string shortenPath(std::string_view path);
std::string truncateOutput(std::string_view text, size_t max);
// A duration rounded to the millisecond in the "1.5s" / "350ms" form.
std::string roundedMs(util::Duration d);

// Writes streamed text word by word, breaking lines at the width (in the terminal's columns, as
// Columns counts them); a word as wide as a line takes a line of its own. One per answer.
// Control characters are shown as escapes (Visible); a character cut between two chunks waits
// for its rest. Blanks the text starts a line with are kept (code keeps its indentation); only
// the blanks at a break the writer made itself are dropped.
class StreamWriter {
 public:
  StreamWriter(std::ostream& out, int width) : out_(out), width_(width) {}
  void Write(std::string_view text);
  void Flush();

 private:
  void writeLongWord();

  std::ostream& out_;
  int width_;
  int column_ = 0;        // terminal columns written on the current line
  bool wrapped_ = false;  // the current line was started by a break of the writer's own
  std::string word_;
  int wordColumns_ = 0;   // the columns word_ takes
  std::string partial_;
};

}  // namespace solvaren::ui
