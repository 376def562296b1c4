// PDFs that hold no text the extractor can read: a notice in the preview, a soft error in the
// extraction, never an error value for a file that is there.
#include <gtest/gtest.h>

#include <string>

#include "files/pdf.h"
#include "files/registry.h"
#include "support/scratch.h"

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

}  // namespace
}  // namespace solvaren::files
