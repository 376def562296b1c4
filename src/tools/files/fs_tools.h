// Stat, Move, Copy, Delete, Mkdir and Tail: small file-system tools. Delete never removes a
// protected system folder or the home folder, and removes a folder tree only with confirm=true.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/basic_tool.h"

namespace solvaren::tools::files {

inline constexpr int64_t kStatHashLimit = 10 * 1024 * 1024;
inline constexpr int64_t kTailWholeLimit = 1024 * 1024;
inline constexpr int64_t kTailBytesPerLine = 150;
inline constexpr int64_t kTailDefaultLines = 50;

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
