// Crafted packages against the readers, run in a child process (the probe driver) so that its
// peak memory can be weighed: it stays flat however far the package would inflate.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/office_text.h"
#include "files/packages.h"
#include "files/pdfs.h"
#include "files/zip.h"
#include "support/scratch.h"

namespace solvaren::files {
namespace {

using testing::ScratchDir;

struct ProbeRun {
  int status = -1;
  long maxRssKb = 0;
  std::string out;
};

// probe doc <args>, its standard output and its peak resident size (with that of every process
// it waited for). With limitSeconds, the probe is ended by SIGALRM once they pass.
ProbeRun probe(const std::vector<std::string>& args, unsigned limitSeconds = 0) {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  std::string exe = std::string(bin ? bin : ".") + "/tests/probe/probe";
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    if (limitSeconds > 0) ::alarm(limitSeconds);  // the alarm outlives the exec
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("doc")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  ProbeRun r;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  struct rusage ru {};
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssKb = ru.ru_maxrss;
  return r;
}

// The probe's own peak on a one-line document: the bounds below are growth over it, so that a
// build whose allocator and runtime weigh more (a sanitized one) keeps the same allowance.
long baselineKb() {
  static const long kb = [] {
    ScratchDir dir;
    test::writeDocx(dir / "small.docx", "<w:document><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p></w:body></w:document>");
    return probe({"extract", dir / "small.docx"}).maxRssKb;
  }();
  return kb;
}

// far below what any of these would take if inflated
long flatKb() { return baselineKb() + 280 * 1024; }

// Patches every size field the zip holds for the entry (local header and directory) to claim
// `claimed` inflated bytes, so that only counting while inflating can find the real size.
void claimSize(std::string& zip, const std::string& name, uint32_t claimed) {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (size_t at = zip.find(name); at != std::string::npos; at = zip.find(name, at + 1)) {
    if (at >= 30 && zip.compare(at - 30, 4, "PK\x03\x04") == 0) put32(at - 30 + 22, claimed);
    if (at >= 46 && zip.compare(at - 46, 4, "PK\x01\x02") == 0) put32(at - 46 + 24, claimed);
  }
}

TEST(Hostile, ZipBombsGiveTheSoftFailureWithFlatMemory) {
  ScratchDir dir;
  const std::string mib(size_t{1} << 20, 'a');
  // 4 GiB of one byte inflated from a few megabytes: refused by its declared size.
  test::writeRepeatedZip(dir / "declared.docx", {{"word/document.xml", "<w:document><w:t>", mib, "</w:t>", 4096}});
  // 100 MiB that claims 1000 bytes: refused while inflating.
  {
    test::writeRepeatedZip(dir / "honest.docx", {{"word/document.xml", "<w:document><w:t>", mib, "</w:t>", 100}});
    std::ifstream in(dir / "honest.docx", std::ios::binary);
    std::string zip((std::istreambuf_iterator<char>(in)), {});
    claimSize(zip, "word/document.xml", 1000);
    dir.write("lying.docx", zip);
  }
  for (const char* name : {"declared.docx", "lying.docx"}) {
    ProbeRun r = probe({"preview", dir / name});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_NE(r.out.find("\"content\": \"(Could not extract text from this document)\""), std::string::npos)
        << name << "\n" << r.out;
    EXPECT_NE(r.out.find("\"error\": \"Failed to parse DOCX: "), std::string::npos) << name;
    EXPECT_LT(r.maxRssKb, flatKb()) << name;
  }
}

TEST(Hostile, ManySlidesInflateNoFurtherThanThePackageBound) {
  ScratchDir dir;
  // Ten slides of 60 MiB each: every one within the part bound, together 600 MiB of parts and
  // as much text, far past the package's bound, so the later ones cannot be read.
  const std::string mib(size_t{1} << 20, 's');
  std::vector<test::RepeatedEntry> slides;
  for (int i = 1; i <= 10; ++i) {
    slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", "<p:sld><a:p><a:t>", mib, "</a:t></a:p></p:sld>", 60});
  }
  test::writeRepeatedZip(dir / "many.pptx", slides);
  ProbeRun r = probe({"preview", dir / "many.pptx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"slides\": 10"), std::string::npos);
  EXPECT_LT(r.maxRssKb, baselineKb() + 380L * 1024);

  auto texts = extractPptxSlides(dir / "many.pptx");
  ASSERT_TRUE(texts);
  // In the slides' order: slides 1 to 4 inflate (240 MiB) and their texts are kept up to
  // 64 MiB; from slide 5 on the package bound is reached.
  ASSERT_EQ(texts->size(), 10u);
  EXPECT_EQ((*texts)[0].size(), size_t{60} << 20);
  EXPECT_EQ((*texts)[1].size(), kMaxTextBytes - (size_t{60} << 20));
  EXPECT_EQ((*texts)[2], "");
  EXPECT_EQ((*texts)[3], "");
  for (size_t i = 4; i < 10; ++i) EXPECT_EQ((*texts)[i], "(error reading slide)") << i;
}

TEST(Hostile, EntityBombExpandsNothing) {
  ScratchDir dir;
  std::string lol = "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
  std::string prev = "a";
  for (char c = 'b'; c <= 'k'; ++c) {
    lol += std::string("<!ENTITY ") + c + " \"" + [&] {
      std::string s;
      for (int i = 0; i < 10; ++i) s += "&" + prev + ";";
      return s;
    }() + "\">";
    prev = std::string(1, c);
  }
  lol += "]><w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&k;</w:t></w:r></w:p></w:body></w:document>";
  test::writeDocx(dir / "lol.docx", lol);
  ProbeRun r = probe({"extract", dir / "lol.docx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"text\": \"\""), std::string::npos) << r.out;
  EXPECT_LT(r.maxRssKb, baselineKb() + 80L * 1024);
}

TEST(Hostile, DeepNestingIsRefusedNotFollowed) {
  ScratchDir dir;
  std::string deep;
  for (int i = 0; i < 2'000'000; ++i) deep += "<a>";
  test::writeDocx(dir / "deep.docx", "<w:document><w:p><w:r><w:t>top</w:t></w:r></w:p>" + deep);
  ProbeRun r = probe({"extract", dir / "deep.docx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"text\": \"top\""), std::string::npos) << r.out;
}

TEST(Hostile, APdfTextBombIsAnsweredWithinItsBudgetWithBoundedMemory) {
  ScratchDir dir;
  // One page showing the same run of text 100,000 times at one place.
  std::string content = "BT /F1 12 Tf\n";
  for (int i = 0; i < 100'000; ++i) content += "1 0 0 1 72 720 Tm (Hello world text) Tj\n";
  test::writePdf(dir / "bomb.pdf", {content + "ET"});
  const auto start = std::chrono::steady_clock::now();
  ProbeRun r = probe({"extract", dir / "bomb.pdf"}, 120);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << "no answer";
  EXPECT_NE(r.out.find("\"error\": \"Could not extract text from this PDF (it may be image-based or encrypted)\""),
            std::string::npos)
      << r.out;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_LT(r.maxRssKb, baselineKb() + 400L * 1024);
}

TEST(ZipWriter, NeverReplacesAndLeavesNothingBehind) {
  ScratchDir dir;
  dir.write("taken.docx", "mine");
  auto s = createZipFile(dir / "taken.docx", {{"a.xml", "<a/>"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(util::ErrorCode::Exists));
  EXPECT_EQ(dir.read("taken.docx"), "mine");
  dir.mkdir("folder.docx");
  EXPECT_FALSE(createZipFile(dir / "folder.docx", {{"a.xml", "<a/>"}}));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 2);

  mode_t old = ::umask(027);
  ASSERT_TRUE(createZipFile(dir / "new.docx", {{"b.xml", "<b/>"}, {"a.xml", "<a/>"}}));
  ::umask(old);
  EXPECT_EQ(dir.mode("new.docx"), 0640u);
  auto z = ZipReader::open(dir / "new.docx");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->names(), (std::vector<std::string>{"b.xml", "a.xml"}));
  EXPECT_EQ(*z->readFirst("a.xml"), "<a/>");
}

}  // namespace
}  // namespace solvaren::files
