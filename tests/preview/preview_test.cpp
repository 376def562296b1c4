/*
 * Checks how previews of office files pass through the converter, the PDF cache and the fallback
 * handlers. Most tests plant a small shell script as the runtime's soffice through managerWith,
 * and Chain joins it to a PreviewManager with a cache folder of its own. The converter runs with
 * that cache folder as HOME, so what a script writes to $HOME is read back from cache/. The last
 * two tests use the real LibreOffice, once behind a downloaded runtime and once as the system's
 * own, and extract the text of the PDF again. Building a manager starts a clean-up of the cache,
 * so files for it must exist beforehand and waitCleanup must come before looking at the result.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "preview/preview.h"
#include "support/loopback_site.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/soffice.h"
#include "support/tarzst.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

using namespace solvaren;
using namespace std::chrono_literals;
using solvaren::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Looked for one at a time in the results, so the line breaks a conversion puts between them do
// not matter.
const std::vector<std::string> kLines = {"Quarterly report first line", "Second line of the report"};

// A Word document LibreOffice made from kLines, written once for the whole suite.
const std::string& letterDocx() {
  // Declared before path, whose initializer writes into it.
  static ScratchDir dir;  // kept for the process's life, removed when it ends
  static std::string path = [] {
    std::string txt;
    for (auto& l : kLines) txt += l + "\n";
    dir.write("letter.txt", txt);
    dir.mkdir("home");
    // An empty path tells callers that the conversion failed, and they assert on it. The static is
    // set only once, so later tests get the same empty path without another try.
    if (!solvaren::testing::sofficeConvert({dir.path + "/letter.txt"}, "docx", dir.path, dir.path + "/home"))
      return std::string();
    return dir.path + "/letter.docx";
  }();
  return path;
}

// A runtime manager whose state names the given converter script (written into dir/B).
std::shared_ptr<runtime::RuntimeManager> managerWith(const ScratchDir& dir, const std::string& script) {
  dir.write("B/program/soffice", script);
  // The script is started as a program, so it needs its execute bits.
  fs::permissions(dir / "B/program/soffice", fs::perms(0755));
  dir.write("B/runtime.json", util::dumpJson(util::Json{{"runtime", "advanced-preview"},
                                                        {"version", "1"},
                                                        {"soffice_path", dir / "B/program/soffice"}}));
  // The manager is made last, when the script and the state file that names it are already in its
  // base folder.
  runtime::RuntimeOptions o;
  o.baseDir = dir / "B";
  return std::make_shared<runtime::RuntimeManager>(std::move(o));
}

// Writes "PDF of <source's name>: <its bytes>" as the PDF the real converter would, counting its
// runs in $HOME/runs. It is handed a copy of the file the preview opened, under the file's name.
const char* kFakeConverter = R"sh(#!/bin/sh
case "$1" in -env:UserInstallation=file://*/cache/office-profile) shift ;; *) echo "no own profile: $1"; exit 9 ;; esac
[ "$1 $2 $3 $4 $5" = "--headless --norestore --convert-to pdf --outdir" ] || { echo "bad args: $*"; exit 9; }
echo run >> "$HOME/runs"
name=$(basename "$7"); name=${name%.*}
printf 'PDF of %s: %s' "$(basename "$7")" "$(cat "$7")" > "$6/$name.pdf"
)sh";

// The manager's callback holds this Chain's address, so a Chain has to stay where it was built.
struct Chain {
  ScratchDir dir;
  std::shared_ptr<runtime::RuntimeManager> rm;
  std::unique_ptr<preview::PreviewManager> pm;
  // Whether the advanced provider may be used. The manager asks through the callback, so a test
  // can change it after the manager is built.
  bool on = true;
  explicit Chain(const std::string& script, util::Duration limit = 30s) {
    rm = managerWith(dir, script);
    preview::AdvancedOptions o;
    o.cacheDir = dir / "cache";
    o.convertLimit = limit;
    pm = std::make_unique<preview::PreviewManager>(rm, nullptr, [this] { return on; }, o);
    // Lets the clean-up started by the constructor finish, so it cannot overlap with what the test
    // does in the cache.
    pm->waitCleanup();
  }
  // The script appends one line for each run, so the newlines are the runs; 0 when the converter
  // never ran.
  int runs() const {
    std::string r = dir.read("cache/runs");
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  }
};

// A PDF's Content is base64. The marker for a bad one makes the comparison fail with a readable
// text instead of reading an absent value.
std::string decoded(const files::PreviewResult& r) {
  auto d = util::base64Decode(r.Content);
  return d ? *d : "<not base64>";
}

}  // namespace

