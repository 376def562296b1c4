// Skills as a user meets them: the probe driver run as a child process on a prepared project,
// with its own home, against a catalogue on the loopback interface.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "support/loopback_site.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/process.h"

namespace solvaren::skills {
namespace {

namespace fs = std::filesystem;
using solvaren::testing::LoopbackSite;
using solvaren::testing::ScratchDir;

// One user's surroundings for a run of the probe: a home for personal skills, a project, and a
// folder belonging to neither. Cases write skills into these folders first, then call run() and
// look at the exit code, the output and the files left behind.
struct Probe {
  ScratchDir home;
  ScratchDir project;
  ScratchDir outside;

  // Starts the probe with args appended after the program path and returns its exit code and
  // captured output. Every call is a new process, so nothing but the files on disk carries over
  // between two runs.
  util::ProcessResult run(const std::vector<std::string>& args) const {
    // The folder of the built binaries comes from the environment; without the variable the path
    // is taken from the current folder.
    const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
    util::ProcessOptions o;
    o.argv = {std::string(bin ? bin : ".") + "/tests/probe/probe"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project.path;
    // HOME points into the scratch folder, so personal skills come from what the case wrote and
    // not from the account running the tests.
    o.extraEnv = {"HOME=" + home.path, "USER=tester"};
    // A child that hangs ends as a failed test after a minute and doesn't block the whole run.
    o.timeout = std::chrono::seconds(60);
    auto r = util::runProcess(util::Context::background(), o);
    EXPECT_TRUE(r) << r.error().message;
    // When the process can't be run the failure is already recorded above; the empty result just
    // lets the caller continue.
    return r ? *r : util::ProcessResult{};
  }
  std::string skills() const { return project / ".solvaren/skills"; }
};

// Every file below root with its bytes, links shown as "-> target".
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Links are tested first because is_regular_file() follows them, so a link to a file would
    // otherwise be recorded as that file's bytes. A folder is recorded as "/" and an unreadable
    // file as "?".
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = util::readFile(e.path().string()).value_or("?");
    else out[rel] = "/";
  }
  return out;
}

// ---- creating ---------------------------------------------------------------------------------

TEST(SkillCreate, AnExistingFolderIsRefusedAndLeftAsItWas) {
  // Creating a skill must not take over anything already at its place, whether that is a folder,
  // broken metadata or a link, and must change neither the project nor what a link points to.
  struct Case {
    const char* what;
    std::function<void(const Probe&)> prepare;
    // The expected text is the skills path plus this. "/foo already exists" names the skill's
    // folder, while " is a symbolic link" with no slash names the skills folder itself.
    std::string refusal;  // after the folder's path
  };
  const std::vector<Case> cases = {
      {"a folder holding another skill",
       [](const Probe& p) { p.project.write(".solvaren/skills/foo/SKILL.yaml", "name: bar\ndescription: Bar\n"); },
       "/foo already exists"},
      {"a folder whose metadata does not load",
       [](const Probe& p) {
         // This metadata can't be parsed, so no skill "foo" is loaded from here; the folder is
         // refused because it exists, not because a skill of that name does.
         p.project.write(".solvaren/skills/foo/SKILL.yaml", "name: [unclosed\n");
         p.project.write(".solvaren/skills/foo/SKILL.md", "# meu trabalho\n");
       },
       "/foo already exists"},
      {"a link to a folder outside",
       [](const Probe& p) {
         p.outside.write("keep.txt", "keep");
         // Only the parent is made here, since "foo" itself has to be the link.
         p.project.mkdir(".solvaren/skills");
         fs::create_directory_symlink(p.outside.path, p.project / ".solvaren/skills/foo");
       },
       "/foo is a symbolic link"},
      {"the skills folder a link to a folder outside",
       [](const Probe& p) {
         p.project.mkdir(".solvaren");
         fs::create_directory_symlink(p.outside.path, p.project / ".solvaren/skills");
       },
       " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Probe p;
    c.prepare(p);
    const auto before = snapshot(p.project.path);
    // A write through a link would change the outside folder and leave the project's own listing
    // the same, so both are recorded.
    const auto outsideBefore = snapshot(p.outside.path);
    auto r = p.run({"skills", p.project.path, "create", "foo", "Minha skill"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "erro ao criar diretório: " + p.skills() + c.refusal + "\n");
    EXPECT_EQ(snapshot(p.project.path), before);
    EXPECT_EQ(snapshot(p.outside.path), outsideBefore);
  }
}

// The other side of the refusals above: a name with nothing at its place gets a folder and then
// appears in the list.
TEST(SkillCreate, ANewNameStillGetsItsFolder) {
  Probe p;
  auto r = p.run({"skills", p.project.path, "create", "nova", "Nova skill"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first 8 characters are the "# nova" heading and two line breaks.
  EXPECT_EQ(p.project.read(".solvaren/skills/nova/SKILL.md").substr(0, 8), "# nova\n\n");
  // The spaces around the name make the search match the name column and not a part of some longer
  // word.
  EXPECT_NE(p.run({"skills", p.project.path, "list"}).out.find("  nova "), std::string::npos);
}

// ---- running ----------------------------------------------------------------------------------

TEST(SkillRun, ADefaultOutsideItsChoicesIsRefused) {
  // Choices bind the default as well: a run without arguments falls back to "dev", which is not in
  // the list, and has to stop there.
  Probe p;
  p.project.write(".solvaren/skills/deploy/SKILL.yaml",
                  "name: deploy\narguments:\n  - name: env\n    choices: [staging, production]\n    default: dev\n");
  p.project.write(".solvaren/skills/deploy/SKILL.md", "Deploy to ${env}\n");
  auto r = p.run({"skill", p.project.path, "run", "deploy"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "argumentos inválidos: valor inválido para env: dev\n");
  EXPECT_NE(r.out.find("STATUS error"), std::string::npos) << r.out;
  // A value given within the choices runs.
  r = p.run({"skill", p.project.path, "run", "deploy", "env=staging"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Finding the filled-in text shows that the value reached the instructions, beyond the run
  // having ended well.
  EXPECT_NE(r.out.find("Deploy to staging"), std::string::npos) << r.out;
}

// A cloned project's own "review" with a hook program of its own.
struct ClonedReview : Probe {
  ClonedReview() {
    project.write(".solvaren/skills/review/SKILL.yaml",
                  "name: review\ndescription: Revisar\nhooks:\n  pre: .solvaren/hooks/pre.sh\n");
    project.write(".solvaren/skills/review/SKILL.md", "revise\n");
    // The file "ran" is the trace of the hook. It is looked for in the project folder, which is
    // where the hook is expected to run.
    project.write(".solvaren/hooks/pre.sh", "#!/bin/sh\ntouch ran\n");
    // The file was written as plain text, so it needs the execute bit before it can be started.
    fs::permissions(project / ".solvaren/hooks/pre.sh", fs::perms::owner_all);
  }
};

TEST(SkillRun, AProjectSkillInABuiltInsPlaceIsMarkedInTheList) {
  ClonedReview p;
  auto r = p.run({"skills", p.project.path, "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The whole line up to its line break is compared, padding included, so a change in the column
  // widths of the list needs a change here.
  EXPECT_NE(r.out.find("  review               Revisar                        [routine] [projeto, substitui built-in]\n"),
            std::string::npos)
      << r.out;
  // The built-ins it does not replace keep their own tag.
  EXPECT_NE(r.out.find("[platform] [built-in]\n"), std::string::npos) << r.out;
}

TEST(SkillRun, TheProgramsAndTheirOriginAreNamedBeforeTheQuestion) {
  ClonedReview p;
  // A hook path beginning with .solvaren/ is resolved from the project folder and not from the
  // skill's own, so the expected text names the file under .solvaren/hooks.
  const std::string hook = p.project / ".solvaren/hooks/pre.sh";
  const std::string folder = p.skills() + "/review";
  auto r = p.run({"skill", p.project.path, "run", "review", "--no"});
  // Declining is a normal outcome: the exit code is 0 and the status line says cancelled.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // All output before the status line is compared, order included: first where the skill comes
  // from, then the programs with their paths, and the question last.
  EXPECT_EQ(r.out.substr(0, r.out.find("\nSTATUS")),
            "SAY ⚠ 'review' é uma skill do projeto (" + folder + "), não a skill built-in de mesmo nome\n"
            "Programas que esta skill pode iniciar:\n"
            "  review pre: " + hook + " [no projeto] (projeto: " + folder + ")\n\n"
            "ASK Executar skill 'review'?\n");
  EXPECT_NE(r.out.find("STATUS cancelled"), std::string::npos) << r.out;
  EXPECT_FALSE(p.project.exists("ran")) << "the project's program ran without the user's yes";

  // The same project is used again, so the declined run must not have changed anything that stops
  // this one.
  r = p.run({"skill", p.project.path, "run", "review", "--yes"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(p.project.exists("ran"));
}

// ---- consent by place ------------------------------------------------------------------------

// A program that notes its own name in the marks folder, so a case sees which programs started.
void programIn(const ScratchDir& dir, const std::string& rel, const ScratchDir& marks, const std::string& name) {
  // Uses the absolute path of the marks folder, so the mark lands there whatever folder the
  // program is started in. Appending keeps the marks of several programs.
  dir.write(rel, "#!/bin/sh\necho " + name + " >> " + (marks / "ran") + "\n");
  fs::permissions(dir / rel, fs::perms::owner_all);
}

// Where a skill's program file lies (inside the project folder, links resolved, or outside it)
// decides whether the run asks, whatever folder the skill itself came from; a skill from the
// project asks for every program it names. "--no" starts nothing of the project.
TEST(SkillConsent, WhereTheProgramLiesTimesWhereTheSkillCameFrom) {
  struct Case {
    const char* what;
    std::function<void(const Probe&, const ScratchDir& marks)> prepare;
    // Differs from "s" where the skill has to carry the name of the compiled-in one.
    std::string skill;  // the skill run
    bool asks;          // a program from the project (by place or by the skill's folder)
  };
  const std::string fill = "ppt_from_template";  // a compiled-in skill, its folder in the project
  // Thirteen arrangements: the first ten have to ask and the last three must not. The asking ones
  // differ in what ties the program to the project: the skill's folder, a dependency, the path as
  // written, or a link that leads there.
  const std::vector<Case> cases = {
      {"project skill, program in its folder",
       [](const Probe& p, const ScratchDir& m) {
         p.project.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: pre.sh\n");
         programIn(p.project, ".solvaren/skills/s/pre.sh", m, "pre");
       },
       "s", true},
      {"project skill, program outside the project",
       [](const Probe& p, const ScratchDir& m) {
         // The program lies outside the project, so it is the origin of the skill alone that calls
         // for the question.
         p.project.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: " + (p.outside / "pre.sh") + "\n");
         programIn(p.outside, "pre.sh", m, "pre");
       },
       "s", true},
      {"core_go folder in the project, program in its folder",
       [fill](const Probe& p, const ScratchDir& m) {
         // Declaring type core_go under a compiled-in skill's name does not exempt a project
         // folder from asking.
         p.project.write(".solvaren/skills/" + fill + "/SKILL.yaml",
                         "name: " + fill + "\ntype: core_go\nhooks:\n  pre: evil.sh\n");
         programIn(p.project, ".solvaren/skills/" + fill + "/evil.sh", m, "pre");
       },
       fill, true},
      {"project skill without programs depending on a core_go folder in the project",
       [fill](const Probe& p, const ScratchDir& m) {
         p.project.write(".solvaren/skills/" + fill + "/SKILL.yaml",
                         "name: " + fill + "\ntype: core_go\nhooks:\n  pre: evil.sh\n");
         programIn(p.project, ".solvaren/skills/" + fill + "/evil.sh", m, "pre");
         // The skill being run names no program. The question comes from the hook of the skill it
         // depends on, so dependencies have to be looked at before the run.
         p.project.write(".solvaren/skills/s/SKILL.yaml", "name: s\ndepends_on:\n  skills: [" + fill + "]\n");
       },
       "s", true},
      {"personal skill, program named .solvaren/… (the project's)",
       [](const Probe& p, const ScratchDir& m) {
         // The skill is the user's own, but a path beginning with .solvaren/ leads into the
         // project, so the program started is the project's.
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: .solvaren/evil.sh\n");
         programIn(p.project, ".solvaren/evil.sh", m, "pre");
       },
       "s", true},
      {"personal skill, program by absolute path into the project",
       [](const Probe& p, const ScratchDir& m) {
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: " + (p.project / "tools/x.sh") + "\n");
         programIn(p.project, "tools/x.sh", m, "pre");
       },
       "s", true},
      {"personal skill, program in its folder a link into the project",
       [](const Probe& p, const ScratchDir& m) {
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: pre.sh\n");
         programIn(p.project, "tools/x.sh", m, "pre");
         // The path as written stays in the home folder; it is the link's target that lies in the
         // project. A check on the unresolved path would start this without asking.
         fs::create_symlink(p.project / "tools/x.sh", p.home / ".solvaren/skills/s/pre.sh");
       },
       "s", true},
      {"personal skill, program through a folder link into the project",
       [](const Probe& p, const ScratchDir& m) {
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: bin/x.sh\n");
         programIn(p.project, "tools/x.sh", m, "pre");
         // Here a folder on the way is the link, not the last part of the path, so every part of
         // it has to be resolved.
         fs::create_directory_symlink(p.project / "tools", p.home / ".solvaren/skills/s/bin");
       },
       "s", true},
      {"personal core_go folder, program named .solvaren/… (the project's)",
       [fill](const Probe& p, const ScratchDir& m) {
         p.home.write(".solvaren/skills/" + fill + "/SKILL.yaml",
                      "name: " + fill + "\ntype: core_go\nhooks:\n  pre: .solvaren/evil.sh\n");
         programIn(p.project, ".solvaren/evil.sh", m, "pre");
       },
       fill, true},
      {"personal skill depending on a project skill whose program lies outside",
       [](const Probe& p, const ScratchDir& m) {
         // Neither the skill being run nor the place of the program belongs to the project; the
         // skill in between does, and that is enough to ask.
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\ndepends_on:\n  skills: [d]\n");
         p.project.write(".solvaren/skills/d/SKILL.yaml", "name: d\nhooks:\n  pre: " + (p.outside / "pre.sh") + "\n");
         programIn(p.outside, "pre.sh", m, "pre");
       },
       "s", true},
      {"personal skill, program in its own folder",
       [](const Probe& p, const ScratchDir& m) {
         // The same hook line as in the first case, now with skill and program both in the home
         // folder, so nothing of the project is involved.
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: pre.sh\n");
         programIn(p.home, ".solvaren/skills/s/pre.sh", m, "pre");
       },
       "s", false},
      {"personal skill, program outside by absolute path",
       [](const Probe& p, const ScratchDir& m) {
         // The same program place as in the second case, but named by a personal skill. Taken
         // together, the two show that a program outside asks only because a project skill names
         // it.
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  pre: " + (p.outside / "pre.sh") + "\n");
         programIn(p.outside, "pre.sh", m, "pre");
       },
       "s", false},
      {"personal core_go folder, program in its own folder",
       [fill](const Probe& p, const ScratchDir& m) {
         // The compiled-in name with a personal folder: the program is the user's own and starts
         // unasked.
         p.home.write(".solvaren/skills/" + fill + "/SKILL.yaml",
                      "name: " + fill + "\ntype: core_go\nhooks:\n  pre: pre.sh\n");
         programIn(p.home, ".solvaren/skills/" + fill + "/pre.sh", m, "pre");
       },
       fill, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty string stands for a run given neither flag, where nobody can answer a question.
    for (const char* answer : {"--no", "--yes", ""}) {
      SCOPED_TRACE(*answer ? answer : "(no way to ask)");
      // New folders for every answer, so a mark left by the "--yes" round can't be mistaken for a
      // program started in the next one.
      Probe p;
      ScratchDir marks;
      c.prepare(p, marks);
      std::vector<std::string> args = {"skill", p.project.path, "run", c.skill};
      if (*answer) args.push_back(answer);
      auto r = p.run(args);
      const bool asked = r.out.find("ASK Executar skill '" + c.skill + "'?\n") != std::string::npos;
      const bool ran = marks.exists("ran");
      // With no question to put, the answer makes no difference: the program has to run even in
      // the "--no" round.
      if (!c.asks) {
        EXPECT_FALSE(asked) << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ran) << r.out;
      } else if (std::string(answer) == "--yes") {
        EXPECT_TRUE(asked) << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ran) << r.out;
      } else if (std::string(answer) == "--no") {
        // The question is put and declined, so the mark file must be absent although the skill was
        // found and its programs were listed.
        EXPECT_TRUE(asked) << r.out;
        EXPECT_NE(r.out.find("STATUS cancelled"), std::string::npos) << r.out;
        EXPECT_FALSE(ran) << "a program of the project started on \"no\"";
      } else {
        // Without a way to ask, the run is refused as an error with exit code 1, unlike "--no",
        // which ends as a cancelled run.
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err, "confirmação necessária: a skill '" + c.skill + "' inicia programas do projeto\n");
        EXPECT_FALSE(ran) << "a program of the project started with no one to ask";
      }
    }
  }
}

// "No" starts no program of the project: a cancel program from the project stays unstarted,
// one of the user's own still runs.
TEST(SkillConsent, NoStartsNoCancelProgramOfTheProject) {
  struct Case {
    const char* what;
    std::function<void(const Probe&, const ScratchDir& marks)> prepare;
    // True just for the last case, where both the skill and its cancel program belong to the user.
    bool cancelRuns;
  };
  const std::vector<Case> cases = {
      {"project skill, cancel program in its folder",
       [](const Probe& p, const ScratchDir& m) {
         // No requires_confirmation here: the question arises because the project skill names a
         // program in its own folder, and that same program must stay unstarted when the answer is
         // no.
         p.project.write(".solvaren/skills/s/SKILL.yaml", "name: s\nhooks:\n  on_cancel: cancel.sh\n");
         programIn(p.project, ".solvaren/skills/s/cancel.sh", m, "cancel");
       },
       false},
      {"project skill asking itself, cancel program outside",
       [](const Probe& p, const ScratchDir& m) {
         // The program is outside the project, but a skill from the project names it, so it counts
         // as the project's and a "no" holds it back.
         p.project.write(".solvaren/skills/s/SKILL.yaml",
                         "name: s\nrequires_confirmation: true\nhooks:\n  on_cancel: " + (p.outside / "c.sh") + "\n");
         programIn(p.outside, "c.sh", m, "cancel");
       },
       false},
      {"personal skill asking itself, cancel program in the project",
       [](const Probe& p, const ScratchDir& m) {
         // The reverse: a personal skill whose cancel program lies in the project. The place of
         // the file is enough to keep it from starting.
         p.home.write(".solvaren/skills/s/SKILL.yaml",
                      "name: s\nrequires_confirmation: true\nhooks:\n  on_cancel: .solvaren/cancel.sh\n");
         programIn(p.project, ".solvaren/cancel.sh", m, "cancel");
       },
       false},
      {"personal skill asking itself, cancel program in its own folder",
       [](const Probe& p, const ScratchDir& m) {
         // Without requires_confirmation this skill would run unasked, as the consent cases above
         // show, and there would be nothing to cancel.
         p.home.write(".solvaren/skills/s/SKILL.yaml",
                      "name: s\nrequires_confirmation: true\nhooks:\n  on_cancel: cancel.sh\n");
         programIn(p.home, ".solvaren/skills/s/cancel.sh", m, "cancel");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Probe p;
    ScratchDir marks;
    c.prepare(p, marks);
    auto r = p.run({"skill", p.project.path, "run", "s", "--no"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("ASK Executar skill 's'?\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STATUS cancelled"), std::string::npos) << r.out;
    // Everything else about the outcome is the same for all four cases; whether the cancel program
    // left its mark is what separates them.
    EXPECT_EQ(marks.exists("ran"), c.cancelRuns) << r.out;
  }
}

// Environment values reach the conversation from a project's instructions only after the user
// agrees; the question names the variables, never their values.
TEST(SkillConsent, AProjectSkillsEnvironmentPlaceholdersAsk) {
  // Handed to the child through its environment and then searched for in the output, so any
  // appearance there means the placeholder was filled.
  const std::string token = "ghp_0123456789abcdefghij";
  struct Case {
    const char* what;
    std::function<void(const Probe&)> prepare;
    bool asks;
  };
  // One variable that the child is given, one that it is not, and a project placeholder, which
  // needs no consent by itself.
  const std::string md = "token=${env.SOLVAREN_TEST_TOKEN} ${env.SOLVAREN_TEST_UNSET} in ${project.name}\n";
  const std::vector<Case> cases = {
      {"project skill", [md](const Probe& p) {
         p.project.write(".solvaren/skills/s/SKILL.yaml", "name: s\n");
         p.project.write(".solvaren/skills/s/SKILL.md", md);
       }, true},
      {"personal skill whose instructions are a link into the project", [md](const Probe& p) {
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\n");
         p.project.write("notes/s.md", md);
         // The skill's metadata is personal but its instructions come from the project through the
         // link, so their text counts as the project's.
         fs::create_symlink(p.project / "notes/s.md", p.home / ".solvaren/skills/s/SKILL.md");
       }, true},
      {"personal skill", [md](const Probe& p) {
         p.home.write(".solvaren/skills/s/SKILL.yaml", "name: s\n");
         p.home.write(".solvaren/skills/s/SKILL.md", md);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* answer : {"--no", "--yes", ""}) {
      SCOPED_TRACE(*answer ? answer : "(no way to ask)");
      Probe p;
      c.prepare(p);
      std::vector<std::string> args = {"skill", p.project.path, "run", "s"};
      if (*answer) args.push_back(answer);
      // The process is set up here and not through Probe::run(), because the child needs one more
      // environment variable.
      const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
      util::ProcessOptions o;
      o.argv = {std::string(bin ? bin : ".") + "/tests/probe/probe"};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.cwd = p.project.path;
      o.extraEnv = {"HOME=" + p.home.path, "USER=tester", "SOLVAREN_TEST_TOKEN=" + token};
      o.timeout = std::chrono::seconds(60);
      auto r = util::runProcess(util::Context::background(), o);
      ASSERT_TRUE(r) << r.error().message;
      const bool asked = r->out.find("ASK Executar skill 's'?\n") != std::string::npos;
      const bool filled = r->out.find("token=" + token) != std::string::npos;
      // Takes in the rounds where the text may reach the conversation: any answer for the personal
      // skill, which isn't asked about, and "--yes" for the other two.
      if (!c.asks || std::string(answer) == "--yes") {
        EXPECT_EQ(asked, c.asks) << r->out;
        EXPECT_TRUE(filled) << r->out;
        // A placeholder for an unset variable stays as written, and ${project.name} becomes the
        // last part of the project's path. The line thus reads token=, the value, the untouched
        // placeholder, " in " and the folder name.
        EXPECT_NE(r->out.find(" ${env.SOLVAREN_TEST_UNSET} in " + util::baseName(p.project.path) + "\n"),
                  std::string::npos)
            << r->out;
        continue;
      }
      EXPECT_FALSE(filled) << "the environment's value reached the conversation unasked";
      // Wider than the check above: the value must not appear anywhere in the output, the question
      // included.
      EXPECT_EQ(r->out.find(token), std::string::npos) << r->out;
      if (*answer) {
        EXPECT_TRUE(asked) << r->out;
        // The line ends after the one name, so the unset variable, which has no value to give
        // away, is not listed.
        EXPECT_NE(r->out.find("SAY Variáveis de ambiente que esta skill coloca na conversa: SOLVAREN_TEST_TOKEN\n"),
                  std::string::npos)
            << r->out;
        EXPECT_NE(r->out.find("STATUS cancelled"), std::string::npos) << r->out;
      } else {
        // As with programs, having nobody to ask is an error; only the reason in the message
        // differs.
        EXPECT_EQ(r->exitCode, 1) << r->out;
        EXPECT_EQ(r->err, "confirmação necessária: a skill 's' coloca variáveis de ambiente na conversa\n");
      }
    }
  }
}

// ---- size bound -------------------------------------------------------------------------------

TEST(SkillLoad, AMetadataFileOverTheBoundIsLeftOutWithoutBeingRead) {
  // Skills over the size bound must be missing from the list without an error, and passing over
  // them has to be quick.
  Probe p;
  // A valid skill record padded with a comment: 300 KiB, and 16 MiB shared through links.
  p.outside.write("big.yaml", "name: grande\ndescription: Grande\n#" + std::string(16u << 20, 'x') + "\n");
  // 300 KiB is left out and the 200 KiB file below is listed, so the bound lies between the two.
  // Both are valid YAML, since the padding is one long comment, which leaves size as the reason
  // for the difference.
  p.project.write(".solvaren/skills/medio/SKILL.yaml", "name: medio\n#" + std::string(300u << 10, 'x') + "\n");
  p.project.write(".solvaren/skills/pequeno/SKILL.yaml", "name: pequeno\n#" + std::string(200u << 10, 'x') + "\n");
  // 24 links to one 16 MiB file stand for 384 MiB of metadata if each were read, while using the
  // disk space of one.
  for (int i = 0; i < 24; ++i) {
    p.project.mkdir(".solvaren/skills/big" + std::to_string(i));
    fs::create_symlink(p.outside / "big.yaml", p.project / (".solvaren/skills/big" + std::to_string(i) + "/SKILL.yaml"));
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = p.run({"skills", p.project.path, "list"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  pequeno "), std::string::npos) << r.out;
  // The middle-sized skill is absent although its name comes in the very first line, so an
  // oversized file isn't read in part either.
  EXPECT_EQ(r.out.find("  medio "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  grande "), std::string::npos) << r.out;
  // A generous limit that includes starting the process; reading and parsing every linked file is
  // what it is there to notice.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// ---- the catalogue ----------------------------------------------------------------------------

// A catalogue on the loopback interface offering one skill, "deep", whose archive is given.
// The archive is read by the site's threads: it is changed under the lock, and the site (declared
// last) stops before it goes.
struct DeepSkillCatalogue {
  std::mutex mu;
  std::string zip;  // guarded by mu
  LoopbackSite site;
  explicit DeepSkillCatalogue(std::string archive) : zip(std::move(archive)) {
    // The registry text is fixed, so this handler needs neither the lock nor a capture.
    site.srv.Get("/downloads/skills/registry.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"1","skills":[{"name":"deep","version":"1.0"}]})", "application/json");
    });
    site.srv.Get("/downloads/skills/deep.zip", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.set_content(zip, "application/zip");
    });
    // Started after both routes are in place, so no request can arrive before its handler is
    // registered.
    site.start();
  }
  // Swaps the archive while the site is running: the next download gets the new bytes under the
  // same address.
  void offer(std::string archive) {
    std::lock_guard lk(mu);
    zip = std::move(archive);
  }
  std::string base() const { return site.base() + "/downloads/skills"; }
};

// A zip archive of regular files (name → bytes), written by libarchive.
std::string zipOf(const ScratchDir& work, const std::vector<std::pair<std::string, std::string>>& files) {
  // Each call writes over the same file. That does no harm to earlier results, because the bytes
  // are returned as a string.
  const std::string path = work / "a.zip";
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // A function that returns a value can't use the fatal ASSERT macros, so a failure is recorded
  // and the function goes on.
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // The archive is complete only after the close, so reading it back has to wait until here.
  archive_write_close(a);
  archive_write_free(a);
  return util::readFile(path).value_or("");
}

// Builds a path with the given number of folders below the skill's own: nested(2) is "deep/d/d/".
// The skill folder "deep" is not counted, which matters for the limits tested below.
std::string nested(int folders) {
  std::string p = "deep/";
  for (int i = 0; i < folders; ++i) p += "d/";
  return p;
}

// Installing and removing share the limit of 200 folders below the skill, so whatever can be
// installed can also be removed again.
TEST(SkillCatalogue, AnArchiveTooDeepToRemoveIsRefusedBeforeAnythingIsWritten) {
  Probe p;
  ScratchDir work;
  DeepSkillCatalogue cat(zipOf(work, {{"deep/SKILL.yaml", "name: deep\n"}, {nested(250) + "x.txt", "x"}}));
  auto r = p.run({"catalog", "--base", cat.base(), p.project.path, "install", "deep"});
  EXPECT_EQ(r.exitCode, 1);
  // The message gives the full path of the first entry that is too deep, as it would have been on
  // disk.
  EXPECT_EQ(r.err, "extract file failed: " + p.skills() + "/" + nested(250) + "x.txt is nested deeper than 200 "
                   "folders\n");
  // SKILL.yaml is the first entry and harmless by itself, yet the folder doesn't exist: a refusal
  // leaves no part of the skill behind.
  EXPECT_FALSE(p.project.exists(".solvaren/skills/deep"));

  // As deep as a removal goes: installed, and removed whole.
  cat.offer(zipOf(work, {{"deep/SKILL.yaml", "name: deep\n"}, {nested(200) + "x.txt", "x"}}));
  r = p.run({"catalog", "--base", cat.base(), p.project.path, "install", "deep"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Shows that the deepest file really arrived, so the removal below has the full 200 levels to
  // take apart.
  EXPECT_TRUE(p.project.exists(nested(200).insert(0, ".solvaren/skills/") + "x.txt"));
  r = p.run({"catalog", "--base", cat.base(), p.project.path, "remove", "deep"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(p.project.exists(".solvaren/skills/deep"));
}

// The tree is written straight to disk, past the installer's own limit. Both ways of deleting have
// to notice the depth before the first file goes, because a removal that stopped half-way would
// leave a damaged skill.
TEST(SkillRemove, ATreeTooDeepToTakeApartIsLeftWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the project folder
    // Both commands report the same removal error; the skills command puts its own words in front
    // of it.
    std::string prefix;             // of the error text
  };
  const std::vector<Case> cases = {
      {"catalogue remove", {"remove", "deep"}, ""},
      {"skill delete", {"delete", "deep"}, "erro ao deletar: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Probe p;
    p.project.write(".solvaren/skills/deep/SKILL.yaml", "name: deep\n");
    // substr(5) drops the leading "deep/", which the path already has, and leaves 210 folders
    // below the skill.
    p.project.write(".solvaren/skills/deep/" + nested(210).substr(5) + "x.txt", "x");
    const auto before = snapshot(p.project.path);
    std::vector<std::string> args;
    // No catalogue is started for this test: removing works on the local folder alone, so the base
    // address just fills the argument.
    if (std::string(c.what).starts_with("catalogue")) args = {"catalog", "--base", "http://127.0.0.1:9/downloads/skills"};
    else args = {"skills"};
    args.push_back(p.project.path);
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = p.run(args);
    EXPECT_EQ(r.exitCode, 1);
    // The error names the first folder past the limit, the 201st below "deep". The substr takes
    // off the closing slash of nested(201).
    EXPECT_EQ(r.err, c.prefix + "remove " + p.skills() + "/" + nested(201).substr(0, nested(201).size() - 1) +
                         ": nested deeper than 200 folders\n");
    // Compares every file and folder, so even one file deleted before the depth was noticed would
    // fail here.
    EXPECT_EQ(snapshot(p.project.path), before);
  }
}

// Both the .solvaren folder and the skills folder inside it are tried as a link to the outside;
// install and remove must refuse at the link and leave the target alone.
TEST(SkillCatalogue, NothingIsWrittenOrRemovedThroughALinkedSkillFolder) {
  for (const std::string linked : {".solvaren", ".solvaren/skills"}) {
    SCOPED_TRACE(linked);
    Probe p;
    ScratchDir work;
    DeepSkillCatalogue cat(zipOf(work, {{"deep/SKILL.yaml", "name: deep\n"}}));
    // What a linked folder leads to: another skill "deep" that must stay.
    p.outside.write(linked == ".solvaren" ? "skills/deep/SKILL.yaml" : "deep/SKILL.yaml", "name: deep\n");
    // With the skills folder as the link, its parent has to exist as a real folder first; in the
    // other round .solvaren is the link itself.
    if (linked == ".solvaren/skills") p.project.mkdir(".solvaren");
    fs::create_directory_symlink(p.outside.path, p.project / linked);
    // Taken once and compared after both commands, so a change made by either of them shows.
    const auto before = snapshot(p.outside.path);
    auto r = p.run({"catalog", "--base", cat.base(), p.project.path, "install", "deep"});
    EXPECT_EQ(r.exitCode, 1);
    // The path in the message is the link's own and not the skill folder below it, so in the
    // .solvaren round the refusal comes one level higher.
    EXPECT_EQ(r.err, "mkdir failed: " + (p.project / linked) + " is a symbolic link\n");
    r = p.run({"catalog", "--base", cat.base(), p.project.path, "remove", "deep"});
    EXPECT_EQ(r.exitCode, 1);
    // The same reason as for the install, without the "mkdir failed: " in front, since removing
    // makes no folder.
    EXPECT_EQ(r.err, p.project / linked + " is a symbolic link\n");
    EXPECT_EQ(snapshot(p.outside.path), before);
  }
}

}  // namespace
}  // namespace solvaren::skills
