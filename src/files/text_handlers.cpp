/*
 * Previews and extracts files that are text already, and answers with notices for files no other
 * handler takes. Text and Markdown both read through readBounded, differing in limits, format and
 * cut message. A cut is reported beside the text that was kept, as Truncated in a preview and as
 * Error in an extraction, while a file that cannot be opened is a failure.
 */
#include "files/text_handlers.h"

#include <fmt/format.h>

#include "files/common.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

// Compares the whole file name in lower case, for files known by name rather than extension:
// "Makefile" matches, "Makefile.old" does not.
bool knownTextName(const std::string& path) {
  static constexpr std::string_view kNames[] = {"gemfile",    "makefile",    ".gitignore",    "dockerfile",
                                                "vagrantfile", ".dockerignore", ".editorconfig", "rakefile"};
  std::string base = util::toLower(fileBase(path));
  for (auto n : kNames) {
    if (base == n) return true;
  }
  return false;
}

// The file's text up to limit bytes; `cut` tells whether it held more when opened.
struct Bounded {
  std::string text;
  bool cut = false;
  // The file's full size when opened, even if the text is cut, so a preview reports the real size.
  int64_t size = 0;
};

util::Result<Bounded> readBounded(const std::string& path, size_t limit) {
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  Bounded b;
  b.size = f->size();
  // The size at opening decides. With a limit of 100, a file of 100 bytes is read whole and one of
  // 101 gives its first 100 with cut set. Only the whole read can report a failure.
  if (static_cast<uint64_t>(f->size()) <= limit) {
    auto all = f->read(limit);
    if (!all) return util::fail(all.error());
    b.text = std::move(*all);
  } else {
    b.text = f->readHead(limit);
    b.cut = true;
  }
  return b;
}

// The file's text up to `limit` bytes; a longer file's first `limit` bytes, with `cutError`.
util::Result<ExtractResult> extractBounded(const std::string& path, size_t limit, std::string_view cutError) {
  auto b = readBounded(path, limit);
  if (!b) return util::fail(b.error());
  ExtractResult r;
  r.Text = std::move(b->text);
  // The text stays in the result beside this message, so a caller must not take a filled Error to
  // mean there is no text.
  if (b->cut) r.Error = std::string(cutError);
  return r;
}

}  // namespace

util::Result<PreviewResult> previewTextFile(const std::string& path, const std::string& format,
                                            const std::string& language) {
  auto b = readBounded(path, kPreviewLimit);
  if (!b) return util::fail(b.error());
  PreviewResult r;
  r.Format = format;
  r.Language = language;
  r.FileSize = b->size;
  r.Content = std::move(b->text);
  r.Truncated = b->cut;
  return r;
}

bool TextHandler::CanHandle(const std::string& path) const { return hasLanguage(path) || knownTextName(path); }

util::Result<PreviewResult> TextHandler::Preview(const std::string& path) const {
  return previewTextFile(path, "text", detectLanguage(path));
}

util::Result<ExtractResult> TextHandler::ExtractText(const std::string& path) const {
  return extractBounded(path, kExtractLimit, kExtractCutError);
}

// ExtractText already keeps to kExtractLimit for these files, so the bounded form has nothing to
// add.
util::Result<ExtractResult> TextHandler::ExtractTextBounded(const std::string& path) const { return ExtractText(path); }

bool MarkdownHandler::CanHandle(const std::string& path) const {
  return extMatch(path, {".md", ".markdown", ".mdown"});
}

util::Result<PreviewResult> MarkdownHandler::Preview(const std::string& path) const {
  return previewTextFile(path, "markdown", "markdown");
}

// Unlike plain text, Markdown has a limit of its own here, kMaxTextBytes; only the bounded form
// below uses kExtractLimit.
util::Result<ExtractResult> MarkdownHandler::ExtractText(const std::string& path) const {
  return extractBounded(path, kMaxTextBytes, kTextCutError);
}

util::Result<ExtractResult> MarkdownHandler::ExtractTextBounded(const std::string& path) const {
  return extractBounded(path, kExtractLimit, kExtractCutError);
}

util::Result<PreviewResult> FallbackHandler::Preview(const std::string& path) const {
  // Used for the file's size and to fail on a file that cannot be examined; whatever content it
  // brings is replaced by the notice.
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  r.Language = "text";
  std::string ext = fileExt(path);
  r.Content = fmt::format(
      "Preview not available for {} files.\n\nFile: {}\nSize: {}\n\nYou can still reference this file in your "
      "prompt with \"Insert in prompt\".",
      ext.empty() ? "(no extension)" : ext, fileBase(path), formatSize(r.FileSize));
  return r;
}

// The file is never opened, so even a missing one gives this message in Error rather than a
// failure.
util::Result<ExtractResult> FallbackHandler::ExtractText(const std::string& path) const {
  ExtractResult r;
  r.Error = fmt::format("Text extraction not available for {} files", fileExt(path));
  return r;
}

}  // namespace solvaren::files
