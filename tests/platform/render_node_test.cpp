// Which GPU render node the window names for WebKit's web process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/window/webkit_host.h"
#include "support/scratch.h"

using solvaren::platform::firstRenderNode;
using solvaren::testing::ScratchDir;

// Fills a scratch folder with empty files, asks firstRenderNode for the node and compares whole
// paths.
TEST(RenderNode, TheLowestRenderNodeOfTheFolderOrTheFirstNodesUsualName) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;  // relative to the folder
  };
  // Numbers are compared as numbers: as text renderD1000 would sort before renderD129. Names
  // without digits, with trailing letters or with too many digits are passed over, which leaves
  // renderD128.
  const std::vector<Case> cases = {
      {{"card0", "renderD129", "renderD130", "card1"}, "renderD129"},
      {{"renderD130", "renderD129", "renderD1000"}, "renderD129"},
      {{"card0", "renderD", "renderDx", "renderD12a", "by-path", "renderD99999999999999999999"}, "renderD128"},
      {{"renderD131"}, "renderD131"},
      {{}, "renderD128"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const auto& e : c.entries) dir.write(e, "");
    SCOPED_TRACE(testing::PrintToString(c.entries));
    EXPECT_EQ(firstRenderNode(dir.path), dir.path + "/" + c.want);
  }
  // A folder that does not exist gives the same fallback name under the path asked for.
  EXPECT_EQ(firstRenderNode("/nonexistent-solvaren-dri"), "/nonexistent-solvaren-dri/renderD128");
}