TEST(PreviewChain, OfficeFilesGoToTheConverterAndEverythingElseToTheHandlers) {
  Chain c(kFakeConverter);
  c.dir.write("docs/a.docx", "not really a document");
  c.dir.write("docs/X.DOCX", "upper");
  c.dir.write("docs/notes.txt", "plain notes\n");

  auto r = c.pm->Preview(util::Context::background(), c.dir / "docs/a.docx");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Format, "pdf");
  EXPECT_EQ(r->Language, "pdf");
  // The size of the source, not of the PDF: "not really a document" has 21 characters, while the
  // PDF text has 36.
  EXPECT_EQ(r->FileSize, 21);
  EXPECT_EQ(decoded(*r), "PDF of a.docx: not really a document");
  // The second preview takes the cached PDF.
  ASSERT_TRUE(c.pm->Preview(util::Context::background(), c.dir / "docs/a.docx"));
  EXPECT_EQ(c.runs(), 1);

  // The extension is matched regardless of case.
  EXPECT_EQ(c.pm->ActiveProvider(c.dir / "docs/X.DOCX"), "advanced");
  EXPECT_EQ(c.pm->ActiveProvider(c.dir / "docs/notes.txt"), "light");
  auto t = c.pm->Preview(util::Context::background(), c.dir / "docs/notes.txt");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->Format, "text");
  // Still 1: the text file went to the handlers without starting the converter.
  EXPECT_EQ(c.runs(), 1);

  // Takes effect on the manager already built, for the same file that was converted above.
  c.on = false;
  EXPECT_EQ(c.pm->ActiveProvider(c.dir / "docs/a.docx"), "light");
  // Without a runtime manager there is no advanced provider at all, so the light one is the only
  // one left.
  preview::PreviewManager bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.providerCount(), 1u);
  EXPECT_EQ(bare.ActiveProvider(c.dir / "docs/a.docx"), "light");
}

TEST(PreviewChain, ResultsAreRenamedIntoTheCacheAndNamesNeverCollide) {
  Chain c(kFakeConverter);
  c.dir.write("report.final.pptx", "deck");
  auto r = c.pm->Preview(util::Context::background(), c.dir / "report.final.pptx");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(decoded(*r), "PDF of report.final.pptx: deck");
  std::vector<std::string> pdfs;
  // The script names its output after the source, report.final.pdf. Finding exactly one PDF, under
  // another name, shows that the output was moved and not copied.
  for (auto& e : fs::directory_iterator(c.dir / "cache"))
    if (e.path().extension() == ".pdf") pdfs.push_back(e.path().filename().string());
  ASSERT_EQ(pdfs.size(), 1u);
  EXPECT_EQ(pdfs[0].size(), 20u);  // 16 hex digits and ".pdf"
  EXPECT_NE(pdfs[0], "report.final.pdf");

  c.dir.write("a/report.docx", "first");
  c.dir.write("b/report.docx", "second");
  // Both sources have the same file name and are converted at the same time, so both converters
  // produce a report.pdf. Each caller must still get the text of its own file.
  auto fa = std::async(std::launch::async, [&] { return c.pm->Preview(util::Context::background(), c.dir / "a/report.docx"); });
  auto fb = std::async(std::launch::async, [&] { return c.pm->Preview(util::Context::background(), c.dir / "b/report.docx"); });
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(decoded(*ra), "PDF of report.docx: first");
  EXPECT_EQ(decoded(*rb), "PDF of report.docx: second");
}

