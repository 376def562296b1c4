/*
 * Gets a PDF's text by running the separate reader program and shapes it into a preview or an
 * extraction. Both handler methods go through pdfText, which tries the reader, then the native
 * extractor, and turns any failure into empty text, so the reason for a failure stops there and
 * the user sees kNoText. Whether the text was cut travels from the reader's exit status through
 * PdfText to the extraction's Error.
 */
#include "files/pdf.h"

#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "files/common.h"
#include "files/pdf_reader/pdf_reader.h"
#include "util/process.h"
#include "util/shared_library.h"
#include "util/strings.h"

namespace solvaren::files {

namespace {

struct PdfText {
  std::string text;
  bool cut = false;
};

// The reader program beside the running program, else where the build put it.
util::Result<std::string> readerProgram() {
  // The search runs once per process, at the first call; its result is kept, so a program that was
  // not found then stays not found until a restart.
  static const std::string found = [] {
    // Only an absolute path to an executable file is taken, so the working directory never decides
    // which program runs.
    for (const std::string& path : util::builtFileCandidates(pdf_reader::kProgramName, SOLVAREN_PDF_READER_PROGRAM))
      if (!path.empty() && path[0] == '/' && ::access(path.c_str(), X_OK) == 0) return path;
    return std::string();
  }();
  if (found.empty()) return util::failf("{} not found", pdf_reader::kProgramName);
  return found;
}

// The reader's text, or why there is none: any end but a whole or a cut text is a failure.
util::Result<PdfText> popplerText(const std::string& path) {
  auto f = RegularFile::open(path);
  if (!f) return util::fail(f.error());
  auto program = readerProgram();
  if (!program) return util::fail("pdf: " + program.error().message);
  util::ProcessOptions o;
  // The reader opens the file this process opened (our descriptor, handed to it at the same
  // number), never the name again: what was judged and opened is what it reads.
  o.argv = {*program, "/proc/self/fd/" + std::to_string(f->fd()), std::to_string(kMaxTextBytes)};
  o.handedDescriptors = {f->fd()};
  o.timeout = pdf_reader::kDocumentBudget;
  // The reader gets the same number as its MAX_BYTES and counts the newlines between pages in it,
  // so a cut text still fits here.
  o.maxOutput = kMaxTextBytes;
  auto run = util::runProcess(util::Context::background(), o);
  if (!run) return util::fail(util::wrap("pdf", run.error()));
  // Looked at before the signal: a reader stopped for its time also ends by a signal, and would
  // otherwise be reported as such.
  if (run->timedOut)
    return util::failf("pdf: no text within {} seconds", pdf_reader::kDocumentBudget.count());
  // The reader raises SIGALRM itself when a page overruns, so it gets its own message ahead of the
  // general one.
  if (run->signal == SIGALRM)
    return util::failf("pdf: a page took longer than {} seconds", pdf_reader::kPageBudget.count());
  if (run->signal != 0) return util::failf("pdf: the reader ended by signal {}", run->signal);
  if (run->exitCode != pdf_reader::kExitDone && run->exitCode != pdf_reader::kExitCut)
    return util::fail("pdf: " + std::string(util::trimSpace(run->err)));
  return PdfText{std::move(run->out), run->exitCode == pdf_reader::kExitCut};
}

PdfText pdfText(const std::string& path) {
  // Text of nothing but white space counts as none, as for a scanned document whose pages yield
  // only line feeds.
  if (auto t = popplerText(path); t && !util::trimSpace(t->text).empty()) return std::move(*t);
  if (auto t = extractPdfTextNative(path); t && !util::trimSpace(*t).empty()) return PdfText{std::move(*t), false};
  return {};
}

// Has no full stop, because Preview adds one while ExtractText uses the words as they are.
constexpr std::string_view kNoText = "Could not extract text from this PDF (it may be image-based or encrypted)";

}  // namespace

util::Result<std::string> extractPdfTextNative(const std::string&) {
  return util::fail("no native PDF extractor on this platform");
}

std::string extractPdfText(const std::string& path) { return pdfText(path).text; }

bool PDFHandler::CanHandle(const std::string& path) const { return extMatch(path, {".pdf"}); }

util::Result<PreviewResult> PDFHandler::Preview(const std::string& path) const {
  // Done first because it supplies the file size and is the only step whose failure reaches the
  // caller; pdfText cannot report one.
  auto preview = textPreview(path);
  if (!preview) return preview;
  PreviewResult r = std::move(*preview);
  r.Language = "text";
  PdfText t = pdfText(path);
  if (util::trimSpace(t.text).empty()) {
    r.Content = fmt::format("PDF Document\n\nFile: {}\nSize: {}\n\n{}.", fileBase(path), formatSize(r.FileSize), kNoText);
    return r;
  }
  r.Content = std::move(t.text);
  // A text of exactly kPreviewLimit bytes is kept whole and not marked as truncated.
  if (r.Content.size() > kPreviewLimit) {
    r.Content.resize(kPreviewLimit);
    r.Truncated = true;
  }
  return r;
}

util::Result<ExtractResult> PDFHandler::ExtractText(const std::string& path) const {
  PdfText t = pdfText(path);
  ExtractResult r;
  // No text is still a successful result, with the notice in Error and Text left empty.
  if (util::trimSpace(t.text).empty()) {
    r.Error = std::string(kNoText);
    return r;
  }
  r.Text = std::move(t.text);
  if (t.cut) r.Error = std::string(kTextCutError);
  return r;
}

}  // namespace solvaren::files
