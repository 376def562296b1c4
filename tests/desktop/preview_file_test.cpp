// PreviewFile through the preview chain: office files go to the runtime's converter while the
// plug-in "advanced-preview" is on, to the Word handler once the user switches it off.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/minimal_office.h"
#include "files_rig.h"
#include "preview/preview.h"
#include "util/crypto.h"

namespace solvaren::desktop {
namespace {

namespace fs = std::filesystem;
using solvaren::testing::FilesRig;

TEST(PreviewFile, FollowsTheAdvancedPreviewSwitchOnEveryCall) {
  FilesRig rig;
  // An installed runtime whose converter writes a stand-in PDF.
  std::string B = rig.outside + "/B";
  fs::create_directories(B + "/program");
  {
    // The converter's first argument is its private profile, then the arguments it converts by.
    std::ofstream(B + "/program/soffice") << "#!/bin/sh\nshift\nname=$(basename \"$7\"); printf 'converted' > \"$6/${name%.*}.pdf\"\n";
  }
  fs::permissions(B + "/program/soffice", fs::perms(0755));
  std::ofstream(B + "/runtime.json") << util::dumpJson(
      util::Json{{"runtime", "advanced-preview"}, {"version", "1"}, {"soffice_path", B + "/program/soffice"}});
  runtime::RuntimeOptions ro;
  ro.baseDir = B;
  auto rm = std::make_shared<runtime::RuntimeManager>(ro);
  auto store = rig.store;
  preview::AdvancedOptions po;
  po.cacheDir = rig.outside + "/cache";
  rig.previewM = std::make_shared<preview::PreviewManager>(
      rm, nullptr, [store] { return store->IsPluginEnabled("advanced-preview"); }, po);
  rig.makeApp();
  rig.start();
  ASSERT_TRUE(createMinimalDocx(rig.in("letter.docx")));

  auto on = rig.viewer().PreviewFile("letter.docx");
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->Format, "pdf");
  EXPECT_EQ(util::base64Decode(on->Content).value_or(""), "converted");

  ASSERT_TRUE(rig.store->SaveDisabledPlugins({"advanced-preview"}));
  auto off = rig.viewer().PreviewFile("letter.docx");
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->Format, "text");

  auto outside = rig.viewer().PreviewFile("../outside/B/runtime.json");
  EXPECT_FALSE(outside);
}

}  // namespace
}  // namespace solvaren::desktop
