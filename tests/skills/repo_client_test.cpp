/*
 * Runs the skill catalogue client against an HTTP server in the same process and checks what
 * reaches the disk. A test registers answers by path, points a client at the server's base
 * address, then compares folder listings, file contents and error texts. The server's handlers run
 * on other threads, so the answers and the request log share one mutex. The fixture moves TMPDIR
 * to a scratch folder before the test body and expects that folder to be empty afterwards, so a
 * leftover temporary archive fails the test that caused it.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "skills/repo_client.h"
#include "support/file_size_limit.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/writer.h"

namespace solvaren::skills {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// A catalogue on the loopback interface: fixed answers by path, and paths under /stall/ that
// send the start of a body and then nothing.
struct Catalogue {
  httplib::Server srv;
  // Set once in the constructor, before the server thread starts, so base() can read it without
  // the lock.
  int port = 0;
  // Declared before the mutex, the map and the flag, so jthread's implicit join would come after
  // those are destroyed; the destructor therefore joins by hand.
  std::jthread thread;
  // Guards answers and requested, which the test thread and the handlers both touch.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  // Paths in order of arrival, including those answered with 404. Requests under /stall/ are not
  // logged, since they go to the other handler.
  std::vector<std::string> requested;
  // Polled by stalled handlers so that they can end when the server goes down.
  std::atomic<bool> stopping{false};

  Catalogue() {
    // httplib takes the first pattern that matches, so this route must be registered before the
    // catch-all below, which would match /stall/ paths as well.
    srv.Get(R"(/stall/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        // Sending a little of the body first gets the client past the status line and headers, so
        // that its wait is for the rest of the body.
        sink.write("PK", 2);
        while (!stopping && sink.is_writable()) std::this_thread::sleep_for(10ms);
        // Returning false ends the response without a proper last chunk, so the client can't take
        // the body for a complete one.
        return false;
      });
    });
    srv.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      // Logged before the lookup, so a request for an unknown path shows up in paths() too.
      requested.push_back(req.path);
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    srv.set_tcp_nodelay(true);
    // Binding to any free port lets several test processes run side by side, and the port is known
    // before the listening thread exists.
    port = srv.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the thread. The constructor then waits for
    // is_running(), so no test sends a request or tears the server down before the loop is up.
    thread = std::jthread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Catalogue() {
    // The flag goes first: a handler still stalling would otherwise keep its loop as long as the
    // connection takes writes, and the join below would wait for it.
    stopping = true;
    srv.stop();
    // The server's threads end here, before the members their handlers use go.
    if (thread.joinable()) thread.join();
  }
  // The default prefix matches the paths the tests pass to answer(); the timeout test passes
  // /stall instead to reach the other handler.
  std::string base(const std::string& prefix = "/downloads/skills") const {
    return "http://127.0.0.1:" + std::to_string(port) + prefix;
  }
  // Replaces an earlier answer for the same path, which lets one test offer first one archive and
  // then another under the same name.
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu);
    answers[path] = {status, std::move(body)};
  }
  // Returns a copy, so the caller can look at it after the lock is released.
  std::vector<std::string> paths() {
    std::lock_guard lk(mu);
    return requested;
  }
};

struct ZipEntry {
  // The defaults let a brace list give just a name and data for a plain 0644 file, or all four
  // values for a link, whose data is then empty.
  ZipEntry(std::string n, std::string d, mode_t p = 0644, std::string link = "")
      : name(std::move(n)), data(std::move(d)), perm(p), symlink(std::move(link)) {}
  std::string name;
  std::string data;
  mode_t perm;
  std::string symlink;  // a link entry when set
};

// A catalogue entry with nothing but a name. ZipFile stays empty, so the client asks for the name
// plus ".zip": named("broken") requests broken.zip.
RepoSkill named(const std::string& name) {
  RepoSkill s;
  s.Name = name;
  return s;
}

// Writes a zip archive with libarchive (entries whose names Info-ZIP would never store).
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // The fatal assertions need a function that returns void, and they leave only this helper: after
  // a failure here the calling test still carries on.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& z : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    archive_entry_set_perm(e, z.perm);
    if (!z.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, z.symlink.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // The size has to be in the entry before its header is written, because libarchive stores no
      // data beyond the declared size.
      archive_entry_set_size(e, static_cast<la_int64_t>(z.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!z.data.empty()) archive_write_data(a, z.data.data(), z.data.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's central directory, so the file must not be read back before this.
  archive_write_close(a);
  archive_write_free(a);
}

// Lists paths relative to root, sorted because directory order is unspecified, with "@" after
// links. The iterator doesn't descend into linked folders, so a folder s holding a link l gives
// "s" and "s/l@" and nothing below. A root that doesn't exist gives an empty list.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string() + (e.is_symlink() ? "@" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits along with the nine permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so server, project and scratch folders are not
// shared between tests.
struct CatalogueFixture : ::testing::Test {
  Catalogue server;
  ScratchDir project;
  ScratchDir work;     // archives and their sources
  ScratchDir tmp;      // the temporary folder of the client
  ScratchDir outside;  // where hostile entries point
  std::string savedTmp;
  // Tells a TMPDIR that was unset from one that was set but empty, so that TearDown can put back
  // exactly what was there.
  bool hadTmp = false;
  // Built from project, so it must stay declared after it.
  std::string installDir = project.path + "/.solvaren/skills";

  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) {
      savedTmp = t;
      hadTmp = true;
    }
    // The environment belongs to the whole process, so the earlier value has to be restored for
    // tests that run later in the same binary.
    setenv("TMPDIR", tmp.path.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "a temporary archive was left behind";
    if (hadTmp) setenv("TMPDIR", savedTmp.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  // Makes a new client per call, so a setting such as a shorter timeout doesn't carry over to the
  // next one.
  RepoClient client() const { return NewRepoClient(project.path, server.base()); }

  // The hostile archive: "../evil.txt" and an absolute entry added through libarchive, then a
  // skill folder added by Info-ZIP's zip -y (which stores links as links) holding a link to
  // /etc, a setuid file and a world-writable one.
  std::string hostileArchive() {
    std::string zip = work.path + "/my-skill.zip";
    // Each of the first three names leads out of the skills folder by another route.
    // "my-skill/../../evil2.txt" goes into the skill folder and up twice, ending at
    // .solvaren/evil2.txt, which is why the test also lists .solvaren itself. The fourth is a link
    // inside the skill folder.
    writeZip(zip, {{"../evil.txt", "evil"},
                   {outside.path + "/abs.txt", "evil"},
                   {"my-skill/../../evil2.txt", "evil"},
                   {"my-skill/passwd", "", 0777, "/etc/passwd"}});
    work.write("src/my-skill/SKILL.yaml", "name: \"my-skill\"\nversion: '1.2'\ndescription: Minha skill\n");
    work.write("src/my-skill/SKILL.md", "# Minha skill\n");
    work.write("src/my-skill/scripts/run.sh", "#!/bin/sh\n");
    work.write("src/my-skill/shared.txt", "shared");
    // 04755 is setuid plus rwxr-xr-x. After the install the setuid bit must be gone while the
    // owner's execute bit remains.
    std::filesystem::permissions(work.path + "/src/my-skill/scripts/run.sh", static_cast<std::filesystem::perms>(04755));
    std::filesystem::permissions(work.path + "/src/my-skill/shared.txt", static_cast<std::filesystem::perms>(0777));
    std::filesystem::create_directory_symlink("/etc", work.path + "/src/my-skill/etc");
    // Changing to src first makes the stored names start with my-skill/. zip adds to an archive
    // that already exists, so the four entries written above stay in it; writeZip must therefore
    // run before this command.
    std::string cmd = "cd '" + work.path + "/src' && zip -y -r -q '" + zip + "' my-skill";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "zip (Info-ZIP) is needed: run scripts/deps";
    return util::readFile(zip).value();
  }
};

// The install succeeds: entries that would land outside the skill folder, and both links, are left
// out and do not turn into an error.
TEST_F(CatalogueFixture, InstallsAHostileArchiveOnlyInsideTheSkillFolder) {
  // The registry holds fields the client has no use for ("extra", "unknown") and an updated_at
  // that is no date; neither may stop the parse.
  server.answer("/downloads/skills/registry.json", 200,
                R"({"version":"3","updated_at":"ontem","extra":{"x":1},"skills":[)"
                R"({"name":"my-skill","version":"1.2","description":"Minha skill","author":"Eu","tags":["a"],)"
                R"("dependencies":["other"],"size":123,"category":"dev","unknown":true},)"
                R"({"name":"core-one","zip_file":"bundle/core.zip","type":"core_go"}]})");
  server.answer("/downloads/skills/my-skill.zip", 200, hostileArchive());
  RepoClient c = client();
  auto reg = c.FetchRegistry();
  ASSERT_TRUE(reg) << reg.error().message;
  EXPECT_EQ(reg->Version, "3");
  EXPECT_EQ(reg->UpdatedAt, "ontem");
  ASSERT_EQ(reg->Skills.size(), 2u);
  const RepoSkill& entry = reg->Skills[0];
  EXPECT_EQ(entry.Name, "my-skill");
  // Without a zip_file in the registry the field stays empty and the archive name comes from the
  // skill's name, as the requested path below confirms.
  EXPECT_EQ(entry.ZipFile, "");
  EXPECT_EQ(entry.Dependencies, std::vector<std::string>{"other"});
  EXPECT_EQ(entry.Size, 123);
  EXPECT_FALSE(entry.IsCoreGo());
  EXPECT_TRUE(reg->Skills[1].IsCoreGo());

  auto st = c.Install(entry);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(server.paths().back(), "/downloads/skills/my-skill.zip");
  // The full listing is compared, so an extra file fails the test as surely as an absent one; a
  // link would show up with "@".
  EXPECT_EQ(tree(installDir), (std::vector<std::string>{"my-skill", "my-skill/SKILL.md", "my-skill/SKILL.yaml",
                                                         "my-skill/scripts", "my-skill/scripts/run.sh",
                                                         "my-skill/shared.txt"}));
  EXPECT_EQ(project.read(".solvaren/skills/my-skill/SKILL.md"), "# Minha skill\n");
  // Masking with ~0755 leaves only bits beyond rwxr-xr-x. The setuid script would give 04000 and
  // the world-writable file 0022 if their modes were kept.
  for (const char* f : {"my-skill/scripts/run.sh", "my-skill/shared.txt", "my-skill/scripts", "my-skill"})
    EXPECT_EQ(modeOf(installDir + "/" + f) & ~0755u, 0u) << f;
  EXPECT_NE(modeOf(installDir + "/my-skill/scripts/run.sh") & 0100u, 0u);  // still executable
  // Nothing beside the skills folder, in the project or where the absolute entry pointed.
  EXPECT_EQ(tree(project.path + "/.solvaren"),
            (std::vector<std::string>{"skills", "skills/my-skill", "skills/my-skill/SKILL.md",
                                      "skills/my-skill/SKILL.yaml", "skills/my-skill/scripts",
                                      "skills/my-skill/scripts/run.sh", "skills/my-skill/shared.txt"}));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path));

  // The entry with a zip_file is fetched under that name.
  server.answer("/downloads/skills/bundle/core.zip", 500, "");
  // The slash in "bundle/core.zip" is kept as part of the path under the base address.
  EXPECT_EQ(c.Install(reg->Skills[1]).error().message, "download failed (HTTP 500)");
  EXPECT_EQ(server.paths().back(), "/downloads/skills/bundle/core.zip");
}

TEST_F(CatalogueFixture, ListsAndRemovesInstalledSkills) {
  // The indent before "version" and the space after its value do not keep the listing from reading
  // 2.0.
  project.write(".solvaren/skills/one/SKILL.yaml", "name: \"my-skill\"\n  version:  '2.0' \n");
  // The lower-case file name counts as metadata too. With no version given, the listing shows an
  // empty one.
  project.write(".solvaren/skills/lower/skill.yaml", "name: lowered\n");
  // A folder without metadata is listed under its folder name; the loose file beside it is not
  // listed at all.
  project.mkdir(".solvaren/skills/bare");
  project.write(".solvaren/skills/loose.txt", "not a folder");
  RepoClient c = client();
  EXPECT_EQ(c.ListInstalled(),
            (std::map<std::string, std::string>{{"bare", ""}, {"lowered", ""}, {"my-skill", "2.0"}}));

  EXPECT_EQ(c.Remove("one").error().message, "skill 'one' not found");  // named by its metadata
  ASSERT_TRUE(c.Remove("bare"));
  // The metadata name picks the folder, so this deletes the folder called "one".
  ASSERT_TRUE(c.Remove("my-skill"));
  EXPECT_FALSE(std::filesystem::exists(installDir + "/one"));
  EXPECT_EQ(c.ListInstalled(), (std::map<std::string, std::string>{{"lowered", ""}}));

  // Links inside a removed folder are removed, not followed.
  outside.write("keep.txt", "keep");
  project.write(".solvaren/skills/linked/SKILL.yaml", "name: linked\n");
  std::filesystem::create_directory_symlink(outside.path, installDir + "/linked/out");
  ASSERT_TRUE(c.Remove("linked"));
  EXPECT_EQ(outside.read("keep.txt"), "keep");

  auto all = c.RemoveAll();
  ASSERT_TRUE(all);
  // The result carries the metadata names of what was removed: "lowered", not the folder name
  // "lower".
  EXPECT_EQ(*all, std::vector<std::string>{"lowered"});
  EXPECT_TRUE(c.ListInstalled().empty());

  // Where no skills folder exists, listing gives an empty map and not an error, and Remove says in
  // its message that nothing is installed.
  RepoClient none = NewRepoClient(project.path + "/missing", server.base());
  EXPECT_TRUE(none.ListInstalled().empty());
  EXPECT_EQ(none.Remove("x").error().message, "skill 'x' not found (no skills installed)");
}

// Links already where the skill goes: in its folder (in place of a file or of a folder) or in
// place of the folder itself. The install never writes through one: the folder is replaced
// whole, its links removed as links, and what they point to is left alone.
TEST_F(CatalogueFixture, NeverWritesThroughALinkAlreadyThere) {
  outside.write("target.md", "outside");
  outside.mkdir("elsewhere");
  project.mkdir(".solvaren/skills/my-skill");
  std::filesystem::create_symlink(outside.path + "/target.md", installDir + "/my-skill/SKILL.md");
  std::filesystem::create_directory_symlink(outside.path, installDir + "/my-skill/scripts");
  std::filesystem::create_directory_symlink(outside.path + "/elsewhere", installDir + "/linked-skill");
  std::string zip = work.path + "/a.zip";
  // One archive may hold several top folders: installing my-skill here also replaces linked-skill,
  // so a single install meets all three links.
  writeZip(zip, {{"my-skill/SKILL.md", "# new\n"},
                 {"my-skill/scripts/x.js", "x"},
                 {"linked-skill/SKILL.md", "# linked\n"}});
  server.answer("/downloads/skills/my-skill.zip", 200, util::readFile(zip).value());
  auto st = client().Install(named("my-skill"));
  ASSERT_TRUE(st) << st.error().message;
  // No name ends in "@", so the links were replaced by real files and folders.
  EXPECT_EQ(tree(installDir), (std::vector<std::string>{"linked-skill", "linked-skill/SKILL.md", "my-skill",
                                                         "my-skill/SKILL.md", "my-skill/scripts",
                                                         "my-skill/scripts/x.js"}));
  EXPECT_EQ(project.read(".solvaren/skills/my-skill/SKILL.md"), "# new\n");
  EXPECT_EQ(outside.read("target.md"), "outside");
  // Had the install followed the folder links, x.js would be here and SKILL.md would be under
  // elsewhere.
  EXPECT_EQ(tree(outside.path), (std::vector<std::string>{"elsewhere", "target.md"}));
}

// An install is whole or nothing: one the disk stops part-way leaves the installed version as
// it was, byte for byte (a new skill: no folder at all), and nothing of its own beside it.
TEST_F(CatalogueFixture, AnInstallThatFailsPartWayLeavesTheInstalledSkillWhole) {
  auto zipOf = [&](const std::string& version, const std::string& data) {
    std::string zip = work.path + "/v" + version + ".zip";
    writeZip(zip, {{"my-skill/SKILL.yaml", "name: my-skill\nversion: '" + version + "'\n"},
                   {"my-skill/SKILL.md", "# version " + version + "\n"},
                   {"my-skill/data.txt", data}});
    return util::readFile(zip).value();
  };
  const std::string v1 = zipOf("1.0", "old data");
  // The new data compresses well: the archive fits below the limit, the unpacked file does not.
  const std::string v2 = zipOf("2.0", std::string(200000, 'n'));
  // Reading a folder as a file fails, which gives it the "<folder>" mark, so the comparison covers
  // the folders as well as the bytes of the files.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& rel : tree(installDir)) {
      auto r = util::readFile(installDir + "/" + rel);
      files[rel] = r ? *r : "<folder>";
    }
    return files;
  };
  // Names next to the skills folder. Leftovers inside that folder are caught by snapshot()
  // instead.
  auto besideTheSkills = [&] {
    std::vector<std::string> names;
    if (std::filesystem::exists(project.path + "/.solvaren"))
      for (const auto& e : std::filesystem::directory_iterator(project.path + "/.solvaren"))
        if (e.path().filename() != "skills") names.push_back(e.path().filename().string());
    return names;
  };
  struct Case {
    const char* name;
    bool installed;  // v1 there before
    util::WriteFault fault;  // None: the file size limit
    // Lower-case text, looked for in the lower-cased message because the system's own wording may
    // use capitals.
    const char* said;
  };
  const Case cases[] = {
      {"update, part-way", true, util::WriteFault::None, "file too large"},
      {"update, full disk", true, util::WriteFault::NoSpace, "no space left on device"},
      {"update, read-only", true, util::WriteFault::ReadOnly, "read-only file system"},
      {"new skill, part-way", false, util::WriteFault::None, "file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without a .solvaren folder, so what an earlier case installed can't count
    // as this one's starting state.
    if (std::filesystem::exists(project.path + "/.solvaren")) util::removeTree(project.path + "/.solvaren").value();
    // Inside its own initialiser the new variable already hides the fixture's method, hence
    // this->.
    RepoClient client = this->client();
    if (c.installed) {
      server.answer("/downloads/skills/my-skill.zip", 200, v1);
      ASSERT_TRUE(client.Install(named("my-skill")));
    }
    const auto before = snapshot();
    server.answer("/downloads/skills/my-skill.zip", 200, v2);
    // Declared outside the branches so that the size limit or the write fault ends with its block.
    // The checks and the second install below then run with normal writes.
    util::Status st = util::ok();
    if (c.fault == util::WriteFault::None) {
      // Caps files at 100000 bytes, half the 200000 bytes of data.txt, so the unpacking stops
      // inside that file.
      testing::FileSizeLimit limit(100000);
      st = client.Install(named("my-skill"));
    } else {
      util::WriteFaultScope scope(project.path, c.fault);
      st = client.Install(named("my-skill"));
    }
    ASSERT_FALSE(st);
    EXPECT_NE(util::toLower(st.error().message).find(c.said), std::string::npos) << st.error().message;
    EXPECT_EQ(snapshot(), before) << "the installed skill is not as it was";
    EXPECT_EQ(besideTheSkills(), std::vector<std::string>{}) << "the failed install left something behind";
    using Installed = std::map<std::string, std::string>;
    EXPECT_EQ(client.ListInstalled(), (c.installed ? Installed{{"my-skill", "1.0"}} : Installed{}));
    // Once the disk takes writes the same install goes through, whole.
    ASSERT_TRUE(client.Install(named("my-skill")));
    // The server still offers the second archive, so the repeated install must end at 2.0.
    EXPECT_EQ(client.ListInstalled(), (Installed{{"my-skill", "2.0"}}));
    EXPECT_EQ(project.read(".solvaren/skills/my-skill/data.txt"), std::string(200000, 'n'));
    EXPECT_EQ(tree(installDir), (std::vector<std::string>{"my-skill", "my-skill/SKILL.md", "my-skill/SKILL.yaml",
                                                           "my-skill/data.txt"}));
    EXPECT_EQ(besideTheSkills(), std::vector<std::string>{});
  }
}

// extractZip unpacks straight into the given folder, so files finished before a bound is hit stay
// there, unlike with Install.
TEST_F(CatalogueFixture, UnpackingStopsPastItsBounds) {
  std::string zip = work.path + "/big.zip";
  writeZip(zip, {{"s/a.txt", std::string(600, 'a')}, {"s/b.txt", std::string(600, 'b')}, {"s/c.txt", "c"}});
  std::string dest = work.path + "/dest";
  std::filesystem::create_directory(dest);
  // a.txt brings the total to 600 bytes, within 1000. b.txt would bring it to 1200, so unpacking
  // stops there and c.txt is not reached.
  auto st = extractZip(zip, dest, UnpackLimits{.maxBytes = 1000, .maxEntries = 100});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "extract copy failed: the archive unpacks to more than 1000 bytes");
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"s", "s/a.txt"}));  // no partial file, no temporary
  // The archive has no folder entries, so c.txt is the third entry and the one past the bound of
  // 2.
  st = extractZip(zip, dest, UnpackLimits{.maxBytes = 10000, .maxEntries = 2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "extract file failed: the archive holds more than 2 entries");
  // With the default limits the whole archive unpacks, over the files the two earlier attempts
  // left in dest.
  EXPECT_TRUE(extractZip(zip, dest));
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"s", "s/a.txt", "s/b.txt", "s/c.txt"}));

  work.write("not.zip", "this is not an archive");
  st = extractZip(work.path + "/not.zip", dest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("open zip failed: ")) << st.error().message;
}

TEST_F(CatalogueFixture, BadAnswersAndBadSettings) {
  // No answer is registered yet, so the server replies 404 to the registry request.
  RepoClient c = client();
  EXPECT_EQ(c.FetchRegistry().error().message, "registry fetch failed (HTTP 404)");

  server.answer("/downloads/skills/registry.json", 200, "<html>maintenance</html>");
  auto reg = c.FetchRegistry();
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().message.starts_with("invalid registry format: ")) << reg.error().message;
  // The message gives the path to the bad value, counting list items from 0.
  server.answer("/downloads/skills/registry.json", 200, R"({"skills":[{"name":"x","size":"big"}]})");
  EXPECT_EQ(c.FetchRegistry().error().message,
            "invalid registry format: skills[0].size: a string where a 64-bit integer belongs");

  EXPECT_EQ(c.Install(named("absent")).error().message, "download failed (HTTP 404)");
  server.answer("/downloads/skills/broken.zip", 500, "oops");
  EXPECT_EQ(c.Install(named("broken")).error().message, "download failed (HTTP 500)");
  EXPECT_FALSE(std::filesystem::exists(installDir));  // nothing is made before a download succeeds
  server.answer("/downloads/skills/junk.zip", 200, "not a zip at all");
  auto junk = c.Install(named("junk"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message.starts_with("open zip failed: ")) << junk.error().message;

  RepoClient noDir("", server.base());
  EXPECT_EQ(noDir.Install(named("x")).error().message, "install directory not available");
  EXPECT_EQ(noDir.Remove("x").error().message, "install directory not available");

  // This constructor takes the skills folder itself, where NewRepoClient takes the project folder.
  // The address is refused when a request is made, not when the client is built.
  RepoClient refused(installDir, "http://catalogue.example/downloads/skills");
  EXPECT_EQ(refused.FetchRegistry().error().message,
            "download address \"http://catalogue.example/downloads/skills\": only https, or http to this machine, "
            "is accepted");
  EXPECT_EQ(refused.Install(named("x")).error().message,
            "download address \"http://catalogue.example/downloads/skills\": only https, or http to this machine, "
            "is accepted");

  // Nothing is expected to listen on this port, so the connection itself fails. The wording
  // differs from that for an HTTP error status, "registry fetch failed (HTTP ...)".
  RepoClient closed(installDir, "http://127.0.0.1:1/downloads/skills");
  auto down = closed.FetchRegistry();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("failed to fetch registry: ")) << down.error().message;
  EXPECT_TRUE(closed.Install(named("x")).error().message.starts_with("download failed: "));
}

// A body that stops arriving ends at the request's time limit, and the temporary archive goes.
TEST_F(CatalogueFixture, AStalledBodyEndsAtTheTimeLimit) {
  // With this base both the registry and the archive are requested under /stall/, so both requests
  // get a body that doesn't finish.
  RepoClient c = NewRepoClient(project.path, server.base("/stall"));
  c.setTimeout(1s);
  auto reg = c.FetchRegistry();
  ASSERT_FALSE(reg);
  // The headers had arrived, so the failure is reported as one of reading the registry and not of
  // fetching it. The error code still says it was a timeout.
  EXPECT_TRUE(reg.error().message.starts_with("invalid registry format: ")) << reg.error().message;
  EXPECT_TRUE(reg.error().is(util::ErrorCode::Timeout)) << reg.error().message;
  auto st = c.Install(named("slow"));
  ASSERT_FALSE(st);
  // For the same reason the text is "download write failed" and not "download failed": the body
  // had begun when the time ran out.
  EXPECT_TRUE(st.error().message.starts_with("download write failed: ")) << st.error().message;
  EXPECT_TRUE(st.error().is(util::ErrorCode::Timeout)) << st.error().message;
  EXPECT_FALSE(std::filesystem::exists(installDir));
}

}  // namespace
}  // namespace solvaren::skills
