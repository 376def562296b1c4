// The console's line editor: one line of a line source read key by key, with the terminal in raw
// mode, drawn on one screen row after the prompt's last line. When the terminal is narrowed and
// re-wraps that row onto more, the editor clears from the first of them before it draws again.
//
// Keys: printable text is inserted at the cursor; Left/Right, Home/End (and Ctrl+A/Ctrl+E),
// BackSpace and Delete edit; Up/Down recall the history's entries (the line being typed comes
// back below the newest); Enter (carriage return or line feed) ends the line; Ctrl+D ends the
// input on an empty line and deletes at the cursor otherwise; Ctrl+C interrupts; Ctrl+U clears
// the line; Ctrl+Z stops the process (under the session's terminal owner its reader does that). A bracketed paste (ESC [200~ … ESC [201~) is inserted as
// it is, its line ends included, and marks the line as pasted. Every other control byte and
// escape sequence is dropped, so none reaches the line's text. A line longer than `maxBytes` is
// read to its end and reported as too long.
//
// Runs on the caller's thread; it reads only through the line source, so keys typed ahead while
// an answer streamed (pushed back by the key stream) are edited like keys typed at the prompt.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "input/input.h"

namespace solvaren::input {

struct EditOptions {
  std::string prompt;           // written first; redraws repeat the part after its last line feed
  int width = 80;               // the terminal's columns
  std::function<int()> columns; // when set, asked for the width at the start and at each redraw
                                // a resize or a return from a suspension asks for
  bool clearOnInterrupt = false;  // Ctrl+C on a line with text clears it (the prompt's way)
  bool plain = false;           // a terminal that shows no control sequences (TERM=dumb): the
                                // line is drawn with text, carriage returns and blanks alone
  Reader* history = nullptr;    // Up/Down recall (none: the arrows do nothing); not added to here
  std::string initial;          // the text the line starts with, cursor at its end
  std::vector<Key> shortcuts;   // control keys that end the read as Kind::Shortcut
  size_t maxBytes = LineSource::kMaxLine - 1;
  // Asked each time the line source is woken: text another task has for the screen (empty when
  // none). It is written above the line being typed, which is drawn again after it.
  std::function<std::string()> notices;
};

struct Edited {
  enum class Kind { Line, TooLong, End, Interrupt, Shortcut };
  Kind kind = Kind::End;
  std::string text;     // the line (Line), or the text typed so far (Shortcut, Interrupt)
  bool pasted = false;  // some of the text came from a paste
  Key key = 0;          // Shortcut: the key
};

// Reads one line from `source` (raw mode while it reads when it is a terminal), drawing on `out`.
// Bracketed paste is on while it reads.
Edited EditLine(LineSource& source, std::ostream& out, const EditOptions& options);

// The columns a text takes on a terminal: colour sequences take none, wide characters two,
// combining marks none.
int displayWidth(std::string_view text);

}  // namespace solvaren::input
