// PDFs that hold no text the extractor can read: a notice in the preview, a soft error in the
// extraction, never an error value for a file that is there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/pdf.h"
#include "files/pdfs.h"
#include "files/registry.h"
#include "support/fifo_rescue.h"
#include "support/ordinary_user.h"
#include "support/scratch.h"
#include "util/json.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::files {
namespace {

TEST(Pdf, UnreadableDocumentsGiveTheNoticeAndTheSoftError) {
  testing::ScratchDir dir;
  dir.write("garbage.pdf", "%PDF-1.4\nthis is not a document\n");
  dir.write("empty.PDF", "");
  auto reg = NewRegistry();
  for (const char* name : {"garbage.pdf", "empty.PDF"}) {
    auto p = reg->Preview(dir / name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->Content, "PDF Document\n\nFile: " + std::string(name) + "\nSize: " +
                              (std::string(name) == "empty.PDF" ? "0 bytes" : "32 bytes") +
                              "\n\nCould not extract text from this PDF (it may be image-based or encrypted).");
    EXPECT_EQ(p->Format, "text");
    EXPECT_EQ(p->Language, "text");
    EXPECT_EQ(p->Error, "");
    auto t = reg->ExtractText(dir / name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->Text, "");
    EXPECT_EQ(t->Error, "Could not extract text from this PDF (it may be image-based or encrypted)");
  }
  auto missing = reg->Preview(dir / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(util::ErrorCode::NotFound));
  EXPECT_EQ(reg->ExtractText(dir / "missing.pdf")->Error,
            "Could not extract text from this PDF (it may be image-based or encrypted)");
  auto native = extractPdfTextNative(dir / "garbage.pdf");
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message, "no native PDF extractor on this platform");
}

TEST(Pdf, EveryPageInOrderThroughTheReader) {
  testing::ScratchDir dir;
  test::writePdf(dir / "two.pdf", {"BT /F1 12 Tf 72 720 Td (First page) Tj ET",
                                      "BT /F1 12 Tf 72 720 Td (Second page) Tj ET"});
  auto t = NewRegistry()->ExtractText(dir / "two.pdf");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Error, "");
  const size_t first = t->Text.find("First page"), second = t->Text.find("Second page");
  ASSERT_NE(first, std::string::npos) << t->Text;
  ASSERT_NE(second, std::string::npos) << t->Text;
  EXPECT_LT(first, second);
  EXPECT_EQ(util::trimSpace(t->Text.substr(0, second)), "First page");
}

// The reader program run as the handler runs it: its text on standard output, its exit status.
util::ProcessResult runReader(const std::vector<std::string>& args) {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  util::ProcessOptions o;
  o.argv = {std::string(bin ? bin : ".") + "/src/files/solvaren-pdf-text"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(60);
  auto r = util::runProcess(util::Context::background(), o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : util::ProcessResult{};
}

TEST(PdfReader, TextIsCutAtTheByteBudgetAndBadInputFails) {
  testing::ScratchDir dir;
  test::writePdf(dir / "one.pdf", {"BT /F1 12 Tf 72 720 Td (Hello world text) Tj ET"});
  auto cut = runReader({dir / "one.pdf", "5"});
  EXPECT_EQ(cut.exitCode, 3);
  EXPECT_EQ(cut.out, "Hello");

  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  testing::FifoRescue rescue(dir / "pipe.pdf");
  dir.write("garbage.pdf", "%PDF-1.4\nnot a document\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{{dir / "pipe.pdf", "100"}, "not a regular file\n"},
                                         {{dir / "garbage.pdf", "100"}, "cannot open document\n"},
                                         {{dir / "one.pdf", "lots"}, "MAX_BYTES: not a number\n"},
                                         {{dir / "one.pdf"}, "usage: solvaren-pdf-text PATH MAX_BYTES\n"}}) {
    auto r = runReader(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(rescue.rescued());
}

// The document handler in a program that keeps its memory from other processes (the probe driver
// makes itself so at its start, as the window does): the reader it starts still reads the
// document, as root and as an ordinary user, to whom the /proc entries of such a program (its
// descriptors among them) are closed.
TEST(PdfReader, ReadsForAProgramThatKeepsItsMemory) {
  testing::ScratchDir dir;
  test::writePdf(dir / "kept.pdf", {"BT /F1 12 Tf 72 720 Td (Kept page text) Tj ET"});
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  auto extract = [&] {
    const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
    util::ProcessOptions o;
    o.argv = {std::string(bin ? bin : ".") + "/tests/probe/probe", "doc", "extract", dir / "kept.pdf"};
    o.timeout = std::chrono::seconds(60);
    auto r = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->exitCode, 0) << r->err;
    auto json = util::parseJson(r->out);
    ASSERT_TRUE(json) << r->out;
    EXPECT_EQ(util::trimSpace((*json)["text"].get<std::string>()), "Kept page text") << r->out;
    EXPECT_EQ((*json)["error"], "") << r->out;
  };
  {
    SCOPED_TRACE("as user " + std::to_string(::geteuid()));
    extract();
  }
  SCOPED_TRACE("as an ordinary user");
  testing::asOrdinaryUser(extract);
}

}  // namespace
}  // namespace solvaren::files