TEST(PreviewChain, AFailingConverterFallsBackToTheWordText) {
  ASSERT_FALSE(letterDocx().empty()) << "LibreOffice could not make the document";
  struct Case {
    std::string name;
    std::string script;
    std::string error;  // the advanced provider's error, from its start
  };
  // A converter that reports success but leaves no PDF, one that fails with output, and one that
  // never ends. The last starts a child of its own and records its process id, so the test can see
  // whether ending the converter ends the child too.
  std::vector<Case> cases = {
      {"no file", "#!/bin/sh\nexit 0\n", "conversion failed: failed to rename output: "},
      {"exit status", "#!/bin/sh\necho broken\nexit 3\n", "conversion failed: soffice error: exit status 3 (output: broken\n)"},
      {"hang", "#!/bin/sh\nsleep 300 &\necho $! > \"$HOME/child\"\nwait\n", "conversion failed: soffice error: "},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Chain c(k.script, 500ms);
    std::string doc = c.dir / "letter.docx";
    // The fallback has to read words out of the file, so it must be a real Word document and not
    // arbitrary bytes.
    fs::copy_file(letterDocx(), doc);

    preview::AdvancedOptions o;
    o.cacheDir = c.dir / "cache";
    o.convertLimit = 500ms;
    // The chain hides the converter's error behind the fallback's answer, so a provider of its own
    // is asked first to see that error.
    preview::AdvancedProvider adv(c.rm, o);
    auto direct = adv.Preview(util::Context::background(), doc);
    ASSERT_FALSE(direct);
    // Compared from the start only, because the cause that follows differs with the system, as
    // with the failed rename.
    EXPECT_TRUE(direct.error().message.starts_with(k.error)) << direct.error().message;

    auto r = c.pm->Preview(util::Context::background(), doc);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Format, "text");
    for (auto& l : kLines) EXPECT_NE(r->Content.find(l), std::string::npos) << r->Content;
    if (k.name == "hang") {
      std::string pid = c.dir.read("cache/child");
      ASSERT_FALSE(pid.empty());
      int p = std::stoi(pid);
      // Signal 0 delivers nothing and only asks whether the process exists. The child sleeps for
      // 300 seconds, so it disappears this early only if it was ended along with the script; that
      // may take a moment, hence the repeated check.
      EXPECT_TRUE(solvaren::testing::eventually([p] { return ::kill(p, 0) != 0; })) << "the converter's child lives on";
    }
  }
}

TEST(PreviewChain, CleanCacheRemovesOnlyOldPdfFiles) {
  ScratchDir dir;
  auto rm = managerWith(dir, "#!/bin/sh\n");
  preview::AdvancedOptions o;
  o.cacheDir = dir / "cache";
  dir.write("cache/old.pdf", "o");
  dir.write("cache/x.PDF", "o");
  dir.mkdir("cache/folder.pdf");
  dir.write("cache/fresh.pdf", "f");
  dir.write("cache/old.txt", "o");
  auto old = fs::file_time_type::clock::now() - 48h;
  // Four entries are equally old, but only old.pdf may go: x.PDF differs in case, folder.pdf is a
  // directory and old.txt is no PDF. fresh.pdf has the right name but keeps its new time.
  for (auto n : {"old.pdf", "x.PDF", "folder.pdf", "old.txt"}) fs::last_write_time(dir / ("cache/" + std::string(n)), old);
  // Made after the files have their dates, since the clean-up begins with the constructor.
  preview::PreviewManager pm(rm, nullptr, nullptr, o);
  pm.waitCleanup();
  EXPECT_FALSE(dir.exists("cache/old.pdf"));
  for (auto n : {"x.PDF", "folder.pdf", "fresh.pdf", "old.txt"}) EXPECT_TRUE(dir.exists("cache/" + std::string(n))) << n;
}

TEST(PreviewChain, AMissingSourceIsAnErrorOfEveryProvider) {
  Chain c(kFakeConverter);
  auto r = c.pm->Preview(util::Context::background(), c.dir / "gone.docx");
  ASSERT_FALSE(r);
  // The missing source is noticed before any converter is started.
  EXPECT_EQ(c.runs(), 0);
  // The provider is named from the file name alone, so a file that does not exist gets an answer
  // too.
  EXPECT_EQ(c.pm->ActiveProvider(c.dir / "gone.docx"), "advanced");
}

TEST(CacheKey, DependsOnPathAndModificationTime) {
  // 250 microseconds past a whole second, to show the fraction in the text: .000250 is written
  // .00025, and a whole second is written without a fraction.
  util::WallTime t = util::WallTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(250);
  std::string k = preview::cacheKey("/a/b.docx", t);
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k, preview::cacheKey("/a/c.docx", t));
  // One nanosecond is enough for a new key, so a file saved again does not get the PDF of its
  // former state.
  EXPECT_NE(k, preview::cacheKey("/a/b.docx", t + 1ns));
  // The text names the time zone, so the zone is fixed for the expected strings; tzset makes the C
  // library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(preview::modTimeText(t), "2023-11-14 22:13:20.00025 +0000 UTC");
  EXPECT_EQ(preview::modTimeText(util::WallTime(std::chrono::seconds(1700000000))), "2023-11-14 22:13:20 +0000 UTC");
  // Path and time are joined without a separator, and the first 16 hex digits of their SHA-256 are
  // the key.
  EXPECT_EQ(preview::cacheKey("/a/b.docx", t),
            util::sha256Hex("/a/b.docx2023-11-14 22:13:20.00025 +0000 UTC").substr(0, 16));
}

