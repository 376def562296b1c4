// Files of the window that a user, a synced folder or a cloned project can fill with anything:
// JSON nested 100,000 deep and numbers no integer holds are refused with an error, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "desktop/canvases.h"
#include "desktop/store.h"
#include "desktop/transcripts.h"
#include "support/scratch.h"
#include "util/log.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ScratchDir;

std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(static_cast<size_t>(depth), '}');
  return s;
}

const std::string kDeep = nestedObjects(100'000);

TEST(HostileFiles, ADeeplyNestedCanvasFileIsAnErrorAndTheListSkipsIt) {
  ScratchDir d;
  d.write("deep.json", kDeep);
  d.write("styled.json", R"({"id":"styled","title":"t","elements":[{"id":"e","type":"box","style":)" + kDeep + "}]}");
  d.write("ok.json", R"({"id":"ok","title":"fine","created_at":1,"updated_at":2,"elements":[]})");
  for (const char* id : {"deep", "styled"}) {
    SCOPED_TRACE(id);
    auto c = loadCanvas(d.path, id);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("nesting deeper than 256 levels"), std::string::npos) << c.error().message;
  }
  auto list = listCanvases(d.path);
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].ID, "ok");
}

// 1e300 where an integer is expected is refused, never converted: the page's argument fails, and
// a stored file keeps its other members with the time stamp left out (and a log line).
TEST(HostileFiles, ATimeStampNoIntegerHoldsIsRefused) {
  ScratchDir d;
  for (const char* n : {"1e300", "-1e300", "9.3e18", "18446744073709551615"}) {
    SCOPED_TRACE(n);
    const std::string text = std::string(R"({"id":"big","title":"t","created_at":)") + n + R"(,"updated_at":2,"elements":[]})";
    Canvas fromPage;
    auto arg = decodeArg(util::parseJson(text).value(), fromPage);
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error().message, "cannot decode created_at: want integer, got number");

    d.write("big.json", text);
    util::LogCapture logs;
    auto c = loadCanvas(d.path, "big");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->CreatedAt, 0);
    EXPECT_EQ(c->UpdatedAt, 2);
    EXPECT_TRUE(logs.contains("cannot decode created_at: want integer, got number")) << logs.text();
  }
  d.write("big.json", R"({"id":"big","title":"t","created_at":1.7e9,"updated_at":2,"elements":[]})");
  auto whole = loadCanvas(d.path, "big");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->CreatedAt, 1700000000);
}

TEST(HostileFiles, DeeplyNestedStoreAndTranscriptFilesAreErrors) {
  ScratchDir d;
  d.write(kProjectsFile, "[" + kDeep + "]");
  Store store(d.path);
  auto projects = store.Load();
  ASSERT_FALSE(projects);
  EXPECT_NE(projects.error().message.find("nesting deeper than 256 levels"), std::string::npos);
  d.write(kUIStateFile, kDeep);
  EXPECT_TRUE(store.LoadUIState().has_value());  // an unreadable state reads as the empty one

  d.write(".solvaren/sessions/desktop-transcript.json", "[" + kDeep + "]");
  auto t = LoadTranscript(d.path);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("nesting deeper than 256 levels"), std::string::npos);
}

}  // namespace
}  // namespace solvaren::desktop
