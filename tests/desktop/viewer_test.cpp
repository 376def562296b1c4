// The file viewer's page methods, called the way the page calls them, inside a scratch project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/minimal_office.h"
#include "desktop/viewer_service.h"
#include "files/packages.h"
#include "files_rig.h"
#include "support/address_limit.h"
#include "support/fifo_rescue.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::FilesRig;
using util::Json;
namespace fs = std::filesystem;

// A file of the given size that takes no room on disk.
void sparse(const std::string& path, off_t size) {
  // Opening the stream creates the file or empties an old one; truncate then extends it with a
  // hole that reads as zero bytes. ASSERT_EQ needs a function returning void, and ends this helper
  // but not the test that called it.
  std::ofstream(path).close();
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(Viewer, ContextTextIsCutAtItsLimitByBytes) {
  FilesRig rig;
  const std::string head = "[File: f.txt]\n";
  // The header counts towards the limit: it is 14 bytes long, so 102,386 x's bring the total to
  // exactly 102,400 and nothing is cut.
  rig.write("f.txt", std::string(102'400 - head.size(), 'x'));
  auto whole = rig.call("AddFileToContext", Json::array({"f.txt"}));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->get<std::string>(), head + std::string(102'400 - head.size(), 'x'));

  rig.write("f.txt", std::string(102'401 - head.size(), 'x'));
  auto cut = rig.viewer().AddFileToContext("f.txt").value();
  // One byte over the limit: 102,400 bytes are kept and the marker, a line feed and 15 characters,
  // adds 16, which gives 102,416.
  EXPECT_EQ(cut.size(), 102'416u);
  EXPECT_EQ(cut, head + std::string(102'400 - head.size(), 'x') + "\n... (truncated)");

  // The name is the page's own; a 6 MiB text is cut the same way, past its extraction limit.
  rig.write("logs/big.log", std::string(6 << 20, 'y'));
  auto big = rig.viewer().AddFileToContext("logs\\big.log").value();
  EXPECT_TRUE(big.starts_with("[File: logs\\big.log]\nyyy"));
  EXPECT_TRUE(big.ends_with("y\n... (truncated)"));
  // The same total as for the short name, because the longer header (21 bytes) takes its room from
  // the text: 102,379 y's remain.
  EXPECT_EQ(big.size(), 102'416u);
}

TEST(Viewer, ContextOfAFileWithoutTextFailsWithTheReason) {
  FilesRig rig;
  rig.write("bundle.zip", "PK");
  rig.write("data", "raw");
  struct Case {
    const char* path;
    const char* error;
  };
  // The message repeats the extension with its dot. "data" has none, which leaves two spaces in
  // its text. The last path is refused for where it leads, although .txt files do have text.
  const Case cases[] = {
      {"bundle.zip", "Text extraction not available for .zip files"},
      {"data", "Text extraction not available for  files"},
      {"../outside/x.txt", "path traversal not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = rig.call("AddFileToContext", Json::array({c.path}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // For a missing file just the failure is fixed here, not its wording.
  EXPECT_FALSE(rig.call("AddFileToContext", Json::array({"missing.txt"})));
}

TEST(Viewer, RawBytesUpToFiftyMebibytes) {
  FilesRig rig;
  rig.write("hi.bin", "hi");
  // The bytes reach the page as base64 text: two bytes make three characters and one "=" of
  // padding.
  EXPECT_EQ(rig.call("PreviewFileRaw", Json::array({"hi.bin"})).value(), "aGk=");

  // 50 × 1024 × 1024 = 52,428,800 bytes, the largest size still accepted.
  sparse(rig.in("at-limit.bin"), 52'428'800);
  auto atLimit = rig.viewer().PreviewFileRaw("at-limit.bin");
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  // Base64 writes 4 characters for each started group of 3 bytes: 52,428,800 / 3 rounds up to
  // 17,476,267 groups, times 4 is 69,905,068.
  EXPECT_EQ(atLimit->size(), 69'905'068u);

  sparse(rig.in("over.bin"), 52'428'801);
  auto over = rig.call("PreviewFileRaw", Json::array({"over.bin"}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file too large for preview (52428801 bytes)");
}

// The window's extraction is bounded as its other readers are: a 2 GiB sparse Markdown or text
// file gives its first 5 MiB and says it was cut, the context its first 100 KiB, and both answer
// through the page's binding in an address space of 1 GiB (a reading without a bound fails its
// allocation there and ends the child).
TEST(Viewer, ExtractionsOfAHugeFileAreBoundedInWordsAndMemory) {
  if (!solvaren::testing::kAddressLimitWorks) GTEST_SKIP() << "the sanitizers need more address space";
  // In this style the child runs the test binary anew instead of going on from a bare fork, so it
  // does not inherit a half-copied set of threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address limit would bind the tests that follow, so the work is done in a child process.
  // Expectations failing there would not reach the parent; the child counts its own failures and
  // reports them by its exit status.
  EXPECT_EXIT(
      {
        // The child's own home folder (this binary's environment made it) goes with the child.
        solvaren::testing::ChildScratch home{std::getenv("HOME")};
        int failures = 0;
        auto fail = [&](const std::string& what) {
          std::fprintf(stderr, "%s\n", what.c_str());
          ++failures;
        };
        try {
          FilesRig rig;
          // Status 3 stands for a set-up that failed, status 1 for a failed check; both fail the
          // test.
          for (const char* name : {"big.md", "big.txt"})
            if (!solvaren::testing::makeSparseFile(rig.in(name), solvaren::testing::kTwoGibibytes)) home.exit(3);
          // Set after the rig and the files are ready, so the limit bears on the extractions and
          // not on the preparation.
          if (!solvaren::testing::limitAddressSpace(solvaren::testing::kOneGibibyte)) home.exit(3);
          for (const std::string name : {"big.md", "big.txt"}) {
            auto text = rig.call("ExtractFileText", Json::array({name}));
            if (!text) {
              fail(name + ": " + text.error().message);
              continue;
            }
            const std::string got = (*text)["text"].get<std::string>();
            // The hole reads as zero bytes, so the expected text is 5 × 1,048,576 = 5,242,880 of
            // them. On a mismatch the size is printed and not the text, which could be megabytes
            // long.
            if (got != std::string(5'242'880, '\0')) fail(name + ": text of " + std::to_string(got.size()) + " bytes");
            // A cut is not a failed call: the text and the note in "error" come back together.
            if ((*text)["error"] != "File truncated (exceeds 5MB limit)") fail(name + ": " + (*text)["error"].dump());
            auto context = rig.call("AddFileToContext", Json::array({name}));
            if (!context) fail(name + ": " + context.error().message);
            else if (context->get<std::string>().size() != 102'416u) fail(name + ": context of wrong size");
          }
        } catch (const std::exception& e) {
          // A failed allocation that arrives as std::bad_alloc ends here and is reported like any
          // other failure.
          fail(e.what());
        }
        home.exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKb(const std::string& field) {
  // A line looks like "VmRSS:", blanks, a number and "kB". The text after the colon goes to stol,
  // which skips the blanks and stops at the unit.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST(Viewer, RawBytesTakeMemoryByTheFileNotByTheLimit) {
  FilesRig rig;
  rig.write("tiny.bin", "abc");
  ASSERT_TRUE(rig.viewer().PreviewFileRaw("tiny.bin"));  // warm: the registry, the log
  // Writing 5 to clear_refs puts the peak resident size back to the current one.
  if (!(std::ofstream("/proc/self/clear_refs") << "5").good()) GTEST_SKIP() << "cannot reset the peak size here";
  // The current size is the base and VmHWM the highest size since the reset, so a buffer that was
  // freed again before the second reading still counts.
  const long before = statusKb("VmRSS");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rig.call("PreviewFileRaw", Json::array({"tiny.bin"})).value(), "YWJj");
  const long peak = statusKb("VmHWM");
  // The -1 of an unreadable figure stops the test here instead of entering the subtraction.
  ASSERT_GT(before, 0);
  // The bound is 8 MiB, in kB. One buffer of the 50 MiB limit, once filled, would add 51,200 kB
  // and show clearly.
  EXPECT_LT(peak - before, 8 * 1024) << "a 3-byte file grew the process by " << (peak - before) << " kB";
}

TEST(Viewer, PreviewsGoThroughTheHandlers) {
  FilesRig rig;
  // A workbook renamed .docx is read as a Word document and says what it lacks.
  ASSERT_TRUE(createMinimalXlsx(rig.in("book.docx")));
  // The extension picks the handler, not the content. A document that cannot be parsed is still a
  // successful call: the reason is in "error" and a placeholder stands in "content".
  auto wrong = rig.call("PreviewFile", Json::array({"book.docx"}));
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_EQ((*wrong)["error"], "Failed to parse DOCX: word/document.xml not found in archive");
  EXPECT_EQ((*wrong)["content"], "(Could not extract text from this document)");
  EXPECT_EQ((*wrong)["format"], "text");
  // A result that is no workbook has null for its sheets, not an empty array.
  EXPECT_TRUE((*wrong)["sheets"].is_null());

  // Latin-1 bytes are handed on as they are and reach the page as replacement characters.
  rig.write("latin.txt", "caf\xe9 cr\xe8me\n");
  auto latin = rig.call("PreviewFile", Json::array({"latin.txt"}));
  ASSERT_TRUE(latin) << latin.error().message;
  // The bytes E9 and E8 are not valid UTF-8 where they stand; each becomes U+FFFD, which is the
  // three bytes EF BF BD.
  EXPECT_EQ((*latin)["content"], "caf\xef\xbf\xbd cr\xef\xbf\xbdme\n");
  EXPECT_EQ((*latin)["language"], "text");
  // The size is that of the file, 11 bytes, not of the converted text, which has 15.
  EXPECT_EQ((*latin)["file_size"], 11);

  auto text = rig.call("ExtractFileText", Json::array({"latin.txt"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (Json{{"text", "caf\xef\xbf\xbd cr\xef\xbf\xbdme\n"}, {"metadata", nullptr}, {"error", ""}}));
}

TEST(Viewer, SheetsByExactNameOtherFilesAsThePreview) {
  FilesRig rig;
  using files::test::writeZip;
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  // A workbook with just the parts needed to find a sheet: the name in workbook.xml leads to an
  // r:id, and the relationships lead from that to the sheet's own part.
  writeZip(rig.in("two.xlsx"),
           {{"xl/workbook.xml", "<workbook " + ns +
                                    "><sheets><sheet name=\"Plan\" sheetId=\"1\" r:id=\"rId1\"/>"
                                    "<sheet name=\"Costs\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
             "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
            {"xl/worksheets/sheet1.xml", "<worksheet " + ns +
                                             "><sheetData><row><c r=\"A1\" t=\"inlineStr\"><is><t>first</t></is></c>"
                                             "</row></sheetData></worksheet>"},
            {"xl/worksheets/sheet2.xml",
             "<worksheet " + ns + "><sheetData><row><c r=\"B1\"><v>42</v></c></row></sheetData></worksheet>"}});
  auto second = rig.call("PreviewFileSheet", Json::array({"two.xlsx", "Costs"}));
  ASSERT_TRUE(second) << second.error().message;
  // The one cell is B1, so the empty column A still gives its tab before the 42.
  EXPECT_EQ((*second)["content"], "\t42\n");
  EXPECT_EQ((*second)["active_sheet"], "Costs");
  EXPECT_EQ((*second)["sheets"], Json::array({"Plan", "Costs"}));
  EXPECT_EQ((*second)["format"], "table");
  auto caseDiffers = rig.viewer().PreviewFileSheet("two.xlsx", "costs").value();
  // "costs" does not match "Costs"; an unknown name falls back to the first sheet and is not an
  // error.
  EXPECT_EQ(caseDiffers.ActiveSheet, "Plan");
  EXPECT_EQ(caseDiffers.Content, "first\n");

  ASSERT_TRUE(createMinimalDocx(rig.in("letter.docx")));
  // For a file without sheets the name is ignored, so both methods must answer with equal JSON.
  EXPECT_EQ(rig.call("PreviewFileSheet", Json::array({"letter.docx", "Costs"})).value(),
            rig.call("PreviewFile", Json::array({"letter.docx"})).value());
}

TEST(Viewer, HandlerKindOfThePagePath) {
  FilesRig rig;
  // The test writes none of these files: the kind follows from the path. Extensions match in
  // either case, Makefile and .env are known by their whole names, and a path that leaves the
  // project is "unknown" in spite of its .txt.
  const std::pair<const char*, const char*> cases[] = {
      {"report.DOCX", "docx"}, {"sub\\notes.MD", "markdown"}, {"Makefile", "text"},  {"data", "unknown"},
      {"a.xlsx", "xlsx"},      {"deck.pptx", "pptx"},         {"paper.pdf", "pdf"}, {"../secret.txt", "unknown"},
      {".env", "text"},        {".env.example", "unknown"},
  };
  for (auto [path, kind] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rig.call("GetFileHandlerKind", Json::array({path})).value(), kind);
  }
  FilesRig none(false);
  // Without an active project this method answers "unknown", where the reading methods fail with
  // an error.
  EXPECT_EQ(none.call("GetFileHandlerKind", Json::array({"report.docx"})).value(), "unknown");
}

TEST(Viewer, NoProjectTraversalAndOutsidePathsAreRefused) {
  FilesRig rig;
  // The file really exists, so a refusal below is about the path and not about a missing file.
  std::ofstream(rig.outside + "/secret.txt") << "secret";
  FilesRig none(false);
  for (const char* method : {"PreviewFile", "PreviewFileRaw", "ExtractFileText", "AddFileToContext"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(none.call(method, Json::array({"a.txt"})).error().message, "no active project");
    EXPECT_EQ(rig.call(method, Json::array({"../outside/secret.txt"})).error().message, "path traversal not allowed");
    // "a/.." leads back to the project folder and the second ".." leaves it, although the path
    // does not begin with "..".
    EXPECT_EQ(rig.call(method, Json::array({"a/../../x"})).error().message, "path traversal not allowed");
    // An absolute path is a path inside the project, where nothing is.
    auto abs = rig.call(method, Json::array({rig.outside + "/secret.txt"}));
    ASSERT_FALSE(abs);
    EXPECT_NE(abs.error().message.find("no such file or directory"), std::string::npos) << abs.error().message;
  }
  EXPECT_EQ(none.call("PreviewFileSheet", Json::array({"a.xlsx", "S"})).error().message, "no active project");
  // A backslash separates folders here as well, so "..\" counts as a step out of the project.
  EXPECT_EQ(rig.call("PreviewFileSheet", Json::array({"..\\x.xlsx", "S"})).error().message,
            "path traversal not allowed");
}

TEST(Viewer, FifosAndDevicesAreErrorsNotWaits) {
  FilesRig rig;
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end; a plain read
  // would hang on either. The extensions send both kinds through the text reader and the document
  // readers.
  ASSERT_EQ(::mkfifo(rig.in("pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(rig.in("pipe.docx").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", rig.in("zero.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", rig.in("zero.xlsx").c_str()), 0);
  testing::FifoRescue r1(rig.in("pipe.txt")), r2(rig.in("pipe.docx"));
  for (const char* path : {"pipe.txt", "pipe.docx", "zero.txt", "zero.xlsx"}) {
    SCOPED_TRACE(path);
    for (const char* method : {"PreviewFile", "PreviewFileRaw", "ExtractFileText", "AddFileToContext"}) {
      SCOPED_TRACE(method);
      EXPECT_FALSE(rig.call(method, Json::array({path})));
    }
    EXPECT_FALSE(rig.call("PreviewFileSheet", Json::array({path, ""})));
  }
  // Errors alone are not enough: neither guard may have had to rescue a reader of its pipe.
  EXPECT_FALSE(r1.rescued());
  EXPECT_FALSE(r2.rescued());
}

TEST(Viewer, MalformedCallsNeverReachTheMethods) {
  FilesRig rig;
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // The binding checks the count and types of the arguments before the method runs, so each
  // message begins with the method's name and counts arguments from 1. None of the files named
  // here is written.
  const Case cases[] = {
      {"PreviewFile", Json::array({1}), "PreviewFile: argument 1: want string, got number"},
      {"PreviewFileRaw", Json::array(), "PreviewFileRaw: want 1 argument, got 0"},
      {"PreviewFileSheet", Json::array({"a.xlsx"}), "PreviewFileSheet: want 2 arguments, got 1"},
      {"ExtractFileText", Json::array({Json::object()}), "ExtractFileText: argument 1: want string, got object"},
      {"GetFileHandlerKind", Json::array({nullptr}), "GetFileHandlerKind: argument 1: want string, got null"},
      {"AddFileToContext", Json::array({"a", "b"}), "AddFileToContext: want 1 argument, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = rig.call(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace solvaren::desktop
