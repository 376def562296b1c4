#include "tools/result_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "tools/output_limiter.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/utf8.h"

namespace solvaren::tools {

namespace {

constexpr size_t kNameHexDigits = 16;  // the first 8 bytes of the digest
constexpr size_t kPreviewCutAfterByte = 15000;
constexpr int kPreviewKbShown = 29;

std::string sysError(int err) { return std::strerror(err); }

// Writes data to a file created exclusively at path (mode 0644).
util::Status writeNew(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wx");
  if (f == nullptr) return util::fail(fmt::format("open {}: {}", path, sysError(errno)));
  size_t written = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
  int writeErr = written == data.size() ? 0 : errno;
  bool closed = std::fclose(f) == 0;
  if (writeErr != 0) return util::fail(fmt::format("write {}: {}", path, sysError(writeErr)));
  if (!closed) return util::fail(fmt::format("close {}: {}", path, sysError(errno)));
  ::chmod(path.c_str(), util::kFileMode);
  return util::ok();
}

}  // namespace

std::string resolveResultStoreDir(std::string_view workspaceRoot) {
  if (!workspaceRoot.empty()) return util::joinPath(workspaceRoot, ".solvaren", "tool-results");
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  return util::joinPath(tmp, "solvaren-tool-results");
}

PersistOutcome PersistIfLarge(std::string_view output, std::string_view /*toolName*/, std::string_view workspaceRoot) {
  PersistOutcome outcome;
  // Characters are counted only as far as needed to know the output is over the limit.
  size_t limitOffset = util::runeOffset(output, kOutputLimitChars);
  if (limitOffset >= output.size()) {
    outcome.text = std::string(output);
    return outcome;
  }
  size_t n = util::runeCount(output);

  std::string dir = resolveResultStoreDir(workspaceRoot);
  if (auto st = util::mkdirAll(dir, util::kDirMode); !st) {
    outcome.text = std::string(output);
    outcome.error = util::wrap("tool-results dir", st.error());
    return outcome;
  }
  std::string path = util::joinPath(dir, util::sha256Hex(output).substr(0, kNameHexDigits) + ".txt");

  // Each store gets a temporary name of its own, so two calls storing the same output at once
  // never move each other's file away; the final rename replaces the file atomically.
  std::string tmp = path + "." + util::randomHex(8) + ".tmp";
  if (auto st = writeNew(tmp, output); !st) {
    std::remove(tmp.c_str());
    outcome.text = std::string(output);
    outcome.error = util::wrap("write tmp", st.error());
    return outcome;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    outcome.text = std::string(output);
    outcome.error = util::Error("rename: " + fmt::format("rename {} {}: {}", tmp, path, sysError(err)));
    return outcome;
  }

  std::string_view preview = output.substr(0, limitOffset);
  size_t lastNl = preview.rfind('\n');
  if (lastNl != std::string_view::npos && lastNl > kPreviewCutAfterByte) preview = preview.substr(0, lastNl);

  outcome.text = fmt::format("{}\n\nOutput too large ({:.1f}KB). Full output saved to: {}\n\nPreview (first {}KB):\n{}",
                             "<persisted-output>", static_cast<double>(n) / 1024.0, path, kPreviewKbShown, preview);
  outcome.text += "\n</persisted-output>";
  outcome.persisted = PersistedResult{path, n, util::runeCount(preview)};
  return outcome;
}

}  // namespace solvaren::tools
