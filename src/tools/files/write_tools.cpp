/*
 * Carries out the calls that put whole texts into files. Write and Append share one path:
 * pathAndContent reads and resolves the parameters, the path is checked, the parent folder is
 * made, and the text goes in through a helper that replaces the file. BatchWrite runs its own loop
 * over an array and gathers the outcome of each item instead of ending at the first failure.
 * Missing parameters come back as an error value, while refusals and file system failures come
 * back as a failed Result with a text.
 */
#include "tools/files/write_tools.h"

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "util/files.h"

namespace solvaren::tools::files {

namespace {

constexpr size_t kHashShown = 16;

// Shortens a hash for messages: 64 hex digits appear as the first 16 and "...". A shorter text is
// shown whole, still followed by the dots.
std::string shortHash(std::string_view h) {
  return std::string(h.substr(0, std::min(h.size(), kHashShown))) + "...";
}

std::string formatFsError(const FsError& err, std::string_view path) {
  return FormatToolError(*ClassifyError(std::optional<FsError>(err), path));
}

// The "path" (resolved) and "content" of a Write or Append call; a missing one is an error value.
struct PathAndContent {
  std::string path;
  std::string content;
};

// An empty path is refused like a missing one, but empty content is accepted, so Write can make an
// empty file.
util::Result<PathAndContent> pathAndContent(const Params& params) {
  auto rawPath = paramString(params, "path");
  if (!rawPath || rawPath->empty()) return util::fail("path is required");
  auto content = paramString(params, "content");
  if (!content) return util::fail("content is required");
  return PathAndContent{ResolvePath(*rawPath), std::move(*content)};
}

}  // namespace

util::Expected<std::string, FsError> readWholeFile(const std::string& path, size_t limit, std::string_view reader,
                                                  const util::Context& ctx) {
  return readRegularFile(path, limit, reader, ctx);
}

WriteTool::WriteTool() : BasicTool("Write") {}

util::Result<Result> WriteTool::Execute(const util::Context& ctx, const Params& params) {
  auto call = pathAndContent(params);
  if (!call) return util::fail(call.error());
  const auto& [path, content] = *call;
  // Both checks come before anything is created, so a refused path leaves no new folders behind.
  if (auto v = ValidatePath(path); !v) return Result::failure(v.error().message);
  if (auto special = refuseSpecialFile(path)) return Result::failure(special->text);

  // An empty expected_hash counts as not given. The comparison precedes mkdirAll and the write, so
  // a mismatch changes nothing on disk.
  if (auto expected = paramString(params, "expected_hash"); expected && !expected->empty()) {
    // A file that cannot be hashed (not there yet, unreadable) lets the write go ahead.
    if (auto current = calculateFileHash(path, ctx); current && *current != *expected) {
      return Result::failure(fmt::format(
          "File changed since read. Expected hash {} but got {}. Re-read the file and try again.",
          shortHash(*expected), shortHash(*current)));
    }
  }

  // The folder has to exist first, because the temporary sibling is created in it.
  std::string dir = util::dirName(path);
  if (auto err = mkdirAll(dir)) return Result::failure(formatFsError(*err, dir));
  if (auto err = atomicWriteWithRetry(path, content)) return Result::failure(formatFsError(*err, path));
  // The size is in bytes, not characters: "é" in UTF-8 counts as 2.
  return Result::ok(fmt::format("File written: {} ({} bytes)", path, content.size()));
}

AppendTool::AppendTool() : BasicTool("Append") {}

util::Result<Result> AppendTool::Execute(const util::Context& ctx, const Params& params) {
  auto call = pathAndContent(params);
  if (!call) return util::fail(call.error());
  const auto& [path, content] = *call;
  if (auto v = ValidatePath(path); !v) return Result::failure(v.error().message);
  if (auto special = refuseSpecialFile(path)) return Result::failure(special->text);

  std::string dir = util::dirName(path);
  if (auto err = mkdirAll(dir)) return Result::failure(formatFsError(*err, dir));
  // The old text and the new one go in together through a temporary sibling, so an interrupted
  // append never leaves the file cut short; the old text is streamed, never held whole.
  if (auto err = appendAtomically(path, content, ctx)) return Result::failure(formatFsError(*err, path));
  return Result::ok(fmt::format("Appended {} bytes to {}", content.size(), path));
}

BatchWriteTool::BatchWriteTool() : BasicTool("BatchWrite") {}

util::Result<Result> BatchWriteTool::Execute(const util::Context&, const Params& params) {
  const util::Json* files = paramArray(params, "files");
  if (files == nullptr || files->empty()) return util::fail("files array is required");

  std::vector<std::string> written;
  std::vector<std::string> errors;
  size_t i = 0;
  for (const auto& item : *files) {
    // Taken before any continue, so the number in a message is the item's 0-based place in the
    // array even after earlier items failed.
    size_t index = i++;
    if (!item.is_object()) {
      errors.push_back(fmt::format("file[{}]: invalid format", index));
      continue;
    }
    auto rawPath = paramString(item, "path");
    if (!rawPath || rawPath->empty()) {
      errors.push_back(fmt::format("file[{}]: path is required", index));
      continue;
    }
    auto content = paramString(item, "content");
    if (!content) {
      errors.push_back(fmt::format("file[{}]: content is required", index));
      continue;
    }
    std::string path = expandHomeEither(*rawPath);
    auto err = mkdirAll(util::dirName(path));
    // The write is tried only when the folder could be made; either step's failure ends up in the
    // same err.
    if (!err) err = atomicWriteWithRetry(path, *content);
    if (err) {
      errors.push_back(fmt::format("{}: {}", path, err->text));
      continue;
    }
    written.push_back(path);
  }

  std::string out;
  if (!written.empty()) {
    out += fmt::format("Created {} files:\n", written.size());
    for (const auto& p : written) out += fmt::format("  ✓ {}\n", p);
  }
  if (!errors.empty()) {
    out += fmt::format("\nErrors ({}):\n", errors.size());
    for (const auto& e : errors) out += fmt::format("  ✗ {}\n", e);
  }
  Result r;
  // One failed item makes the whole call unsuccessful, though the other files stay written. With
  // three items of which the second lacks content, two files are listed as created, the error
  // reads "file[1]: content is required" and Success is false.
  r.Success = errors.empty();
  r.Output = std::move(out);
  return r;
}

}  // namespace solvaren::tools::files
