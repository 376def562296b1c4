// The registry's choice of handler, the shared routines, and the plain handlers' previews and
// extractions, including what they do with files that are not regular files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "files/common.h"
#include "files/registry.h"
#include "support/fifo_rescue.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::files {
namespace {

using testing::ScratchDir;

// The cases pin how a path is reduced before the lookup. Letter case is ignored in extensions and
// in whole names such as MAKEFILE, and the last extension decides, so .env is text while
// .env.example is unknown.
TEST(Registry, PicksTheHandlerByExtensionAndBaseName) {
  auto reg = NewRegistry();
  struct Case {
    const char* path;
    const char* kind;
  };
  // The last two paths have a dot in a folder name only: both "/" and "\\" end a folder, so
  // dir.txt must not lend its extension to the file in it.
  const Case cases[] = {
      {"/p/README.MD", "markdown"},  {"/p/notes.markdown", "markdown"}, {"/p/a.mdown", "markdown"},
      {"/p/report.DOCX", "docx"},    {"/p/book.xlsx", "xlsx"},          {"/p/old.xls", "unknown"},
      {"/p/deck.pptx", "pptx"},      {"/p/paper.Pdf", "pdf"},           {"/p/main.cpp", "text"},
      {"/p/Makefile", "text"},       {"/p/MAKEFILE", "text"},           {"/p/dockerFile", "text"},
      {"/p/Gemfile", "text"},        {"/p/.gitignore", "text"},         {"/p/.env", "text"},
      {"/p/.env.example", "unknown"}, {"/p/data", "unknown"},           {"/p/archive.tar.gz", "unknown"},
      {"/p/name.", "unknown"},       {"/p/dir.d/file", "unknown"},      {"C:\\p\\dir.txt\\file", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(reg->Resolve(c.path).Kind(), c.kind) << c.path;
}

TEST(Routines, ExtensionsBaseNamesAndLanguages) {
  EXPECT_EQ(fileExt("/a/archive.tar.gz"), ".gz");
  EXPECT_EQ(fileExt("/a/name."), ".");
  EXPECT_EQ(fileExt("/a.d/file"), "");
  EXPECT_EQ(fileExt("x\\a.d\\file"), "");
  EXPECT_EQ(fileBase("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(fileBase("a\\b\\c.txt"), "c.txt");
  // Being opened as text and having a language of its own are separate: Makefile and DOCKERFILE
  // get their own names whatever their case, Gemfile falls back to "text".
  EXPECT_EQ(detectLanguage("/p/Makefile"), "makefile");
  EXPECT_EQ(detectLanguage("/p/Gemfile"), "text");
  EXPECT_EQ(detectLanguage("/p/DOCKERFILE"), "dockerfile");
  EXPECT_EQ(detectLanguage("/p/.env"), "text");
  EXPECT_EQ(detectLanguage("/p/x.TSX"), "typescript");
  EXPECT_EQ(detectLanguage("/p/x.m"), "matlab");
  // A path without an extension yields "", which must not match even a list that holds an empty
  // string.
  EXPECT_FALSE(extMatch("/p/data", {""}));
}

// The unit is chosen from the byte count before rounding. 1,048,575 is still below the MB step, so
// it is divided by 1024 to 1023.999 and printed as 1024.0 KB, not 1.0 MB.
TEST(Routines, FormatSize) {
  EXPECT_EQ(formatSize(0), "0 bytes");
  EXPECT_EQ(formatSize(1023), "1023 bytes");
  EXPECT_EQ(formatSize(1024), "1.0 KB");
  EXPECT_EQ(formatSize(1'048'575), "1024.0 KB");
  EXPECT_EQ(formatSize(1'048'576), "1.0 MB");
  EXPECT_EQ(formatSize(5'347'737), "5.1 MB");
}

TEST(TextHandlers, PreviewIsWholeUpToOneMebibyteAndCutOneByteLater) {
  ScratchDir dir;
  auto reg = NewRegistry();
  for (size_t size : {size_t{1'048'576}, size_t{1'048'577}}) {
    // The last byte is a marker. At 1,048,576 bytes the Z is the end of the preview; with one byte
    // more it falls past the cut, the content ends in x, and FileSize still gives the full size.
    std::string body(size, 'x');
    body.back() = 'Z';
    dir.write("big.log", body);
    auto r = reg->Preview(dir / "big.log");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Format, "text");
    EXPECT_EQ(r->Language, "text");
    EXPECT_EQ(r->FileSize, static_cast<int64_t>(size));
    EXPECT_EQ(r->Content.size(), 1'048'576u);
    EXPECT_EQ(r->Truncated, size > 1'048'576);
    EXPECT_EQ(r->Content.back(), size > 1'048'576 ? 'x' : 'Z');
  }
}

TEST(TextHandlers, ExtractionStopsAtFiveMebibytesWithItsNotice) {
  ScratchDir dir;
  auto reg = NewRegistry();
  // The two sizes straddle 5 * 1,048,576 bytes. Both answer the same length of text, so the notice
  // in Error is what tells a cut file from one that just fits.
  for (size_t size : {size_t{5'242'880}, size_t{5'242'881}}) {
    dir.write("big.txt", std::string(size, 'y'));
    auto r = reg->ExtractText(dir / "big.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Text.size(), 5'242'880u);
    EXPECT_EQ(r->Error, size > 5'242'880 ? "File truncated (exceeds 5MB limit)" : "");
    EXPECT_FALSE(r->Metadata);
  }
}

TEST(TextHandlers, MarkdownExtractsWholeAndPreviewsCut) {
  ScratchDir dir;
  // The body is 8 + 20,000,000 bytes, well past the 5 MiB where plain text stops, so a Markdown
  // extraction under that same limit would fail here.
  std::string body = "# Title\n" + std::string(20'000'000, 'm');
  dir.write("long.md", body);
  auto reg = NewRegistry();
  auto text = reg->ExtractText(dir / "long.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text.size(), body.size());
  EXPECT_EQ(text->Error, "");
  auto preview = reg->Preview(dir / "long.md");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Format, "markdown");
  EXPECT_EQ(preview->Language, "markdown");
  EXPECT_EQ(preview->Content.size(), 1'048'576u);
  EXPECT_TRUE(preview->Truncated);
}

TEST(TextHandlers, MarkdownExtractionOfAHugeSparseFileStopsAtItsBound) {
  ScratchDir dir;
  dir.write("sparse.md", "");
  // The size is 1024 times the 64 MiB bound checked below, so a reader that took in the whole file
  // before cutting would need 64 GiB of memory.
  ASSERT_EQ(::truncate((dir / "sparse.md").c_str(), off_t{1} << 36), 0);  // 64 GiB, no blocks
  auto text = NewRegistry()->ExtractText(dir / "sparse.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text.size(), size_t{64} << 20);
  EXPECT_EQ(text->Error, "File truncated (exceeds 64MB limit)");
}

// The bounded extraction answers at most 5 MiB of any handler's text, said in words: a text or
// Markdown file read no further, a handler's longer text cut where no character is split (its own
// soft error kept), a short one whole.
TEST(TextHandlers, TheBoundedExtractionOfEveryKindStopsAtFiveMebibytes) {
  ScratchDir dir;
  dir.write("long.md", std::string(5'242'881, 'm'));
  dir.write("exact.md", std::string(5'242'880, 'm'));
  dir.write("long.txt", std::string(5'242'881, 't'));
  auto reg = NewRegistry();
  const std::string cut = "File truncated (exceeds 5MB limit)";
  // exact.md is the boundary: it has the same text length as the two cut files but must carry no
  // error.
  for (const auto& [name, size, error] : std::vector<std::tuple<std::string, size_t, std::string>>{
           {"long.md", 5'242'880, cut}, {"exact.md", 5'242'880, ""}, {"long.txt", 5'242'880, cut}}) {
    auto r = reg->ExtractTextBounded(dir / name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->Text.size(), size) << name;
    EXPECT_EQ(r->Error, error) << name;
  }

  // This handler does not override ExtractTextBounded, so the calls on doc run the inherited
  // version over whatever its ExtractText returns. The text and error fields let the test change
  // that answer between calls.
  struct Long final : FileHandler {
    std::string text, error;
    bool CanHandle(const std::string&) const override { return true; }
    util::Result<ExtractResult> ExtractText(const std::string&) const override {
      ExtractResult r;
      r.Text = text;
      r.Error = error;
      return r;
    }
    std::string Kind() const override { return "long"; }
    util::Result<PreviewResult> Preview(const std::string&) const override { return PreviewResult{}; }
  } doc;
  // The two bytes of é sit on both sides of the limit: 5,242,879 d's leave room for one more byte,
  // which would be half a character. The cut therefore steps back and the text ends one byte short
  // of the limit.
  doc.text = std::string(5'242'879, 'd') + "é" + "after";
  auto r = doc.ExtractTextBounded("x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, std::string(5'242'879, 'd'));
  EXPECT_EQ(r->Error, cut);
  // The text is still too long here, so the cut happens again, but the handler's own message takes
  // precedence over the notice.
  doc.error = "Could not read one part";
  EXPECT_EQ(doc.ExtractTextBounded("x")->Error, "Could not read one part");
  doc.text = "short";
  EXPECT_EQ(doc.ExtractTextBounded("x")->Text, "short");
  // A hard failure passes through as an error value and is not turned into a soft one.
  auto missing = reg->ExtractTextBounded(dir / "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such file"), std::string::npos) << missing.error().message;
}

TEST(TextHandlers, FallbackNamesTheKindNameAndSize) {
  ScratchDir dir;
  // 1536 / 1024 gives the 1.5 KB expected in the preview.
  dir.write("data", std::string(1536, 'd'));
  dir.write("x.env.example", "A=1\n");
  auto reg = NewRegistry();
  auto data = reg->Preview(dir / "data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Content,
            "Preview not available for (no extension) files.\n\nFile: data\nSize: 1.5 KB\n\nYou can still reference "
            "this file in your prompt with \"Insert in prompt\".");
  EXPECT_EQ(data->Format, "text");
  EXPECT_EQ(data->Language, "text");
  EXPECT_EQ(data->FileSize, 1536);
  auto example = reg->Preview(dir / "x.env.example");
  ASSERT_TRUE(example);
  EXPECT_TRUE(example->Content.starts_with("Preview not available for .example files.\n\nFile: x.env.example\nSize: 4 bytes"));

  auto noExt = reg->ExtractText(dir / "data");
  ASSERT_TRUE(noExt);
  EXPECT_EQ(noExt->Text, "");
  // The two spaces are expected: the extension is put into the sentence as it is, and here it is
  // empty. The preview words the same case as "(no extension)".
  EXPECT_EQ(noExt->Error, "Text extraction not available for  files");
  // missing.zip is never created, yet the call succeeds: the fallback's extraction answers from
  // the name without needing the file.
  auto zip = reg->ExtractText(dir / "missing.zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->Error, "Text extraction not available for .zip files");
}

TEST(TextHandlers, LatinOneBytesPassUnchangedAndJsonShowsReplacements) {
  ScratchDir dir;
  // 0xE9 and 0xEF are followed by plain ASCII here, so neither is valid UTF-8. The preview must
  // keep them byte for byte; the replacement happens when the record is written as JSON, where
  // each becomes the three bytes of U+FFFD.
  dir.write("latin.txt", "caf\xe9 na\xefve\n");
  auto r = NewRegistry()->Preview(dir / "latin.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "caf\xe9 na\xefve\n");
  EXPECT_EQ(util::dumpJson(toJson(*r)).find("caf\xef\xbf\xbd na\xef\xbf\xbdve") != std::string::npos, true);
}

TEST(Records, EveryKeyIsWrittenAndAbsentValuesAreNull) {
  // The whole string is compared, so the order of the keys is pinned as well as their presence.
  // Sheets that were never set give null, not an empty list.
  EXPECT_EQ(util::dumpJson(toJson(PreviewResult{})),
            R"({"content":"","format":"","language":"","sheets":null,"active_sheet":"","slides":0,)"
            R"("truncated":false,"file_size":0,"error":""})");
  EXPECT_EQ(util::dumpJson(toJson(ExtractResult{})), R"({"text":"","metadata":null,"error":""})");
  PreviewResult p;
  p.Sheets = std::vector<std::string>{"Sheet1"};
  EXPECT_NE(util::dumpJson(toJson(p)).find(R"("sheets":["Sheet1"])"), std::string::npos);
}

// What every handler does with a path that is missing or not a regular file: an error value,
// at once (the fallback's and the PDF handler's extraction answer with their soft errors).
TEST(TextHandlers, MissingAndSpecialFilesAreErrorsWithoutBlocking) {
  ScratchDir dir;
  // Nothing in this test opens the pipe for writing, so a plain blocking open for reading would
  // wait. The last expectation checks that the rescue was not needed.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0644), 0);
  testing::FifoRescue rescue(dir / "pipe.txt");
  // /dev/zero has no end, so reading it to the end would never finish. Reached through a link, it
  // also shows that the check looks at the link's target, not at the link.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.md").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "pipe.txt").c_str(), (dir / "pipe-link.docx").c_str()), 0);
  dir.mkdir("folder.txt");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock.xlsx";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // Binding is what creates sock.xlsx in the folder, so it has to come before the loop.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto reg = NewRegistry();
  struct Case {
    std::string name;
    std::string error;
  };
  // An empty error means that the preview must fail but its wording is left open. The folder's
  // message begins with "read" where the others begin with "open".
  const Case cases[] = {
      {"pipe.txt", "open " + (dir / "pipe.txt") + ": not a regular file"},
      {"zero.md", "open " + (dir / "zero.md") + ": not a regular file"},
      {"pipe-link.docx", "open " + (dir / "pipe-link.docx") + ": not a regular file"},
      {"sock.xlsx", "open " + (dir / "sock.xlsx") + ": not a regular file"},
      {"folder.txt", "read " + (dir / "folder.txt") + ": is a directory"},
      {"missing.txt", "open " + (dir / "missing.txt") + ": no such file or directory"},
      {"pipe-link.pptx", ""},
      {"zero.pdf", ""},
      {"pipe", ""},
  };
  ASSERT_EQ(::symlink((dir / "pipe.txt").c_str(), (dir / "pipe-link.pptx").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.pdf").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "pipe.txt").c_str(), (dir / "pipe").c_str()), 0);
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    auto preview = reg->Preview(path);
    ASSERT_FALSE(preview) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(preview.error().message, c.error);
    }
    auto text = reg->ExtractText(path);
    // The kind decides what extraction owes: a soft error in a successful result for pdf, success
    // for the fallback, and an error value for the rest, pipe-link.pptx included.
    const std::string kind = reg->Resolve(path).Kind();
    if (kind == "pdf") {
      ASSERT_TRUE(text);
      EXPECT_EQ(text->Error, "Could not extract text from this PDF (it may be image-based or encrypted)");
    } else if (kind == "unknown") {
      ASSERT_TRUE(text);
    } else {
      EXPECT_FALSE(text) << c.name;
    }
  }
  ::close(sock);
  EXPECT_FALSE(rescue.rescued());
}

}  // namespace
}  // namespace solvaren::files
