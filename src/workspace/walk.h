// A depth-first walk of a folder tree for the snapshot and the project scan: entries of each
// folder in byte order of their names, symbolic links never followed (they count as files),
// unreadable entries and folders passed over. Paths handed to the callbacks are relative to the
// walk's start, with "/" separators.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::workspace {

struct FsEntry {
  std::string name;
  bool isDir = false;
};

// The entries of one folder sorted by name; none when it cannot be listed.
std::optional<std::vector<FsEntry>> listFolder(const std::string& dir);

struct WalkFile {
  std::string_view rel;   // path relative to the start
  std::string_view name;  // last element
  int dirFd;              // the open folder holding it, for sizeOf
};

// Size of a walked file (the link itself for a symbolic link); none when it cannot be examined.
std::optional<int64_t> sizeOf(const WalkFile& f);

struct WalkOptions {
  // Whether to enter a folder below the start (rel: its relative path, name: its last element).
  std::function<bool(std::string_view rel, std::string_view name)> enter;
  // Called for every entry that is not a folder.
  std::function<void(const WalkFile& f)> onFile;
  // Visit each folder's entries in byte order of their names; walks whose result does not
  // depend on the order skip the sorting.
  bool sorted = true;
};

void walkTree(const std::string& start, const WalkOptions& opts);

// The lower-cased extension of a name: from its last "." to the end; empty without a ".".
std::string lowerExt(std::string_view name);

// The lower-cased extension written into buf (no allocation); empty without a "." or when
// longer than the buffer, which no extension worth comparing is.
std::string_view lowerExtInto(std::string_view name, char (&buf)[16]);

}  // namespace solvaren::workspace
