#include "tools/result_store.h"

#include <filesystem>

#include <fmt/format.h>

#include "tools/output_limiter.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/project_fs.h"
#include "util/utf8.h"

namespace solvaren::tools {

namespace {

constexpr size_t kNameHexDigits = 16;  // the first 8 bytes of the digest
constexpr size_t kPreviewCutAfterByte = 15000;
constexpr int kPreviewKbShown = 29;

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

  // Inside the project through the project walk: a cloned project whose .solvaren or its
  // tool-results folder is a link leading elsewhere gets nothing written there.
  const std::string dir = resolveResultStoreDir(workspaceRoot);
  const std::string base = workspaceRoot.empty() ? util::dirName(dir) : std::string(workspaceRoot);
  const std::string rel = workspaceRoot.empty() ? util::baseName(dir) : util::joinPath(".solvaren", "tool-results");
  if (auto made = util::openProjectFolder(base, rel, true); !made) {
    outcome.text = std::string(output);
    outcome.error = util::wrap("tool-results dir", made.error());
    return outcome;
  }
  const std::string name = util::sha256Hex(output).substr(0, kNameHexDigits) + ".txt";
  const std::string path = util::joinPath(dir, name);
  // Each store writes a temporary of its own and renames it over the file, so two calls storing
  // the same output at once never move each other's file away. A stored output is a copy kept
  // for the model, made again by running the tool: it is not synced to the disk.
  if (auto st = util::writeProjectFile(base, util::joinPath(rel, name), output, util::kFileMode,
                                       util::Durability::Cache);
      !st) {
    outcome.text = std::string(output);
    outcome.error = util::wrap("write", st.error());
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
