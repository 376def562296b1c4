// The terminal console's input: the history file, the one line source over standard input that
// the console loop and every question read, and the key stream that lets Ctrl+X cancel an answer
// while it streams.
//
// Threads. The line source is read by the console's thread. During a console session the
// session's terminal owner (terminal.h) reads the descriptor on a task of its own and feeds the
// source (Feed, under the source's lock `mu`); keys typed ahead reach the next prompt's editor.
// Outside a session the key stream's own reader task hands the bytes it takes that are not keys
// back (PushBack). InputManager's `mu` guards its channel, task and running flag. RawMode and
// TerminalGuard serve the editor outside a session (the terminal put back at exit and on SIGINT,
// SIGTERM, SIGHUP, SIGQUIT and SIGTSTP, bracketed paste switched off); within one, the owner keeps
// the terminal raw from start to end.
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/channel.h"
#include "util/error.h"

namespace solvaren::input {

// The console's input history, kept in a file of one entry per line.
class Reader {
 public:
  // Loads `path`; by default <home>/.solvaren/history (".solvaren/history" without a home). A
  // file that others may read is made the owner's alone (0600).
  static std::unique_ptr<Reader> New(std::string path = "");
  // Saves the history (saveHistory).
  util::Status Close();
  void loadHistory();
  // Adds the entries this session added since it loaded (or last saved) to the file as it is now,
  // so two consoles in one home keep each other's lines, and keeps its newest 1000 (folder 0755,
  // file 0600: it holds what was typed). A failure ("saving the
  // input history: ...": the folder, the lock, a file that is there but cannot be read, the write)
  // leaves the file as it was and the entries unsaved, for a later save.
  util::Status saveHistory();
  // Adds a sent line as the newest entry, unless it is empty, holds a line feed (the file keeps
  // one entry per line) or equals the newest entry. The recall position goes past the newest.
  void addHistory(std::string_view line);
  // Recall: the entry before the position (none at the oldest), or after it (none once the
  // position is past the newest again). Each moves the position.
  const std::string* older();
  const std::string* newer();
  // The recall position past the newest entry.
  void resetPosition() { historyPos = history_.size(); }
  const std::vector<std::string>& history() const { return history_; }
  const std::string& historyFile() const { return file_; }

 private:
  std::string file_;
  std::vector<std::string> history_;
  size_t historyPos = 0;
  size_t saved_ = 0;  // entries [0, saved_) are in the file
};

// Lines from a file descriptor (standard input in the program).
class LineSource {
 public:
  // A line ends at a line feed; its text and line end together may take at most this many bytes.
  static constexpr size_t kMaxLine = 65536;
  enum class Kind { Line, TooLong, End };
  struct Read {
    Kind kind = Kind::End;
    std::string text;  // without its line end (a carriage return before it is dropped too)
  };

  explicit LineSource(int fd) : fd_(fd) {}
  // The next line. A longer line is dropped up to its line end and reported as TooLong. End at
  // end of input or a read error (after any last line without a line end).
  Read ReadLine();
  // Bytes read elsewhere that belong to the next lines.
  void PushBack(std::string_view bytes);
  // The bytes buffered, else those one read gives (waiting up to `waitMs`, -1 for ever); empty at
  // end of input, on an error or when nothing came in time (`ended` tells the first two apart).
  // `woken` (when given) is set when the wait ended because Wake was called (a resize, a return
  // from a suspension): the caller redraws.
  std::string ReadSome(int waitMs, bool* ended, bool* woken = nullptr);
  // On a terminal, drops what is buffered and what the terminal holds unread, so a question reads
  // only what is typed after it is shown. Nothing otherwise: piped lines are answers on purpose.
  void Discard();
  bool isTerminal() const;
  int fd() const { return fd_; }

  // ---- Fed by a reader task (Terminal): from Feed's first call on, the descriptor is read by
  //      that task alone and the reads above wait for what it hands over. ----
  void SetFed();
  void Feed(std::string_view bytes);
  // End of input as the reader saw it (what is buffered is still read).
  void FeedEnd();
  // The session ends now: what is buffered is dropped and every read gives the end of input.
  void Stop();
  // Ends a ReadSome that waits (its `woken` set).
  void Wake();

 private:
  bool fill();  // reads more; false at end or error

  const int fd_;
  std::mutex mu;  // buf_, and in fed mode eof_, woken_, seq_
  std::condition_variable cv_;
  std::string buf_;
  bool eof_ = false;
  std::atomic<bool> fed_{false};
  bool woken_ = false;
  uint64_t seq_ = 0;   // Feed calls so far
  uint64_t seen_ = 0;  // seq_ when ReadLine last looked at the buffer
};

// A terminal in raw mode for as long as the object lives: no echo, no line editing, no signal
// keys (Ctrl+C and Ctrl+Z arrive as bytes), no flow control, carriage return kept. Nothing when
// fd is not a terminal. The terminal goes back to the mode TerminalGuard saved.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }
  // Ctrl+Z typed while raw: the terminal back, the process stopped as the key would stop it, and
  // raw again once it continues.
  void Suspend();

 private:
  void enter();
  int fd_;
  bool active_ = false;
};

// Puts the terminal of one descriptor back as it was when Save ran: on Restore, at exit and on
// the terminating and stopping signals (the handler restores, then lets the signal act).
class TerminalGuard {
 public:
  // Remembers fd's terminal mode (nothing when fd is not a terminal) and installs the handlers once.
  static void Save(int fd);
  // Also switches bracketed paste off on standard output when it was switched on.
  static void Restore();
  // Bracketed paste on or off (written to `out`, remembered for Restore and the signals).
  static void SetBracketedPaste(std::ostream& out, bool on);
};

using Key = int32_t;
inline constexpr Key kCtrlC = 3;
inline constexpr Key kCtrlX = 24;

class InputManager {
 public:
  InputManager() = default;
  ~InputManager();
  // When `source`'s descriptor is a terminal, switches it to raw mode and starts a task that
  // reads it: bytes 0x18 and 0x03 become keys 24 (Ctrl+X) and 3 (Ctrl+C) on the key channel
  // (room for 5), other bytes go back to the source for the next prompt's editor. Without a
  // terminal no reader runs and nothing is read. Twice in a row: one stream.
  void StartStreaming(LineSource* source);
  // Ends the reader task and puts the terminal back; nothing when not running.
  void StopStreaming();
  // The key channel of the last start; before any start, one on which nothing ever arrives.
  util::ChannelPtr<Key> Events();
  void DrainEvents();
  bool running() const;
  // A key the session's terminal owner read while streaming (nothing when not running).
  void Deliver(Key k);

 private:
  mutable std::mutex mu;  // keys_, task_, running_
  util::ChannelPtr<Key> keys_;
  std::jthread task_;
  std::unique_ptr<RawMode> raw_;
  bool running_ = false;
};

// The process's one input manager.
InputManager& Shared();

}  // namespace solvaren::input
