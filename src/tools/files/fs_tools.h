// Stat, Move, Copy, Delete, Mkdir and Tail: small file-system tools. Delete never removes a
// protected system folder or the home folder, and removes a folder tree only with confirm=true.
// Tail reads at most the last kTailMaxBytes of a file: a count of lines that needs more is
// answered with the lines found there and a note, and a last line longer than that is an error.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/basic_tool.h"

namespace solvaren::tools::files {

inline constexpr int64_t kStatHashLimit = 10 * 1024 * 1024;
inline constexpr int64_t kTailWholeLimit = 1024 * 1024;
inline constexpr int64_t kTailBytesPerLine = 150;
inline constexpr int64_t kTailDefaultLines = 50;
// The most Tail reads from the end of a file, whatever the count of lines asked for.
inline constexpr int64_t kTailMaxBytes = 1024 * 1024;

class StatTool final : public BasicTool {
 public:
  StatTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class MoveTool final : public BasicTool {
 public:
  MoveTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class CopyTool final : public BasicTool {
 public:
  CopyTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class DeleteTool final : public BasicTool, public DestructiveChecker {
 public:
  DeleteTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  bool IsDestructive(const Params&) const override { return true; }
};

class MkdirTool final : public BasicTool {
 public:
  MkdirTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class TailTool final : public BasicTool {
 public:
  TailTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

// The listing form of a mode: type letters (d a l T L D p S u g c t ?) or "-", then rwx for
// owner, group and others ("-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx").
std::string modeString(mode_t mode);

}  // namespace solvaren::tools::files
