// A project that arrives as a partial clone with one object missing: git fetches that object from
// the promisor remote the clone's own configuration names the first time a command needs it, and
// the fetch starts whatever program that configuration names for it (the remote's upload-pack
// command, an ssh command, a remote helper).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/process.h"

namespace solvaren::testing {

// git in dir, as the fixture's author; its combined output.
inline std::string fixtureGit(const std::string& dir, std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.mergeStderr = true;
  auto r = util::runProcess(util::Context::background(), o);
  EXPECT_TRUE(r && r->exitCode == 0) << dir << ": git " << args.front() << ": " << (r ? r->out : r.error().message);
  return r ? r->out : "";
}

// In parent: origin/, a repository with a.txt and b.txt committed, and project/, its copy without
// b.txt's object, its configuration naming origin as its promisor remote (extensions.partialclone,
// remote.origin.promisor) and then `settings` (the remote's address and what a fetch would start:
// "\tuploadpack = ..." in the remote's section, or whole sections of their own). The path of
// project/.
inline std::string partialClone(const std::string& parent, const std::string& settings) {
  namespace fs = std::filesystem;
  const std::string origin = parent + "/origin", project = parent + "/project";
  fs::create_directories(origin);
  fixtureGit(origin, {"init", "-q", "-b", "main"});
  std::ofstream(origin + "/a.txt") << "a\n";
  std::ofstream(origin + "/b.txt") << "the object the clone lacks\n";
  fixtureGit(origin, {"add", "a.txt", "b.txt"});
  fixtureGit(origin, {"commit", "-qm", "first"});
  fs::copy(origin, project, fs::copy_options::recursive);
  std::string blob = fixtureGit(project, {"rev-parse", "HEAD:b.txt"});
  blob.resize(40);
  fs::remove(project + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
  std::ofstream(project + "/.git/config", std::ios::app)
      << "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tpartialclone = origin\n[remote \"origin\"]\n"
         "\tpromisor = true\n"
      << settings;
  return project;
}

}  // namespace solvaren::testing
