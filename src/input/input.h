// The terminal console's input: the history file, the one line source over standard input that
// the console loop and every question read, and the key stream that lets Ctrl+X cancel an answer
// while it streams.
//
// Threads. The line source is read by the console's thread; the key stream's reader task hands
// the bytes it takes that are not keys back to the line source (PushBack, under the source's
// lock `mu`), so no typed-ahead text is lost. InputManager's `mu` guards its channel, task and
// running flag. While the key stream runs on a terminal the terminal is in raw mode; it is put
// back as it was when the stream stops, at exit and on SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGTSTP (TerminalGuard).
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.h"
#include "util/error.h"

namespace solvaren::input {

// The console's input history, kept in a file of one entry per line.
class Reader {
 public:
  // Loads `path`; by default <home>/.solvaren/history (".solvaren/history" without a home).
  static std::unique_ptr<Reader> New(std::string path = "");
  // Saves the history.
  void Close();
  void loadHistory();
  // Writes the newest 1000 entries over the file (folder 0755, file 0644); failures are ignored.
  void saveHistory();
  const std::vector<std::string>& history() const { return history_; }
  const std::string& historyFile() const { return file_; }

 private:
  std::string file_;
  std::vector<std::string> history_;
  size_t historyPos = 0;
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
  int fd() const { return fd_; }

 private:
  bool fill();  // reads more; false at end or error

  const int fd_;
  std::mutex mu;  // buf_
  std::string buf_;
  bool eof_ = false;
};

// Puts the terminal of one descriptor back as it was when Save ran: on Restore, at exit and on
// the terminating and stopping signals (the handler restores, then lets the signal act).
class TerminalGuard {
 public:
  // Remembers fd's terminal mode (nothing when fd is not a terminal) and installs the handlers once.
  static void Save(int fd);
  static void Restore();
};

using Key = int32_t;
inline constexpr Key kCtrlX = 24;

class InputManager {
 public:
  InputManager() = default;
  ~InputManager();
  // When `source`'s descriptor is a terminal, switches it to raw mode and starts a task that
  // reads it: byte 0x18 becomes key 24 on the key channel (room for 5), other bytes go back to
  // the source. Without a terminal no reader runs and nothing is read. Twice in a row: one stream.
  void StartStreaming(LineSource* source);
  // Ends the reader task and puts the terminal back; nothing when not running.
  void StopStreaming();
  // The key channel of the last start; before any start, one on which nothing ever arrives.
  util::ChannelPtr<Key> Events();
  void DrainEvents();
  bool running() const;

 private:
  mutable std::mutex mu;  // keys_, task_, running_
  util::ChannelPtr<Key> keys_;
  std::jthread task_;
  bool running_ = false;
};

// The process's one input manager.
InputManager& Shared();

}  // namespace solvaren::input
