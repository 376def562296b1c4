// The window's records are stamped by the clock the App and the store are given, never by the
// wall clock read by hand.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat_fixture.h"
#include "desktop/transcripts.h"
#include "util/files.h"
#include "util/gofmt.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using util::Json;

// 2031-05-06 07:08:09.250 UTC: far from any real now, so a record stamped by hand shows.
const util::WallTime kStart = util::WallTime(std::chrono::milliseconds(1935990489250));
// kStart in whole seconds, with its 250 ms dropped. Records that keep seconds are compared with
// this, while the canvas ID further down keeps the milliseconds.
constexpr int64_t kStartSeconds = 1935990489;

TEST(WindowClock, ProjectsTranscriptsAndCanvasesAreStampedByTheGivenClock) {
  auto clock = std::make_shared<util::FakeClock>(kStart);
  // The rig holds the same clock object as this test, so a later advance moves the time its
  // records are stamped with.
  ChatRig rig(Json{{"default", {{"steps", Json::array({{{"token", "ok"}}})}}}}, true, clock);
  rig.start();

  auto p = rig.projects().CreateProject("Timed").value();
  EXPECT_EQ(p.CreatedAt, kStartSeconds);
  EXPECT_EQ(rig.projects().ListProjects().at(0).LastOpenedAt, kStartSeconds);

  // Moving on ten seconds tells a record stamped now from one that reuses the project's creation
  // time.
  clock->advance(std::chrono::seconds(10));
  rig.transcript().AppendTranscript("user", "noted");
  ASSERT_TRUE(rig.chat().SendMessage("hi"));
  ASSERT_TRUE(rig.log->waitFor("stream_end"));
  ASSERT_TRUE(rig.waitIdle());
  // Waiting for idle comes first, so the loop sees the noted line and whatever the chat turn
  // added, all at the same second.
  for (const auto& e : rig.transcript().GetTranscript()) EXPECT_EQ(e.Timestamp, kStartSeconds + 10) << e.Content;

  Canvas c;
  c.Title = "Roadmap Q3";
  ASSERT_TRUE(rig.canvases().SaveCanvas(c));
  auto list = rig.canvases().ListCanvases().value().value();
  ASSERT_EQ(list.size(), 1u);
  // The ID is the title in lower case with a dash for the space, then the clock in milliseconds:
  // 1935990489250 + 10000 = 1935990499250.
  EXPECT_EQ(list[0].ID, "roadmap-q3_1935990499250");
  auto saved = rig.canvases().LoadCanvas(list[0].ID).value();
  EXPECT_EQ(saved.CreatedAt, kStartSeconds + 10);
  clock->advance(std::chrono::seconds(5));
  // The loaded canvas carries its ID and CreatedAt into the second save, so creation stays at +10
  // while the update moves to +15.
  ASSERT_TRUE(rig.canvases().SaveCanvas(saved));
  auto again = rig.canvases().LoadCanvas(saved.ID).value();
  EXPECT_EQ(again.CreatedAt, kStartSeconds + 10);
  EXPECT_EQ(again.UpdatedAt, kStartSeconds + 15);
}

TEST(WindowClock, AFileKeptAsideIsNamedByTheClocksTime) {
  auto clock = std::make_shared<util::FakeClock>(kStart);
  ChatRig rig(Json::object(), true, clock);
  ASSERT_TRUE(util::mkdirAll(rig.store->Dir()));
  ASSERT_TRUE(util::atomicWrite(rig.store->Dir() + "/ui-state.json", "{broken"));
  ASSERT_TRUE(rig.store->SaveUIState(UIState{"", "kordexis", false, ""}));
  // The expected name is formatted in local time, as the kept file's is, so the test holds in
  // whatever time zone it runs.
  const std::string kept = rig.store->Dir() + "/ui-state.json.unreadable-" + util::formatLocal(kStart, "%Y%m%d-%H%M%S");
  EXPECT_EQ(util::readFile(kept).value(), "{broken");
}

}  // namespace
}  // namespace solvaren::desktop
