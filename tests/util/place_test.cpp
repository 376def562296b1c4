/*
 * Exercises path resolution and opening against real scratch folders holding symbolic links, hard
 * links and secret files. A path is first turned into the place it leads to, then opened step by
 * step without following links, so a link swapped in between cannot redirect the open. The
 * "Beneath" functions join both halves for a project root: links may be followed as long as the
 * final place lies inside. Under all of them sits the book of the program's secret files, which
 * refuses a file by its identity and not just by its path. Each test builds its own scratch home,
 * so changes made by one do not reach another.
 */
#include "util/place.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "util/files.h"
#include "util/walk.h"

namespace solvaren::util {
namespace {

namespace fs = std::filesystem;

// w/ is the workspace; out/sub lies outside it; w/lnk leads there, w/dang to a missing file
// outside, w/loop to itself.
class PlaceTest : public ::testing::Test {
 protected:
  // The links use relative and absolute targets on purpose: "../out/sub" is read from w/, where
  // the link lives, not from the process's working directory.
  void SetUp() override {
    home.dir.mkdir("w/src");
    home.dir.mkdir("out/sub");
    fs::create_directory_symlink("../out/sub", w("lnk"));
    fs::create_symlink(out("created.txt"), w("dang"));
    fs::create_symlink("loop", w("loop"));
    home.dir.write("w/src/a.txt", "a");
    home.dir.write("out/s.txt", "secret");
  }
  // An empty rel gives the folder without a trailing slash, the form in which resolved paths are
  // compared below.
  std::string w(const std::string& rel = "") const { return home.dir.path + "/w" + (rel.empty() ? "" : "/" + rel); }
  std::string out(const std::string& rel) const { return home.dir.path + "/out/" + rel; }

