// An App without an engine whose active project is a scratch folder, for the file tree and
// viewer tests; the folder sits inside another scratch folder, so that what lies "outside" the
// project is a place the test owns.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "chat_fixture.h"
#include "platform/window/call_pool.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::testing {

struct FilesRig : ChatRig {
  explicit FilesRig(bool withProject = true) : ChatRig(util::Json::object(), false) {
    root = outer / "proj";
    outside = outer / "outside";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    if (withProject) {
      project = pm->AddExisting("proj", root).value();
      EXPECT_TRUE(pm->SetActive(project.ID));
    }
    start();
  }
  desktop::FileTreeService& tree() { return app->service<desktop::FileTreeService>(); }
  desktop::ViewerService& viewer() { return app->service<desktop::ViewerService>(); }
  // A bound call as the page makes it: the method's name and its JSON argument array; the
  // answer is the JSON the page receives, or the rejection's text.
  util::Result<util::Json> call(const std::string& method, util::Json args) {
    platform::CallTable table({app->Binding()});
    auto r = table.call(method, args);
    if (!r) return util::fail(r.error());
    return util::parseJson(*r);
  }
  std::string in(const std::string& rel) const { return root + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p(in(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(in(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Whether an entry (a link itself included) is at rel.
  bool has(const std::string& rel) const {
    struct stat st;
    return ::lstat(in(rel).c_str(), &st) == 0;
  }

  ScratchDir outer;
  std::string root, outside;
  desktop::Project project;
};

}  // namespace solvaren::testing
