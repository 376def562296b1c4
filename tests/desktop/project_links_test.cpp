// The window's services reach a cloned project's files beneath the project: a link that stays
// inside is followed, one that leads out is refused with a message naming where it leads, and
// the program's secrets are never returned, whatever link or hard link names them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "services_rig.h"
#include "support/scratch.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ImageGateway;
using solvaren::testing::ServicesRig;
using util::Json;
namespace fs = std::filesystem;

const std::string kKey = "api_key: sk-THE-KEY";

// A project cloned with links of every kind; ~/.solvaren holds the key.
struct LinkedProject {
  testing::ScratchHome home;
  ServicesRig rig;
  std::string outside;

  LinkedProject() {
    outside = rig.outer / "outside";
    rig.write(home.dir.path + "/.solvaren/config.yaml", "cloud:\n  " + kKey + "\n");
    rig.write(rig.in("real.txt"), "real text");
    rig.write(rig.in("sub/a.txt"), "in sub");
    rig.write(outside + "/o.txt", "outside text");
    fs::create_symlink("real.txt", rig.in("l.txt"));
    fs::create_directory_symlink("sub", rig.in("lsub"));
    fs::create_directory_symlink(outside, rig.in("out"));
    fs::create_symlink("missing.txt", rig.in("dang"));
    fs::create_symlink(home.dir.path + "/.solvaren/config.yaml", rig.in("settings.txt"));
    fs::create_hard_link(home.dir.path + "/.solvaren/config.yaml", rig.in("hard.txt"));
  }
  std::string config() const { return home.dir.path + "/.solvaren/config.yaml"; }
};

// What a viewer method gives for a path: the file's text, or "error: " and the rejection.
std::string viewed(ServicesRig& rig, const std::string& method, const std::string& path) {
  auto r = rig.call(method, Json::array({path}));
  if (!r) return "error: " + r.error().message;
  if (method == "PreviewFileRaw" || method == "ReadImageBase64") return util::base64Decode(r->get<std::string>()).value();
  if (method == "AddFileToContext") return r->get<std::string>().substr(r->get<std::string>().find('\n') + 1);
  if (method == "ExtractFileText") return (*r)["text"].get<std::string>();
  return (*r)["content"].get<std::string>();
}

TEST(ProjectLinks, ViewersFollowLinksInsideAndRefuseLinksOutNamingWhereTheyLead) {
  LinkedProject p;
  p.rig.start();
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"l.txt", "real text"},
      {"lsub/a.txt", "in sub"},
      {"lsub/../real.txt", "real text"},
      {"out/o.txt", "error: out/o.txt leads outside the project, to " + p.outside + "/o.txt"},
      {"settings.txt", "error: settings.txt leads outside the project, to " + p.config()},
      {"hard.txt", "error: open " + p.rig.in("hard.txt") + ": permission denied"},
      {"dang", "error: open " + p.rig.in("missing.txt") + ": no such file or directory"},
  };
  for (const char* method : {"PreviewFile", "PreviewFileRaw", "ExtractFileText", "AddFileToContext", "ReadImageBase64"}) {
    for (const auto& c : cases) {
      const std::string got = viewed(p.rig, method, c.path);
      EXPECT_EQ(got.find("THE-KEY"), std::string::npos) << method << " " << c.path << ": " << got;
      if (c.want.starts_with("error: ")) {
        EXPECT_TRUE(got.starts_with("error: ")) << method << " " << c.path << ": " << got;
        if (c.path != "hard.txt" && c.path != "dang") {
          EXPECT_EQ(got, c.want) << method;
        }
      } else {
        EXPECT_EQ(got, c.want) << method << " " << c.path;
      }
    }
  }
  EXPECT_EQ(viewed(p.rig, "PreviewFileRaw", "hard.txt"), "error: open " + p.rig.in("hard.txt") + ": permission denied");
}

TEST(ProjectLinks, ImagesAndCanvasesAreWrittenBeneathTheProject) {
  ImageGateway gw;
  LinkedProject p;
  gw.body = util::dumpJson(Json{{"image", util::base64Encode("PNG-BYTES")}});
  gw.install(p.rig);
  p.rig.start();
  const Json canvas = Json{{"id", "c1"}, {"title", "T"}, {"elements", Json::array()}};

  // Both folders lead out: nothing is written there, and the page is told where they lead.
  fs::create_directory_symlink(p.outside, p.rig.in("generated-images"));
  fs::create_directory_symlink(p.outside, p.rig.in("generated-canvas"));
  auto image = p.rig.call("GenerateImage", Json::array({"a cat"}));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "generated-images leads outside the project, to " + p.outside);
  auto saved = p.rig.call("SaveCanvas", Json::array({canvas}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "generated-canvas leads outside the project, to " + p.outside);
  EXPECT_FALSE(p.rig.call("LoadCanvas", Json::array({"c1"})));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(p.outside)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"o.txt"});

  // Leading to a folder inside the project, they are followed.
  fs::remove(p.rig.in("generated-images"));
  fs::remove(p.rig.in("generated-canvas"));
  fs::create_directory_symlink("sub", p.rig.in("generated-images"));
  fs::create_directory_symlink("sub", p.rig.in("generated-canvas"));
  auto made = p.rig.call("GenerateImage", Json::array({"a cat"}));
  ASSERT_TRUE(made) << made.error().message;
  const std::string name = std::to_string(testing::kRigSeconds) + "-a-cat.png";
  EXPECT_EQ(ServicesRig::read(p.rig.in("sub/" + name)), "PNG-BYTES");
  ASSERT_TRUE(p.rig.call("SaveCanvas", Json::array({canvas})));
  EXPECT_TRUE(fs::exists(p.rig.in("sub/c1.json")));
  auto list = p.rig.call("ListCanvases");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace solvaren::desktop