  testing::ScratchHome home;
};

TEST_F(PlaceTest, PathsResolveAsTheKernelResolvesThem) {
  struct Case {
    std::string path;
    // Follow resolves a link in the last component as well; Entry stops at the link itself, as a
    // caller that acts on the entry needs.
    FinalLink final;
    std::string want;
  };
  // Links are expanded before ".." is applied: lnk/.. goes to out/sub and then up to out, where
  // cutting the text would give w. Entry spares just the last component, so lnk in the middle of
  // lnk/../s.txt is still followed, while lnk/ stays w/lnk despite its slash. Components that do
  // not exist are kept or stepped back out of, as in new/../lnk/x, so a path about to be created
  // resolves too.
  const std::vector<Case> cases = {
      {"src/a.txt", FinalLink::Follow, w("src/a.txt")},
      {".", FinalLink::Follow, w()},
      {"src/", FinalLink::Follow, w("src")},
      {"lnk/..", FinalLink::Follow, home.dir.path + "/out"},
      {"lnk/../s.txt", FinalLink::Follow, out("s.txt")},
      {w("lnk/../s.txt"), FinalLink::Entry, out("s.txt")},
      {"new/../lnk/x", FinalLink::Follow, out("sub/x")},
      {"lnk", FinalLink::Follow, out("sub")},
      {"lnk/", FinalLink::Entry, w("lnk")},
      {"dang", FinalLink::Follow, out("created.txt")},
      {"dang", FinalLink::Entry, w("dang")},
      {"../out/s.txt", FinalLink::Follow, out("s.txt")},
      {"~/w/src", FinalLink::Follow, w("src")},
  };
  for (const auto& c : cases) {
    auto got = resolvePlace(c.path, w(), c.final);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  EXPECT_EQ(resolvePlace("", w(), FinalLink::Follow).error().message, "path cannot be empty");
  // The link names itself, so expansion would go on forever without a limit on links; the error
  // carries the joined path, not the relative one given.
  auto loop = resolvePlace("loop/x", w(), FinalLink::Follow);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "resolve " + w("loop/x") + ": too many levels of symbolic links");
}

TEST_F(PlaceTest, OpeningRefusesEveryLinkAndStaysBeneathTheConfinement) {
  auto inside = openPlace(w("src/a.txt"), O_RDONLY);
  ASSERT_TRUE(inside);
  ::close(*inside);
  // A link is refused in the middle of a path as well as at its end. Callers therefore resolve
  // first and open the result, which has no links left.
  for (const std::string& p : {w("lnk/x"), w("dang"), w("lnk/../s.txt")}) {
    auto fd = openPlace(p, O_RDONLY);
    EXPECT_FALSE(fd) << p;
    if (fd) ::close(*fd);
  }
  // The confinement holds from here to the end of the test, so the opens above ran without it.
  ConfinementScope confined(w());
  EXPECT_EQ(confinementRoot(), w());
  EXPECT_EQ(openPlace(out("s.txt"), O_RDONLY).error(), EXDEV);
  // No link is involved here: ".." alone would climb out of w, and it gets the same EXDEV as the
  // plain outside path.
  EXPECT_EQ(openPlace(w("../out/s.txt"), O_RDONLY).error(), EXDEV);
  auto again = openPlace(w("src/a.txt"), O_RDONLY);
  ASSERT_TRUE(again);
  ::close(*again);
  std::string leaf;
  // The last component need not exist: src/new.txt gives a descriptor of src and the name to
  // create in it.
  auto parent = openParent(w("src/new.txt"), leaf);
  ASSERT_TRUE(parent);
  EXPECT_EQ(leaf, "new.txt");
  ::close(*parent);
  // ".." names no entry that could be created or replaced in src, so it is refused as a leaf.
  EXPECT_EQ(openParent(w("src/.."), leaf).error(), EINVAL);
}

TEST_F(PlaceTest, FoldersAreMadeStepByStepWithoutFollowingALink) {
  ASSERT_TRUE(makeFolders(w("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(w("a/b/c")));
  // The error alone would not show that nothing was made before the link was noticed, so the
  // folder behind it is checked as well.
  EXPECT_EQ(makeFolders(w("lnk/made"), 0755).error(), ELOOP);
  EXPECT_FALSE(fs::exists(out("sub/made")));
  // a.txt is a regular file, so nothing can be made beneath it.
  EXPECT_EQ(makeFolders(w("src/a.txt/x"), 0755).error(), ENOTDIR);
}

TEST_F(PlaceTest, TheProgramsSecretsAreNeverOpenedWhateverNamesThem) {
  home.dir.write(".solvaren/config.yaml", "cloud:\n  api_key: K\n");
  home.dir.write(".solvaren/memory.key", "0123456789abcdef0123456789abcdef");
  // A hard link is a second name for the same inode, so neither its path nor a symlink check gives
  // it away; the file's identity has to.
  fs::create_hard_link(home.dir.path + "/.solvaren/config.yaml", w("innocent.txt"));
  for (const std::string& p : {home.dir.path + "/.solvaren/config.yaml", home.dir.path + "/.solvaren/memory.key",
                               home.dir.path + "/w/../.solvaren/config.yaml", w("innocent.txt")}) {
    EXPECT_EQ(openPlace(p, O_RDONLY).error(), EACCES) << p;
  }
  // These temporary files do not exist, so the answer comes from the path alone. It covers the
  // names a secret has while it is being replaced.
  EXPECT_TRUE(isProgramSecretPath(home.dir.path + "/.solvaren/.config.yaml.tmp-ab12"));
  EXPECT_TRUE(isProgramSecretPath(home.dir.path + "/.solvaren/memory.key.tmp-ab12"));
  // The name config.yaml is secret in the program's own folder, not in a workspace.
  EXPECT_FALSE(isProgramSecretPath(w("config.yaml")));
}

// A process's environment (where the key a configuration's api_key_env names lives) is refused
// as the secrets are: by its path, and when a walk opens the entry in a process's folder.
TEST_F(PlaceTest, AProcessEnvironmentIsNeverOpened) {
  const std::string pid = std::to_string(::getpid());
  // The spellings cover the process, thread and task forms, and one with a doubled slash, a "."
  // and a trailing slash, which must be normalized before it is compared.
  const std::vector<std::string> environments = {"/proc/self/environ", "/proc/thread-self/environ",
                                                 "/proc/" + pid + "/environ",
                                                 "/proc/" + pid + "/task/" + pid + "/environ", "/proc//self/./environ/"};
  for (const auto& p : environments) EXPECT_TRUE(isProgramSecretPath(p)) << p;
  // Near misses: another file of the process, a folder that is not a process's, a proc folder
  // inside the workspace, and a task path without its thread id.
  const std::vector<std::string> others = {"/proc/" + pid + "/cmdline", "/proc/sys/environ", w("proc/1/environ"),
                                           "/proc/" + pid + "/task/environ"};
  for (const auto& p : others) EXPECT_FALSE(isProgramSecretPath(p)) << p;
  EXPECT_EQ(openPlace("/proc/" + pid + "/environ", O_RDONLY).error(), EACCES);
  // The process folder itself may be opened. openEntryAt then gets just a descriptor and the bare
  // name "environ", so the refusal must come from which folder the descriptor refers to.
  auto folder = openPlace("/proc/" + pid, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  EXPECT_EQ(openEntryAt(*folder, "environ", O_RDONLY).error(), EACCES);
  auto other = openEntryAt(*folder, "cmdline", O_RDONLY);
  EXPECT_TRUE(other);
  if (other) ::close(*other);
  ::close(*folder);
}


TEST_F(PlaceTest, APathOfPathMaxBytesOrMoreIsRefusedAtOnce) {
  std::string deep;
  // 50000 times two bytes plus the five of x.txt make the 100005 bytes in the message.
  for (int i = 0; i < 50000; ++i) deep += "a/";
  deep += "x.txt";
  auto r = resolvePlace(deep, w(), FinalLink::Follow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path too long: 100005 bytes (PATH_MAX is 4096)");
  // PATH_MAX counts the terminating null, so 4095 bytes is the longest path accepted and 4096 is
  // already refused.
  auto within = resolvePlace(std::string(4095, '/'), w(), FinalLink::Follow);
  EXPECT_TRUE(within) << within.error().message;
  EXPECT_FALSE(resolvePlace(std::string(4096, '/'), w(), FinalLink::Follow));
}

TEST_F(PlaceTest, ResolvingStopsWhenItsContextEnds) {
  // 2000 times "./" plus nine bytes is 4009, below PATH_MAX, so the length check does not end the
  // call before the context is looked at.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "./";
  many += "src/a.txt";
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The same call succeeds while the context is live, which ties the later failure to cancel().
  EXPECT_EQ(*resolvePlace(many, w(), FinalLink::Follow, ctx), w("src/a.txt"));
  cancel();
  auto r = resolvePlace(many, w(), FinalLink::Follow, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::Canceled)) << r.error().message;
}

// The project p/ holds links of every kind; out/ lies outside it.
class BeneathTest : public ::testing::Test {
 protected:
  // Two names reach the secret configuration: settings.txt is a symlink that leads out of p/,
  // hard.txt a hard link whose path stays inside. They are refused for different reasons, so both
  // are needed.
  void SetUp() override {
    home.dir.write("p/real.txt", "real");
    home.dir.write("p/sub/a.txt", "in sub");
    home.dir.write("out/o.txt", "outside");
    home.dir.write(".solvaren/config.yaml", "cloud:\n  api_key: K\n");
    fs::create_symlink("real.txt", p("l.txt"));
    fs::create_directory_symlink("sub", p("lsub"));
    fs::create_directory_symlink(p("sub"), p("abs"));
    fs::create_directory_symlink("../out", p("lout"));
    fs::create_symlink("missing.txt", p("dang"));
    fs::create_symlink("../out/new.txt", p("dangout"));
    fs::create_symlink(home.dir.path + "/.solvaren/config.yaml", p("settings.txt"));
    fs::create_hard_link(home.dir.path + "/.solvaren/config.yaml", p("hard.txt"));
  }
  std::string p(const std::string& rel = "") const { return home.dir.path + "/p" + (rel.empty() ? "" : "/" + rel); }
  std::string root() const { return p(); }
  // What reading rel beneath p gives: its text or the error's.
  std::string read(const std::string& rel) const {
    // The one-mebibyte limit is far above the sizes used here; folding text and error into one
    // string lets a table row expect either.
    auto r = readBeneath(root(), rel, 1 << 20);
    return r ? *r : "error: " + r.error().message;
  }

  testing::ScratchHome home;
};

TEST_F(BeneathTest, LinksInsideAreFollowedAndLinksOutAreRefusedNamingWhereTheyLead) {
  struct Case {
    std::string rel;
    std::string want;
  };
  const std::string cfg = home.dir.path + "/.solvaren/config.yaml";
  // What counts is where a path ends, not what it crosses: lout/../p/real.txt passes through out/
  // and comes back, so it is read. hard.txt passes the inside check and is then stopped as a
  // secret, hence "permission denied" instead of "leads outside". dang leads to a missing file
  // inside, dangout to a missing one outside, and the second is refused for its place before its
  // absence matters.
  const std::vector<Case> cases = {
      {"real.txt", "real"},
      {"l.txt", "real"},
      {"lsub/a.txt", "in sub"},
      {"abs/a.txt", "in sub"},
      {"lsub/../real.txt", "real"},
      {"sub/../l.txt", "real"},
      {p("lsub/a.txt"), "in sub"},
      {"lout/o.txt", "error: lout/o.txt leads outside the project, to " + home.dir.path + "/out/o.txt"},
      {"lout/../p/real.txt", "real"},
      {"../out/o.txt", "error: ../out/o.txt leads outside the project, to " + home.dir.path + "/out/o.txt"},
      {"settings.txt", "error: settings.txt leads outside the project, to " + cfg},
      {"hard.txt", "error: open hard.txt: permission denied"},
      {"dang", "error: open dang: no such file or directory"},
      {"dangout", "error: dangout leads outside the project, to " + home.dir.path + "/out/new.txt"},
      {home.dir.path + "/out/o.txt", "error: " + home.dir.path + "/out/o.txt leads outside the project, to " +
                                         home.dir.path + "/out/o.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.rel), c.want) << c.rel;
  auto outside = openBeneath(root(), "lout", O_RDONLY | O_DIRECTORY);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is(ErrorCode::Outside));
  // The optional out parameter receives the resolved path, with lsub replaced by sub.
  std::string place;
  ASSERT_TRUE(openBeneath(root(), "lsub/a.txt", O_RDONLY, 0, &place));
  EXPECT_EQ(place, p("sub/a.txt"));
  EXPECT_EQ(*resolveBeneath(root(), "lsub/..", FinalLink::Follow), p());
  EXPECT_EQ(*resolveBeneath(root(), "l.txt", FinalLink::Entry), p("l.txt"));
  EXPECT_EQ(resolveBeneath(root(), "lout/x", FinalLink::Follow).error().message,
            "lout/x leads outside the project, to " + home.dir.path + "/out/x");
}

TEST_F(BeneathTest, WritesFollowLinksInsideAndNeverLeave) {
  // The write lands in real.txt and the link survives; replacing the entry l.txt itself would have
  // turned it into a regular file.
  ASSERT_TRUE(writeBeneath(root(), "l.txt", "new", 0644));
  EXPECT_EQ(home.dir.read("p/real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(p("l.txt")));
  // The missing folder "deeper" is made on the way, inside the folder the link leads to.
  ASSERT_TRUE(writeBeneath(root(), "lsub/deeper/b.txt", "b", 0644));
  EXPECT_EQ(home.dir.read("p/sub/deeper/b.txt"), "b");
  // Writing through a dangling link creates its target, which is allowed since missing.txt lies
  // inside.
  ASSERT_TRUE(writeBeneath(root(), "dang", "made", 0644));
  EXPECT_EQ(home.dir.read("p/missing.txt"), "made");
  for (const std::string rel : {"lout/x.txt", "lout/made/x.txt", "dangout", "settings.txt", "../out/y.txt"}) {
    auto st = writeBeneath(root(), rel, "escaped", 0644);
    ASSERT_FALSE(st) << rel;
    EXPECT_TRUE(st.error().is(ErrorCode::Outside)) << rel << ": " << st.error().message;
  }
  // A refusal must also leave no trace: no file, no folder made on the way, and no change to the
  // configuration that settings.txt leads to.
  EXPECT_FALSE(fs::exists(home.dir.path + "/out/x.txt"));
  EXPECT_FALSE(fs::exists(home.dir.path + "/out/made"));
  EXPECT_FALSE(fs::exists(home.dir.path + "/out/new.txt"));
  EXPECT_EQ(home.dir.read(".solvaren/config.yaml"), "cloud:\n  api_key: K\n");
  EXPECT_FALSE(makeFoldersBeneath(root(), "lout/plans"));
  EXPECT_FALSE(fs::exists(home.dir.path + "/out/plans"));
  // lsub/.. resolves to the project root, whose own entry lies in the folder above it, so there is
  // no parent inside to open.
  std::string leaf;
  EXPECT_EQ(openParentBeneath(root(), "lsub/..", FinalLink::Follow, leaf).error().message,
            "lsub/..: not an entry inside the project");
  // With Entry the leaf is the link's own name; following it would lead to real.txt.
  auto parent = openParentBeneath(root(), "l.txt", FinalLink::Entry, leaf);
  ASSERT_TRUE(parent);
  EXPECT_EQ(leaf, "l.txt");
}

TEST_F(BeneathTest, BadInputIsRefusedWithAClearError) {
  EXPECT_EQ(readBeneath(home.dir.path + "/nowhere", "a", 10).error().message,
            "open " + home.dir.path + "/nowhere: no such file or directory");
  EXPECT_EQ(readBeneath(root(), "sub", 10).error().message, "read sub: not a regular file");
  // real.txt holds four bytes; over the limit the read fails instead of returning the first two.
  EXPECT_EQ(readBeneath(root(), "real.txt", 2).error().message, "real.txt is larger than 2 bytes");
  EXPECT_EQ(readBeneath(root(), std::string(5000, 'x'), 2).error().message,
            "path too long: 5000 bytes (PATH_MAX is 4096)");
}

// The program's records are known by what they are, whatever reaches them.
TEST(Secrets, KnownByIdentityWhateverNameHardLinkOrMovedFolderReachesThem) {
  testing::ScratchHome home;
  const std::string own = home.dir.path + "/.solvaren";
  home.dir.write(".solvaren/config.yaml", "cloud:\n  api_key: K\n");
  home.dir.write(".solvaren/history", "cat ~/.ssh/id_rsa\n");
  home.dir.write(".solvaren/audit/s1.jsonl", "{\"output\":\"-----BEGIN KEY\"}\n");
  home.dir.write("p/readme.txt", "fine");
  fs::create_hard_link(own + "/history", home.dir.path + "/p/h.txt");
  fs::create_hard_link(own + "/audit/s1.jsonl", home.dir.path + "/p/a.txt");
  // The names inside .solvaren and the hard links in p/ are refused alike, and so is the audit
  // folder itself, which would otherwise give away its file names.
  for (const std::string& path : {own + "/history", own + "/audit/s1.jsonl", home.dir.path + "/p/h.txt",
                                  home.dir.path + "/p/a.txt", own + "/audit"}) {
    auto fd = openPlace(path, O_RDONLY);
    EXPECT_FALSE(fd) << path;
    if (fd) ::close(*fd);
  }
  EXPECT_EQ(listDir(own + "/audit", WalkOptions{.place = true}).err, EACCES);
  // A session file written after the first look is known as well.
  home.dir.write(".solvaren/audit/s2.jsonl", "{}\n");
  EXPECT_EQ(openPlace(own + "/audit/s2.jsonl", O_RDONLY).error(), EACCES);
  // The whole folder moved into the project: still the same files.
  fs::rename(own, home.dir.path + "/p/moved");
  // A rename keeps each file's inode, so the files stay known although their paths no longer
  // contain .solvaren.
  EXPECT_EQ(openPlace(home.dir.path + "/p/moved/config.yaml", O_RDONLY).error(), EACCES);
  EXPECT_EQ(openPlace(home.dir.path + "/p/moved/audit/s2.jsonl", O_RDONLY).error(), EACCES);
  EXPECT_FALSE(readBeneath(home.dir.path + "/p", "moved/config.yaml", 1024));
  // A file registered where the program keeps one of its records elsewhere.
  home.dir.write("keys/window.yaml", "api_key: W\n");
  fs::create_hard_link(home.dir.path + "/keys/window.yaml", home.dir.path + "/p/w.txt");
  // The open succeeds before registration, which shows that w.txt is an ordinary file until its
  // other name is registered.
  auto before = openPlace(home.dir.path + "/p/w.txt", O_RDONLY);
  ASSERT_TRUE(before);
  ::close(*before);
  // Registration names the file under keys/, yet it takes effect for the hard link in p/ as well.
  registerProgramSecret(home.dir.path + "/keys/window.yaml");
  EXPECT_EQ(openPlace(home.dir.path + "/p/w.txt", O_RDONLY).error(), EACCES);
  auto fine = openPlace(home.dir.path + "/p/readme.txt", O_RDONLY);
  ASSERT_TRUE(fine);
  ::close(*fine);
}

// A record kept as a link elsewhere (a dotfiles folder): what the link leads to is the record,
// also once an editor saved it anew in its own folder, which the book does not hold.
TEST(Secrets, ARecordKeptAsALinkIsKnownAfterWhatItLeadsToIsSavedAnew) {
  testing::ScratchHome home;
  const std::string own = home.dir.path + "/.solvaren";
  const std::string dot = home.dir.path + "/dot";
  home.dir.write(".solvaren/history", "ls\n");
  home.dir.write("dot/solvaren.yaml", "cloud:\n  api_key: K1\n");
  home.dir.write("p/readme.txt", "fine");
  fs::create_symlink(dot + "/solvaren.yaml", own + "/config.yaml");
  // The path opened never mentions .solvaren; the refusal depends on following config.yaml to what
  // it leads to.
  EXPECT_EQ(openPlace(dot + "/solvaren.yaml", O_RDONLY).error(), EACCES);
  // Saved through a temporary of the editor's, renamed over the old file.
  home.dir.write("dot/.solvaren.yaml.swp", "cloud:\n  api_key: K2\n");
  // The rename puts a new inode at the old name, so an identity remembered from the earlier look
  // would miss it; the link has to be followed again.
  fs::rename(dot + "/.solvaren.yaml.swp", dot + "/solvaren.yaml");
  EXPECT_EQ(openPlace(dot + "/solvaren.yaml", O_RDONLY).error(), EACCES);
  fs::create_hard_link(dot + "/solvaren.yaml", home.dir.path + "/p/k.txt");
  EXPECT_EQ(openPlace(home.dir.path + "/p/k.txt", O_RDONLY).error(), EACCES);
  // The folder on the way replaced: the link now leads to another file, which is the record.
  home.dir.write("dot2/solvaren.yaml", "cloud:\n  api_key: K3\n");
  // Nothing in .solvaren or in the file itself changes here; just the folder that the link's path
  // goes through is exchanged for another.
  fs::rename(dot, home.dir.path + "/dot-old");
  fs::rename(home.dir.path + "/dot2", dot);
  EXPECT_EQ(openPlace(dot + "/solvaren.yaml", O_RDONLY).error(), EACCES);
  // A link that led nowhere until the file appeared.
  fs::create_symlink(home.dir.path + "/later/memory.key", own + "/memory.key");
  // This open happens while memory.key still leads nowhere: a dangling record must neither block
  // ordinary files nor be remembered as absent once its target appears.
  EXPECT_EQ(openPlace(home.dir.path + "/p/readme.txt", O_RDONLY).has_value(), true);
  home.dir.write("later/memory.key", "0123456789abcdef");
  EXPECT_EQ(openPlace(home.dir.path + "/later/memory.key", O_RDONLY).error(), EACCES);
  auto fine = openPlace(home.dir.path + "/p/readme.txt", O_RDONLY);
  ASSERT_TRUE(fine);
  ::close(*fine);
}

// An entry whose status has not changed for a while is answered from what the book last read;
// linking or renaming it to a secret name changes its status, so the book looks again at once.
TEST(Secrets, AnOldFileLinkedOrMovedToASecretNameIsKnownAtOnce) {
  testing::ScratchHome home;
  const std::string own = home.dir.path + "/.solvaren";
  const std::string p = home.dir.path + "/p";
  home.dir.write(".solvaren/config.yaml", "cloud:\n  api_key: K\n");
  home.dir.write("p/key.txt", "memory key");
  home.dir.write("p/notes.txt", "cat ~/.ssh/id_rsa\n");
  fs::create_hard_link(p + "/notes.txt", p + "/notes-link.txt");
  // Older than any file system's time granularity by the time the book is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Closes what it opened, so a test can ask repeatedly without holding descriptors.
  const auto opens = [](const std::string& path) {
    auto fd = openPlace(path, O_RDONLY);
    if (fd) ::close(*fd);
    return fd.has_value();
  };
  // These opens must succeed first, so that the book has met both files as ordinary ones before
  // they become secret.
  ASSERT_TRUE(opens(p + "/key.txt"));
  ASSERT_TRUE(opens(p + "/notes-link.txt"));
  ASSERT_TRUE(opens(p + "/key.txt"));
  // Linking changes the status time of the shared inode, so the answer held for p/key.txt no
  // longer applies.
  fs::create_hard_link(p + "/key.txt", own + "/memory.key");
  EXPECT_FALSE(opens(p + "/key.txt"));
  // notes-link.txt is not touched itself, but it shares its inode with the file that becomes
  // history, so it must be refused too.
  fs::rename(p + "/notes.txt", own + "/history");
  EXPECT_FALSE(opens(p + "/notes-link.txt"));
  EXPECT_FALSE(opens(own + "/config.yaml"));
}

}  // namespace
}  // namespace solvaren::util