TEST(PreviewChain, AnInstalledRuntimeConvertsARealDocument) {
  ASSERT_FALSE(letterDocx().empty()) << "LibreOffice could not make the document";
  ScratchDir dir;
  // The runtime's converter: a wrapper over the system's LibreOffice that counts its runs.
  ASSERT_TRUE(solvaren::testing::writeTarZst(
      dir / "rt.tar.zst",
      {solvaren::testing::tarFile("program/soffice", "#!/bin/sh\necho run >> \"$HOME/runs\"\nexec soffice \"$@\"\n",
                                  0755)}));
  // The exact bytes the site serves, which are also those the manifest's checksum is taken over.
  std::string archive = dir.read("rt.tar.zst");
  solvaren::testing::LoopbackSite site;
  std::string manifest;
  site.srv.Get("/runtimes/manifest.json",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  site.srv.Get("/rt.tar.zst", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  site.start();
  // Filled in after the site has started, as the download address comes from base(). The handler
  // captured the string by reference, so a request made from now on gets this text.
  manifest = util::dumpJson(util::Json{
      {"version", "24.2"},
      {"builds", {{"linux-amd64", {{"url", site.base() + "/rt.tar.zst"}, {"sha256", util::sha256Hex(archive)}}}}}});
  runtime::RuntimeOptions ro;
  ro.baseDir = dir / "B";
  ro.downloadSite = site.base();
  auto rm = std::make_shared<runtime::RuntimeManager>(ro);
  auto st = rm->Install(util::Context::background(), nullptr);
  ASSERT_TRUE(st) << st.error().message;

  preview::AdvancedOptions o;
  o.cacheDir = dir / "cache";
  o.convertLimit = 120s;  // the system's converter on a loaded machine
  // No switch is passed here, and the converter is used all the same.
  preview::PreviewManager pm(rm, nullptr, nullptr, o);
  std::string doc = dir / "letter.docx";
  fs::copy_file(letterDocx(), doc);
  auto r = pm.Preview(util::Context::background(), doc);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Format, "pdf");
  dir.write("out.pdf", decoded(*r));
  // Reading the words back out of the PDF shows that a real conversion took place, not merely that
  // some bytes came back.
  auto text = files::NewRegistry()->ExtractText(dir / "out.pdf");
  ASSERT_TRUE(text) << text.error().message;
  for (auto& l : kLines) EXPECT_NE(text->Text.find(l), std::string::npos) << text->Text;
  ASSERT_TRUE(pm.Preview(util::Context::background(), doc));
  // One line after two previews: the second came from the cache.
  EXPECT_EQ(dir.read("cache/runs"), "run\n");
}

TEST(PreviewChain, TheSystemsOfficeSuiteConvertsWithItsOwnProfile) {
  std::string system = runtime::findSystemSoffice();
  if (system.empty()) GTEST_SKIP() << "no system LibreOffice";
  ScratchDir dir;
  // The source is made in a folder with a home of its own, so the profile of this first run cannot
  // be mistaken for the preview's.
  dir.write("made/letter.txt", "Quarterly report first line\n");
  dir.mkdir("made/home");
  ASSERT_TRUE(solvaren::testing::sofficeConvert({dir / "made/letter.txt"}, "odt", dir / "made", dir / "made/home"));
  runtime::RuntimeOptions ro;
  ro.baseDir = dir / "B";  // nothing downloaded
  ro.systemSoffice = system;
  auto rm = std::make_shared<runtime::RuntimeManager>(ro);
  preview::AdvancedOptions o;
  o.cacheDir = dir / "cache with space";
  o.convertLimit = 120s;
  preview::PreviewManager pm(rm, nullptr, nullptr, o);
  std::string doc = dir / "letter.odt";
  fs::copy_file(dir / "made/letter.odt", doc);
  auto r = pm.Preview(util::Context::background(), doc);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Format, "pdf");
  dir.write("out.pdf", decoded(*r));
  auto text = files::NewRegistry()->ExtractText(dir / "out.pdf");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->Text.find("Quarterly report first line"), std::string::npos) << text->Text;
  // The converter kept its profile in the cache, not in a home folder.
  EXPECT_TRUE(fs::is_directory(dir / "cache with space/office-profile/user"));
  // HOME is the cache folder, so a converter that ignored the profile it was given would have left
  // its default one here.
  EXPECT_FALSE(fs::exists(dir / "cache with space/.config/libreoffice"));
}
