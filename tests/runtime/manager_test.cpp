/*
 * Drives the runtime manager through installing, reporting, state on disk and removal, against a
 * local web server instead of a real download site. Rig packs an archive, serves it with a
 * manifest that names its digest and size, and hands out managers that install into one base
 * folder. The tests collect the status callbacks as events and compare them with the returned
 * result, the later status and the files left behind. Managers made from one Rig share nothing but
 * that folder, so a second one shows what was really stored. The last tests cover the system's own
 * converter and the choice of the base folder.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_site.h"
#include "runtime/manager.h"
#include "support/scratch.h"
#include "support/tarzst.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/json.h"

using namespace solvaren;
using namespace std::chrono_literals;
using solvaren::testing::LoopbackSite;
using solvaren::testing::ScratchDir;
using solvaren::testing::tarFile;
namespace fs = std::filesystem;

namespace {

// One status callback, cut down to the fields the tests compare. The callbacks fill it by
// position, so the member order must stay phase, progress, error.
struct Event {
  std::string phase;
  double progress;
  std::string error;
};

// A download site serving one manifest and one archive, and a manager installing from it into
// dir/B.
struct Rig {
  ScratchDir dir;
  LoopbackSite site;
  std::string archive;  // the archive's bytes
  std::string manifest;
  // Guards the two flags below, which the server's handler shares with the test's own thread.
  std::mutex mu;
  std::condition_variable cv;
  bool holdDownload = false;  // the archive's request waits until released
  bool downloadStarted = false;

  // The key has to be the platform the manager looks up, linux-amd64 here, for a build to be
  // found; another key gives the "no runtime available" error.
  Rig(const std::vector<solvaren::testing::TarEntry>& entries, const std::string& key = "linux-amd64",
      std::string digest = "") {
    EXPECT_TRUE(solvaren::testing::writeTarZst(dir / "src.tar.zst", entries));
    archive = dir.read("src.tar.zst");
    // An empty digest means the archive's real one. A given digest goes into the manifest
    // unchanged, which is how a test brings about a mismatch.
    if (digest.empty()) digest = util::sha256Hex(archive);
    site.srv.Get("/runtimes/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    site.srv.Get("/files/rt.tar.zst", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lk(mu);
        downloadStarted = true;
        cv.notify_all();
        // While it waits, the handler gives up mu, so release() and waitDownloadStarted() can take
        // it. With holdDownload false it goes on at once.
        cv.wait(lk, [this] { return !holdDownload; });
      }
      res.set_content(archive, "application/octet-stream");
    });
    site.start();
    // Filled in after start(), which works because the handler reads the member at each request;
    // no manager may ask for the manifest before the constructor is done.
    manifest = R"({"runtime":"libreoffice","version":"24.2.1","builds":{")" + key + R"(":{"url":")" + site.base() +
               R"(/files/rt.tar.zst","sha256":")" + digest + R"(","size":)" + std::to_string(archive.size()) + "}}}";
  }
  std::string B() const { return dir / "B"; }
  // Each call makes a new manager on the same folder, so a second one knows only what the first
  // left on disk.
  std::shared_ptr<runtime::RuntimeManager> manager() {
    runtime::RuntimeOptions o;
    o.baseDir = B();
    o.downloadSite = site.base();
    return std::make_shared<runtime::RuntimeManager>(std::move(o));
  }
  // Lets a held archive request finish. The flag changes under the lock, so the handler cannot
  // miss the change between its check and its wait.
  void release() {
    std::lock_guard lk(mu);
    holdDownload = false;
    cv.notify_all();
  }
  // Returns once the archive has been asked for, at once if that has already happened: the flag is
  // never reset.
  void waitDownloadStarted() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return downloadStarted; });
  }
};

// The 300000 equal bytes compress to very little, so the archive served stays small although the
// unpacked tree is not.
std::vector<solvaren::testing::TarEntry> fakeRuntime() {
  return {tarFile("program/soffice", "#!/bin/sh\nexit 0\n", 0755), tarFile("program/big.dat", std::string(300000, 'd'))};
}

}  // namespace

TEST(RuntimeManager, InstallsAndReportsEachStep) {
  Rig rig(fakeRuntime());
  auto rm = rig.manager();
  std::vector<Event> events;
  auto st = rm->Install(util::Context::background(),
                        [&](const runtime::RuntimeStatus& s) { events.push_back({s.Phase, s.Progress, s.Error}); });
  ASSERT_TRUE(st) << st.error().message;

  // The least possible run has six events: the manifest, downloading at 0, one downloading step
  // that reaches 1, verifying, installing and done.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0].phase, "fetching_manifest");
  EXPECT_EQ(events[1].phase, "downloading");
  EXPECT_EQ(events[1].progress, 0);
  size_t i = 2;
  double last = 0;
  for (; i < events.size() && events[i].phase == "downloading"; ++i) {
    // Progress must rise strictly. As last starts at 0, a second event at 0 fails too, and with no
    // progress event at all last stays 0 and fails the check after the loop.
    EXPECT_GT(events[i].progress, last);
    last = events[i].progress;
  }
  EXPECT_EQ(last, 1.0);
  // An ASSERT, because the lines below index up to i + 2 and would read past the end if events
  // were missing.
  ASSERT_EQ(events.size() - i, 3u);
  EXPECT_EQ(events[i].phase, "verifying");
  EXPECT_EQ(events[i].progress, 0);
  EXPECT_EQ(events[i + 1].phase, "installing");
  EXPECT_EQ(events[i + 1].progress, 0);
  EXPECT_EQ(events[i + 2].phase, "done");
  EXPECT_EQ(events[i + 2].progress, 1);
  for (auto& e : events) EXPECT_EQ(e.error, "");

  auto status = rm->Status();
  EXPECT_TRUE(status.Installed);
  EXPECT_EQ(status.Version, "24.2.1");
  EXPECT_FALSE(status.Downloading);
  EXPECT_EQ(rm->SofficePath(), rig.B() + "/program/soffice");

  auto j = util::parseJson(rig.dir.read("B/runtime.json"));
  ASSERT_TRUE(j);
  // The state file holds the manager's own name for the runtime, not the "libreoffice" of the
  // manifest.
  EXPECT_EQ((*j)["runtime"], "advanced-preview");
  EXPECT_EQ((*j)["version"], "24.2.1");
  EXPECT_EQ((*j)["sha256"], util::sha256Hex(rig.archive));
  EXPECT_EQ((*j)["soffice_path"], rig.B() + "/program/soffice");
  // The time differs on each run, so only its format is checked.
  util::WallTime t;
  EXPECT_TRUE(util::parseRfc3339((*j)["installed_at"].get<std::string>(), t)) << (*j)["installed_at"];
  EXPECT_EQ(rig.dir.mode("B/runtime.json"), 0644u);
  EXPECT_FALSE(rig.dir.exists("B/runtime-download.tar.zst"));
  EXPECT_FALSE(rig.dir.exists("B.staging"));

  // Installed already: one "done" and no request at all.
  int before = rig.site.requests;
  // Emptied so that the count below covers the second call alone.
  events.clear();
  ASSERT_TRUE(rm->Install(util::Context::background(),
                          [&](const runtime::RuntimeStatus& s) { events.push_back({s.Phase, s.Progress, s.Error}); }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, "done");
  EXPECT_EQ(events[0].progress, 1);
  EXPECT_EQ(rig.site.requests, before);

  // A new manager reads the state back; Uninstall removes it.
  auto again = rig.manager();
  EXPECT_TRUE(again->IsInstalled());
  ASSERT_TRUE(again->Uninstall());
  EXPECT_FALSE(again->IsInstalled());
  // The whole base folder goes, not only the state file.
  EXPECT_FALSE(rig.dir.exists("B"));
}

TEST(RuntimeManager, AFailingStepEndsInErrorWithItsTextAndLeavesBAlone) {
  // This has the length and the characters of a SHA-256 digest in hex, so the comparison with the
  // archive fails and not the form of the digest.
  const std::string wrong(64, 'a');
  struct Case {
    std::string name;
    std::string key;
    std::string digest;  // "" = the archive's own
    std::vector<solvaren::testing::TarEntry> entries;
    std::string eventText;  // the last event's error
  };
  // The cases fail at different points: choosing the build, reading its digest, checking the
  // download, and looking for the converter in the unpacked tree.
  std::vector<Case> cases = {
      {"no build", "windows-amd64", "", fakeRuntime(), "no runtime available for platform linux-amd64"},
      {"placeholder", "linux-amd64", "placeholder-pending-build", fakeRuntime(),
       "runtime package for linux-amd64 is not yet available — check back later"},
      {"mismatch", "linux-amd64", wrong, fakeRuntime(), "integrity check failed: SHA256 mismatch: expected " + wrong},
      {"no converter", "linux-amd64", "", {tarFile("program/readme", "r")},
       "installation failed: soffice binary not found in extracted archive"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.entries, c.key, c.digest);
    // A file from before the installation; it must survive each kind of failure.
    rig.dir.write("B/keep", "previous");
    auto rm = rig.manager();
    std::vector<Event> events;
    auto st = rm->Install(util::Context::background(),
                          [&](const runtime::RuntimeStatus& s) { events.push_back({s.Phase, s.Progress, s.Error}); });
    ASSERT_FALSE(st);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, "error");
    // Only the start is compared, which leaves room for text after the expected digest in the
    // mismatch case.
    EXPECT_TRUE(events.back().error.starts_with(c.eventText)) << events.back().error;
    // The event may put the failed step before the cause, as in "installation failed: ...", while
    // the returned error may hold the cause alone. So the returned text only has to be the end of
    // the longer one.
    EXPECT_TRUE(c.eventText.ends_with(st.error().message) || events.back().error.ends_with(st.error().message))
        << st.error().message;
    auto s = rm->Status();
    EXPECT_EQ(s.Phase, "error");
    EXPECT_FALSE(s.Installed);
    EXPECT_FALSE(s.Downloading);
    EXPECT_EQ(rig.dir.read("B/keep"), "previous");
    EXPECT_FALSE(rig.dir.exists("B/runtime.json"));
    EXPECT_FALSE(rig.dir.exists("B/runtime-download.tar.zst"));
    EXPECT_FALSE(rig.dir.exists("B.staging"));
  }
}

TEST(RuntimeManager, AFailedInstallationLeavesTheDataFolderAsItWas) {
  // An archive without a converter, and one whose digest does not match, into a data folder
  // that holds nothing of the runtime yet.
  for (const std::string& digest : {std::string(), std::string(64, 'b')}) {
    SCOPED_TRACE(digest.empty() ? "no converter" : "mismatch");
    Rig rig({tarFile("program/readme", "r")}, "linux-amd64", digest);
    rig.dir.write("data/other", "x");
    runtime::RuntimeOptions o;
    // Three folder levels below data do not exist yet. A failed installation must take away those
    // it made, or they would show up in the listing next to "other".
    o.baseDir = rig.dir / "data/Solvaren/runtimes/libreoffice";
    o.downloadSite = rig.site.base();
    runtime::RuntimeManager rm(std::move(o));
    // A null callback is allowed: the installation runs without reporting.
    ASSERT_FALSE(rm.Install(util::Context::background(), nullptr));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(rig.dir / "data"))
      left.push_back(fs::relative(e.path(), rig.dir / "data").string());
    EXPECT_EQ(left, std::vector<std::string>{"other"});
  }
}

TEST(RuntimeManager, OneInstallationAtATimeAndNoUninstallMeanwhile) {
  Rig rig(fakeRuntime());
  // Set without the lock, which is fine here because no request can arrive before Install starts
  // below.
  rig.holdDownload = true;
  auto rm = rig.manager();
  auto first = std::async(std::launch::async, [&] { return rm->Install(util::Context::background(), nullptr); });
  // Makes sure the first installation is really under way. Without this wait the second call could
  // come first and start an installation itself.
  rig.waitDownloadStarted();
  EXPECT_TRUE(rm->Status().Downloading);

  std::vector<Event> events;
  auto second = rm->Install(util::Context::background(),
                            [&](const runtime::RuntimeStatus& s) { events.push_back({s.Phase, s.Progress, s.Error}); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "runtime installation already in progress");
  // The refused call reports nothing through its callback; the returned error is the only sign.
  EXPECT_TRUE(events.empty());
  auto un = rm->Uninstall();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message, "cannot uninstall while downloading");

  rig.release();
  auto st = first.get();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(rm->IsInstalled());
}

TEST(RuntimeManager, TheStateFileDecidesWhatIsInstalled) {
  ScratchDir dir;
  runtime::RuntimeOptions o;
  o.baseDir = dir / "B";
  // A state file cut off in the middle counts as "not installed" and does not raise an error.
  dir.write("B/runtime.json", "{\"runtime\": \"advanced-preview\", \"version\": ");
  EXPECT_FALSE(runtime::RuntimeManager(o).IsInstalled());

  dir.write("B/program/soffice", "x");
  dir.write("B/runtime.json", util::dumpJson(util::Json{{"runtime", "advanced-preview"},
                                                        {"version", "7.0"},
                                                        {"soffice_path", dir / "B/program/soffice"}}));
  runtime::RuntimeManager rm(o);
  EXPECT_TRUE(rm.IsInstalled());
  // Removed after the manager was built: Status must look at the disk again, and it still gives
  // the version from the state file.
  fs::remove(dir / "B/program/soffice");
  auto s = rm.Status();
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Version, "7.0");
  EXPECT_EQ(util::dumpJson(runtime::toJson(s)),
            R"({"installed":false,"version":"7.0","downloading":false,"progress":0.0,"phase":""})");
}

TEST(RuntimeManager, TheSystemsOfficeSuiteStandsInUntilARuntimeIsDownloaded) {
  ScratchDir dir;
  dir.write("usr/bin/soffice", "#!/bin/sh\n");
  // The execute permission is needed, since a plain file at this path is not accepted as a
  // converter.
  fs::permissions(dir / "usr/bin/soffice", fs::perms(0755));
  runtime::RuntimeOptions o;
  o.baseDir = dir / "B";
  o.systemSoffice = dir / "usr/bin/soffice";
  runtime::RuntimeManager rm(o);
  EXPECT_TRUE(rm.IsInstalled());
  EXPECT_EQ(rm.SofficePath(), dir / "usr/bin/soffice");
  // A system converter has no known version, and the "system" key appears in the text only for
  // this kind; the downloaded runtime further down is printed without it.
  EXPECT_EQ(util::dumpJson(runtime::toJson(rm.Status())),
            R"({"installed":true,"version":"","downloading":false,"progress":0.0,"phase":"","system":true})");
  // Install has nothing to do.
  std::vector<std::string> phases;
  ASSERT_TRUE(rm.Install(util::Context::background(), [&](const runtime::RuntimeStatus& s) { phases.push_back(s.Phase); }));
  EXPECT_EQ(phases, std::vector<std::string>{"done"});
  // Removing it belongs to the system's package manager.
  auto un = rm.Uninstall();
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message, "the office runtime comes from the system (" + (dir / "usr/bin/soffice") +
                                    ") and cannot be removed here: remove it with the system's package manager");
  EXPECT_TRUE(fs::exists(dir / "usr/bin/soffice"));
  EXPECT_TRUE(rm.IsInstalled());

  // A downloaded runtime takes precedence and is what Uninstall removes; the system's stays.
  dir.write("B/program/soffice", "x");
  dir.write("B/runtime.json", util::dumpJson(util::Json{{"runtime", "advanced-preview"},
                                                        {"version", "7.0"},
                                                        {"soffice_path", dir / "B/program/soffice"}}));
  // Built after the state file was written, so that it finds the downloaded runtime at its start.
  runtime::RuntimeManager both(o);
  EXPECT_EQ(both.SofficePath(), dir / "B/program/soffice");
  EXPECT_EQ(util::dumpJson(runtime::toJson(both.Status())),
            R"({"installed":true,"version":"7.0","downloading":false,"progress":0.0,"phase":""})");
  ASSERT_TRUE(both.Uninstall());
  EXPECT_FALSE(fs::exists(dir / "B"));
  // The same manager falls back to the system's converter right after the removal, with no need
  // for a new one.
  EXPECT_EQ(both.SofficePath(), dir / "usr/bin/soffice");
  EXPECT_TRUE(both.Status().System);
}

TEST(RuntimeManager, ASystemConverterThatCannotRunIsNotReported) {
  ScratchDir dir;
  dir.write("plain", "not executable");
  dir.mkdir("folder");
  // A missing path, a file without execute permission and a folder. Folders normally carry execute
  // bits, so a look at the permissions alone would let the last one through.
  for (std::string path : {dir / "missing", dir / "plain", dir / "folder"}) {
    runtime::RuntimeOptions o;
    o.baseDir = dir / "B";
    o.systemSoffice = path;
    runtime::RuntimeManager rm(o);
    EXPECT_FALSE(rm.IsInstalled()) << path;
    EXPECT_FALSE(rm.Status().System) << path;
    // With nothing installed and no usable system converter, Uninstall succeeds and has nothing to
    // do.
    EXPECT_TRUE(rm.Uninstall()) << path;
  }
}

TEST(RuntimeBaseDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
  solvaren::testing::ScratchHome home;
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may no longer be valid once the variable is changed
  // below; after that, saved only tells whether it was set.
  std::string keep = saved ? saved : "";
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(runtime::runtimeBaseDir(), home.dir / ".local/share/Solvaren/runtimes/libreoffice");
  // A relative value is ignored, so the result is the same as with the variable unset.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(runtime::runtimeBaseDir(), home.dir / ".local/share/Solvaren/runtimes/libreoffice");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(runtime::runtimeBaseDir(), "/srv/data/Solvaren/runtimes/libreoffice");
  // The environment belongs to the whole process, so the old state is put back, including "not
  // set", for the tests that follow.
  if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}
