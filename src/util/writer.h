// The program's one writer of files. Every file the program writes goes through here, by one of
// two routes:
//
//  - Replacement (replaceFileAt, and atomicWrite, atomicWriteAt, createAtomically,
//    writeProjectFile, writeBeneath over it): the new content goes into a temporary sibling
//    (unnamed until it is whole where the file system allows, else ".<name>.tmp-<10 of
//    [0-9a-z]>", locked while written), which is synced and then renamed over the target. A
//    failure at any step (no space, a read-only folder, a rename refused, the caller's context
//    ended while the content streamed in) removes the temporary file and leaves the target as it
//    was: the old file whole, or nothing where there was none.
//  - Records (RecordFile, and appendProjectFile over it): a log the program only appends to. Each
//    record is written whole or not at all: a write that fails part-way is cut back off, so the
//    file always ends at its last whole record.
//
// Failures read "<step> <target>: <reason>" (the target the caller named, never the temporary
// name), the step one of "open", "write", "copy", "read", "chmod", "sync", "rename".
//
// Tests make the writer fail where they choose (WriteFaultScope): every write into a folder fails
// as a full disk, a read-only folder or a refused rename would, through the same steps, so a
// store's handling of the failure is checked without filling a disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::util {

// A failure the writer is made to meet (see WriteFaultScope).
enum class WriteFault {
  None,
  NoSpace,   // the content stops part-way with "no space left on device"
  ReadOnly,  // nothing can be created or written: "read-only file system"
  Rename,    // the content is whole, the rename over the target fails: "input/output error"
};

// While it lives, every write of the writer whose target lies in folder (the folder itself or
// anywhere below it, by its absolute path) meets fault, on every thread. Scopes nest; the newest
// one whose folder holds the target counts. For tests.
class WriteFaultScope {
 public:
  WriteFaultScope(std::string folder, WriteFault fault);
  ~WriteFaultScope();
  WriteFaultScope(const WriteFaultScope&) = delete;
  WriteFaultScope& operator=(const WriteFaultScope&) = delete;

 private:
  uint64_t id_;
};

// Where the content of a replacement goes: its temporary file.
class WriteSink {
 public:
  Status write(std::string_view data);
  // Everything from fd (from its current offset to its end), in bounded pieces, looking at ctx
  // between them: when ctx ends, "read <from>: <ctx's error>" (its code kept).
  Status copyFrom(int fd, const std::string& from, const Context& ctx);
  // The bytes written so far.
  uint64_t written() const { return written_; }
  // The permissions the file gets once whole, in place of ReplaceOptions::mode.
  void giveMode(mode_t mode) { mode_ = mode; }

 private:
  friend struct WriterAccess;
  WriteSink(int fd, std::string target, WriteFault fault) : fd_(fd), target_(std::move(target)), fault_(fault) {}
  int fd_;
  std::string target_;
  WriteFault fault_;
  uint64_t written_ = 0;
  std::optional<mode_t> mode_;
};

// How long a refused rename is tried again. Brief: a moment's contention (busy, interrupted):
// three attempts, 10 and 20 ms apart. Patient: also a refusal that another program's hold on the
// file causes (permission denied): six attempts, 30, 60, 120, 250 and 500 ms apart.
enum class RenameRetry { Brief, Patient };

// How far a write waits for the disk. Synced: the file and its folder are synced before the
// write returns (the user's data and the program's records). Cache: still written atomically
// (a reader sees the old or the new bytes), but not synced: a file the program can make again
// (a stored copy of a tool's output) may be lost in a power cut, never half written.
enum class Durability { Synced, Cache };

struct ReplaceOptions {
  // The new file's permissions; without one an existing file keeps its mode (a link at the name
  // followed to see it) and a new file gets 0644.
  std::optional<mode_t> mode;
  // The existing file's owner and group given to the new one where the process may (best effort;
  // the mode is set after, so set-id bits it clears come back).
  bool keepOwner = false;
  Durability durability = Durability::Synced;
  RenameRetry retry = RenameRetry::Brief;
  // Put in place only where nothing is at the name: when something is, "rename <temporary>
  // <target>: file exists" (ErrorCode::Exists) and nothing is left behind.
  bool noReplace = false;
  // mode is taken under the process's umask, as a newly created file's would be.
  bool masked = false;
};

// Fills the temporary file: everything it writes goes through the sink. A failure it returns
// ends the replacement, the target untouched.
using WriteFill = std::function<Status(WriteSink&)>;

// Replaces the entry name of the open folder dirFd with what fill writes (see the top of this
// file); every step is relative to dirFd (nothing above it is looked up again; a link at name is
// replaced, never written through). dirPath is the folder's path, for messages and for
// WriteFaultScope. Stale temporary siblings of the name are removed after a success.
Status replaceFileAt(int dirFd, const std::string& dirPath, const std::string& name, const WriteFill& fill,
                     const ReplaceOptions& opts = {});

// A file of records the program appends to: opened once, each record added whole or not at all.
class RecordFile {
 public:
  // Opens (creating with mode when missing) root/rel for appending, through util::openProjectFile's
  // walk (root followed as the system resolves it, no link below it, missing folders made); a
  // link at the last part, or anything but a regular file there, is refused ("open <path>: not a
  // regular file"). With fixMode an existing file is given mode too. With ownOnly a file another
  // user owns is refused ("open <path>: owned by another user"): a log in a shared folder.
  static Result<RecordFile> openBelow(const std::string& root, std::string_view rel, mode_t mode,
                                      bool fixMode = false, bool ownOnly = false);
  RecordFile(RecordFile&& o) noexcept;
  RecordFile& operator=(RecordFile&& o) noexcept;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  // Adds record at the end of the file, whole or not at all: a write that fails part-way is cut
  // back to the file's length before it ("write <path>: <reason>"). When even that cut fails the
  // file is cut back at the next append, before its record.
  Status append(std::string_view record);
  // Closes the file; a second close fails ("close <path>: file already closed").
  Status close();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  RecordFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::optional<off_t> cutTo_;  // a failed record's start that is still to be cut back to
};

}  // namespace solvaren::util
