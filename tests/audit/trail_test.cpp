/*
 * Checks an audit trail that writes each event as one JSON line to a session file and also keeps
 * events in memory for queries, statistics and export. The fixture opens trails in a scratch
 * folder under a fake clock, so whole lines can be compared as text. Making a trail writes a start
 * event, which is why counts here are one above the events a test logs, and closing it writes an
 * end event with the statistics. The later tests cover places where no trail may be made, writes
 * that fail part-way, concurrent logging and the bounded memory of a long session.
 */
#include "audit/trail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/scratch.h"
#include "util/json.h"
#include "util/strings.h"

namespace solvaren::audit {
namespace {

using namespace std::chrono_literals;
using util::Json;

// 2024-01-02T03:04:05.5Z
const util::WallTime kStart = util::WallClock::from_time_t(1704164645) + 500ms;

// Each test gets its own folder and a clock that stands still until advanced. Trails opened
// through the fixture share both, so a test can open the same session twice.
class TrailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the zone of the process so that expected times do not depend on the machine; tzset
    // makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::vector<std::string> lines(const std::string& session) const {
    return util::lines(dir.read("audit/" + session + ".jsonl"));
  }
  // On failure it records the error and returns null, so a caller should assert on the pointer
  // before using it.
  std::shared_ptr<Trail> open(const std::string& session) {
    auto t = New(TrailConfig{.StoragePath = dir / "audit", .SessionID = session}, clock);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
    return t ? *t : nullptr;
  }
  testing::ScratchDir dir;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(kStart);
};

TEST_F(TrailTest, ANewTrailWritesItsStartPrivately) {
  auto t = open("S");
  ASSERT_TRUE(t);
  const auto ls = lines("S");
  ASSERT_EQ(ls.size(), 1u);
  // The id is the event's time in nanoseconds: 1704164645 seconds and 500 ms give
  // evt-1704164645500000000. The timestamp drops trailing zeros, leaving .5 for the half second.
  EXPECT_EQ(ls[0],
            R"({"id":"evt-1704164645500000000","timestamp":"2024-01-02T03:04:05.5Z","session_id":"S",)"
            R"("type":"session_start","severity":"info","actor":"system","action":"session_started","success":true})");
  EXPECT_EQ(t->Stats(), (Json{{"total_events", 1}, {"session_id", "S"}, {"tool_calls", 0}, {"llm_requests", 0},
                              {"errors", 0}, {"total_duration", 0}}));
  // Only the owner may enter the folder or read the file, since events carry tool input and
  // output.
  EXPECT_EQ(dir.mode("audit"), 0700u);
  EXPECT_EQ(dir.mode("audit/S.jsonl"), 0600u);
}

TEST_F(TrailTest, TypedEventsFillTheirTemplatesWithKeysInOrder) {
  auto t = open("S");
  EXPECT_TRUE(t->LogToolCall("Read", Json{{"path", "<a>&b"}}, Json("out"), 1500us, true, ""));
  // A failed call raises the severity to warning. Its empty output is still written, whereas an
  // empty error, as in the call above, is left out.
  EXPECT_TRUE(t->LogToolCall("Write", Json{{"path", "x"}}, Json(""), 2700us, false, "permission denied"));
  EXPECT_TRUE(t->LogLLMRequest("m1", 0, "medium"));
  // A zero duration is left out of the line, so the expected text has no duration_ns.
  EXPECT_TRUE(t->LogLLMResponse("m1", 10, 20, util::Duration{0}, true, ""));
  EXPECT_TRUE(t->LogModelChange("m1", "m2"));
  EXPECT_TRUE(t->LogLevelChange("low", "high"));
  EXPECT_TRUE(t->LogError("llm", "ChatWithTools turn=3 msgs=7 tokens=120", "boom"));
  EXPECT_TRUE(t->LogKillSwitch("Pausado pelo usuário"));

  // The clock does not move during this test, so all the lines share this beginning, id included.
  const std::string head = R"({"id":"evt-1704164645500000000","timestamp":"2024-01-02T03:04:05.5Z","session_id":"S",)";
  const std::vector<std::string> want = {
      R"("type":"tool_call","severity":"info","actor":"rationalizer","action":"tool_execution","target":"Read",)"
      R"("input":{"path":"\u003ca\u003e\u0026b"},"output":"out","duration_ns":1500000,"success":true})",
      R"("type":"tool_call","severity":"warning","actor":"rationalizer","action":"tool_execution","target":"Write",)"
      R"("input":{"path":"x"},"output":"","duration_ns":2700000,"success":false,"error":"permission denied"})",
      R"("type":"llm_request","severity":"info","actor":"rationalizer","action":"llm_request","target":"m1",)"
      R"("metadata":{"level":"medium","tokens":0},"success":true})",
      R"("type":"llm_response","severity":"info","actor":"m1","action":"llm_response",)"
      R"("metadata":{"tokens_in":10,"tokens_out":20},"success":true})",
      R"("type":"model_change","severity":"info","actor":"user","action":"model_changed","input":"m1","output":"m2","success":true})",
      R"("type":"level_change","severity":"info","actor":"user","action":"level_changed","input":"low","output":"high","success":true})",
      R"("type":"error","severity":"critical","actor":"llm","action":"ChatWithTools turn=3 msgs=7 tokens=120","success":false,"error":"boom"})",
      R"("type":"kill_switch","severity":"critical","actor":"system","action":"kill_switch_activated",)"
      R"("metadata":{"reason":"Pausado pelo usuário"},"success":true})",
  };
  const auto ls = lines("S");
  // The extra line is the session start, which is also why the loop compares line i + 1 with entry
  // i.
  ASSERT_EQ(ls.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ls[i + 1], head + want[i]) << i;
  // Events stamped at the same moment share their id: ids are not keys.
  EXPECT_EQ(t->GetEvents()[1].ID, t->GetEvents()[2].ID);

  // Durations are summed before being cut to whole milliseconds: 4.2 gives 4, whereas cutting each
  // one first would give 1 + 2 = 3.
  EXPECT_EQ(t->Stats()["total_duration"], 4) << "1.5 ms and 2.7 ms are 4 whole ms";
  EXPECT_EQ(t->Stats()["tool_calls"], 2);
  // Only the LogError event counts as an error; the failed Write call does not.
  EXPECT_EQ(t->Stats()["errors"], 1);
  auto tools = t->GetEventsByType("tool_call");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Target, "Read");
  EXPECT_EQ(tools[1].Target, "Write");
}

TEST_F(TrailTest, LogStampsWhatTheCallerLeftOrSet) {
  auto t = open("S");
  clock->advance(1s);
  Event e;
  // The trail replaces an id and session id set by the caller, so an event cannot be filed under
  // another session.
  e.ID = "mine";
  e.SessionID = "other";
  e.Type = "approval";
  e.Severity = "info";
  e.Actor = "user";
  e.Action = "approved";
  // An empty metadata object is treated as absent and does not appear in the line.
  e.Metadata = Json::object();
  e.Success = true;
  EXPECT_TRUE(t->Log(e));
  // Index 0 is the session start. The second added to the clock shows in both the id and the
  // timestamp.
  EXPECT_EQ(lines("S")[1],
            R"({"id":"evt-1704164646500000000","timestamp":"2024-01-02T03:04:06.5Z","session_id":"S","type":"approval",)"
            R"("severity":"info","actor":"user","action":"approved","success":true})");
}

TEST_F(TrailTest, ASecondTrailOfTheSessionAppendsAndCloseWritesTheStatistics) {
  {
    auto first = open("S");
    EXPECT_TRUE(first->LogToolCall("LS", Json(), Json("a"), 1ms, true, ""));
    ASSERT_TRUE(first->Close());
    EXPECT_FALSE(first->LogError("x", "after", "late"));  // kept in memory only
    // Start, tool call, session end and the late error: the event refused by the closed file is
    // still held in memory.
    EXPECT_EQ(first->GetEvents().size(), 4u);
    auto again = first->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "close " + (dir / "audit/S.jsonl") + ": file already closed");
  }
  auto ls = lines("S");
  // Start, tool call and end; the late error is missing. The end's own statistics say total_events
  // 2, because they are taken before the end event is counted.
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_TRUE(ls[2].ends_with(
      R"("type":"session_end","severity":"info","actor":"system","action":"session_ended","metadata":)"
      R"({"errors":0,"llm_requests":0,"session_id":"S","tool_calls":1,"total_duration":1,"total_events":2},"success":true})"))
      << ls[2];

  auto second = open("S");
  ls = lines("S");
  ASSERT_EQ(ls.size(), 4u) << "appended after the first trail's lines";
  EXPECT_NE(ls[3].find("session_start"), std::string::npos);
  // The second trail starts its own memory and does not load the lines already in the file.
  EXPECT_EQ(second->GetEvents().size(), 1u);
}

TEST_F(TrailTest, ExportIsOneIndentedArray) {
  auto t = open("S");
  EXPECT_TRUE(t->LogLevelChange("a<", "b"));
  auto out = t->Export();
  ASSERT_TRUE(out);
  auto parsed = util::parseJson(*out);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  // Parsing gives the original text back, while the exported text itself holds the escaped form
  // checked below.
  EXPECT_EQ((*parsed)[1]["input"], "a<");
  // Two spaces of indentation per level, with id as the first key of each event.
  EXPECT_NE(out->find("\n  {\n    \"id\": "), std::string::npos) << *out;
  EXPECT_NE(out->find("\\u003c"), std::string::npos);
}

TEST_F(TrailTest, TheDefaultFolderIsTheUsersAndUnusablePlacesAreRefused) {
  // Points the home folder at a scratch one, so the default location is tested without touching
  // the real home.
  testing::ScratchHome home;
  auto t = New(TrailConfig{.StoragePath = "", .SessionID = "S"}, clock);
  ASSERT_TRUE(t);
  EXPECT_TRUE(std::filesystem::exists(home.dir / ".solvaren/audit/S.jsonl"));
  EXPECT_EQ((*t)->Path(), home.dir / ".solvaren/audit/S.jsonl");

  dir.write("plain", "x");
  // A plain file stands where the folder should be, so creating the folder fails and New passes
  // that error on.
  auto notFolder = New(TrailConfig{.StoragePath = dir / "plain", .SessionID = "S"}, clock);
  ASSERT_FALSE(notFolder);
  EXPECT_TRUE(notFolder.error().message.starts_with("mkdir " + (dir / "plain"))) << notFolder.error().message;

  // A FIFO or a link where the session file belongs is never opened through.
  dir.mkdir("odd");
  ASSERT_EQ(::mkfifo((dir / "odd/F.jsonl").c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so New must come back with
  // an error here instead of hanging.
  auto fifo = New(TrailConfig{.StoragePath = dir / "odd", .SessionID = "F"}, clock);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().message.starts_with("open " + (dir / "odd/F.jsonl") + ": ")) << fifo.error().message;
  // A FIFO a reader holds open is refused as what it is.
  int reader = ::open((dir / "odd/F.jsonl").c_str(), O_RDONLY | O_NONBLOCK);
  // The reader was opened with O_NONBLOCK, since a plain read-only open of a FIFO would itself
  // wait for a writer. With a reader present, opening for writing can succeed, so the refusal has
  // to come from the file's type.
  ASSERT_GE(reader, 0);
  auto held = New(TrailConfig{.StoragePath = dir / "odd", .SessionID = "F"}, clock);
  ::close(reader);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "open " + (dir / "odd/F.jsonl") + ": not a regular file");
  dir.write("target", "keep");
  // Writing through this link would append the session start to the target, so its unchanged
  // content shows nothing was written.
  std::filesystem::create_symlink(dir / "target", dir / "odd/L.jsonl");
  auto link = New(TrailConfig{.StoragePath = dir / "odd", .SessionID = "L"}, clock);
  ASSERT_FALSE(link);
  EXPECT_EQ(dir.read("target"), "keep");
  // A trail made in a folder that already exists leaves the folder's mode alone.
  dir.mkdir("shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(New(TrailConfig{.StoragePath = dir / "shared", .SessionID = "S"}, clock));
  // The private 0700 applies to a folder the trail creates; in an existing one only the new file
  // is made private.
  EXPECT_EQ(dir.mode("shared"), 0755u);
  EXPECT_EQ(dir.mode("shared/S.jsonl"), 0600u);
  // A session ID holding a slash would name a file outside the folder.
  auto escaping = New(TrailConfig{.StoragePath = dir / "shared", .SessionID = "../escaped"}, clock);
  // Joined to the folder, this id would give shared/../escaped.jsonl, one level up, which is the
  // path checked for absence below.
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().message, "invalid session id: \"../escaped\"");
  EXPECT_FALSE(std::filesystem::exists(dir / "escaped.jsonl"));
}

TEST_F(TrailTest, ConcurrentLoggersWriteWholeLinesInListOrder) {
  auto t = open("S");
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // Every thread writes its own target name, so a line can be matched to the event in memory
        // at the same position.
        for (int k = 0; k < 50; ++k) EXPECT_TRUE(t->LogToolCall("T" + std::to_string(i), Json{{"k", k}}, Json("x"), 1us, true, ""));
      });
  }
  const auto ls = lines("S");
  const auto events = t->GetEvents();
  // 8 threads times 50 calls, plus the session start.
  ASSERT_EQ(ls.size(), 401u);
  ASSERT_EQ(events.size(), 401u);
  for (size_t i = 0; i < ls.size(); ++i) {
    auto parsed = util::parseJson(ls[i]);
    // Two writes mixed into each other would leave a line that does not parse.
    ASSERT_TRUE(parsed) << ls[i];
    // Equal targets at each index mean file and memory took the events in the same order. The
    // start has no target, so the empty default matches it.
    EXPECT_EQ(parsed->value("target", ""), events[i].Target) << i;
  }
}

// A long session: the file keeps every event, memory keeps a bounded window of the newest ones,
// and the statistics (what "/audit" and the session's end show) still count every event.
// A disk that fills during the session: every event is in the file whole or not at all, so the
// file stays lines of JSON; the first failure is told once, the events after space is back are
// written, and Close does not claim a whole trail.
TEST_F(TrailTest, EventsThatCannotBeWrittenLeaveTheFileAtItsLastWholeLine) {
  // Declared before the trail because the callback holds it by reference and must not outlive it.
  std::vector<std::string> told;
  auto made = New(TrailConfig{.StoragePath = dir / "audit",
                              .SessionID = "S",
                              .OnWriteFailure = [&](const util::Error& e) { told.push_back(e.message); }},
                  clock);
  ASSERT_TRUE(made) << made.error().message;
  auto t = *made;
  const util::Json big = std::string(300, 'x');
  {
    // The file may grow by less than one event more.
    testing::FileSizeLimit full(static_cast<rlim_t>(dir.read("audit/S.jsonl").size()) + 100);
    for (int i = 0; i < 12; ++i) {
      // The room left is 100 bytes and the id, time and session fields alone take 86, so even this
      // small event does not fit whole.
      EXPECT_FALSE(t->LogLLMRequest("model-a", i, "simple"));
      EXPECT_FALSE(t->LogToolCall("Read", Json{{"path", "f"}}, big, 1ms, true, ""));
    }
  }
  // The limit ended with the block above, so the same trail writes again without being reopened.
  EXPECT_TRUE(t->LogLLMRequest("model-a", 99, "simple"));
  const auto ls = lines("S");
  // The start and this last event. Had a failed write left part of a line behind, the parse below
  // would fail.
  ASSERT_EQ(ls.size(), 2u);
  for (const auto& l : ls) EXPECT_TRUE(util::parseJson(l)) << l;
  EXPECT_NE(ls[1].find(R"("tokens":99)"), std::string::npos) << ls[1];
  // Statistics count events whether or not they were written: 1 start, 24 failed and 1 written.
  EXPECT_EQ(t->Stats()["total_events"], 26);
  // One message for 24 failures: the callback hears only the first.
  ASSERT_EQ(told, std::vector<std::string>{"write " + (dir / "audit/S.jsonl") + ": File too large"});

  auto closed = t->Close();
  // Close reports failure although its own end line is written, because the file lacks 24 events;
  // the message gives that count and the first cause.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message,
            "audit trail " + (dir / "audit/S.jsonl") + ": 24 events not written (first: write " +
                (dir / "audit/S.jsonl") + ": File too large)");
  EXPECT_EQ(lines("S").size(), 3u);  // the end is written: space is back
  EXPECT_EQ(told.size(), 1u);
}

// A start that cannot be written is New's failure, not a trail that takes nothing.
TEST_F(TrailTest, ATrailWhoseFileTakesNothingIsNotMade) {
  util::WriteFaultScope full(dir / "audit", util::WriteFault::NoSpace);
  // New already returns the error, so calling the callback as well would report the same failure
  // twice.
  auto t = New(TrailConfig{.StoragePath = dir / "audit",
                           .SessionID = "S",
                           .OnWriteFailure = [](const util::Error&) { ADD_FAILURE() << "told twice"; }},
               clock);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "write " + (dir / "audit/S.jsonl") + ": No space left on device");
  // The file has been created by then but stays empty, with no partial start line.
  EXPECT_EQ(dir.read("audit/S.jsonl"), "");
}

TEST_F(TrailTest, ALongSessionKeepsEveryLineOnDiskAndABoundedWindowInMemory) {
  auto t = open("S");
  const std::string output(8 * 1024, 'o');  // a tool's output, as a long session's turns carry
  // Measures the memory window as the encoded size of the events it holds, an approximation that
  // grows with their content.
  auto retainedBytes = [&] {
    size_t n = 0;
    for (const auto& e : t->GetEvents()) n += encodeEvent(e).size();
    return n;
  };
  size_t atHalf = 0;
  const int turns = 2000;
  for (int i = 0; i < turns; ++i) {
    EXPECT_TRUE(t->LogLLMRequest("m", 100, "default"));
    // Every tenth call fails, 200 in all, yet the expected error count below is only the 20
    // LogError events.
    EXPECT_TRUE(t->LogToolCall("Read", Json{{"path", "f" + std::to_string(i)}}, Json(output), 1500us, i % 10 != 0,
                               i % 10 != 0 ? "" : "failed"));
    if (i % 100 == 0) {
      EXPECT_TRUE(t->LogError("llm", "ChatWithTools", "boom"));
    }
    // Taken after turn 1000, when the window should already have reached its bound.
    if (i + 1 == turns / 2) atHalf = retainedBytes();
  }
  const size_t atEnd = retainedBytes();
  const size_t oneEvent = encodeEvent(t->GetEvents().back()).size();
  // The second half may add no more than one event's size, a slack for where the window happens to
  // cut.
  EXPECT_LE(atEnd, atHalf + oneEvent) << "memory grows with the session: " << atHalf << " then " << atEnd;
  // A thousand outputs of 8 KiB are about 8 MB; holding less than a quarter of that shows old
  // events were let go.
  EXPECT_LT(atHalf, static_cast<size_t>(turns / 2) * output.size() / 4) << "the first half is kept whole";

  // 1 start, 4000 requests and calls, and 20 errors make 4021.
  const int64_t total = 1 + 2 * turns + turns / 100;
  // Counts and durations cover the whole session, not just the window: 2000 calls of 1.5 ms are
  // 3000 ms.
  EXPECT_EQ(t->Stats(), (Json{{"total_events", total}, {"session_id", "S"}, {"tool_calls", turns},
                              {"llm_requests", turns}, {"errors", turns / 100},
                              {"total_duration", turns * 3 / 2}}));
  // What is kept is the newest, in logging order.
  const auto kept = t->GetEvents();
  ASSERT_FALSE(kept.empty());
  // The last turn, 1999, is not a multiple of 100, so no error event follows its tool call.
  EXPECT_EQ(kept.back().Target, "Read");
  EXPECT_EQ(kept.back().Input, (Json{{"path", "f" + std::to_string(turns - 1)}}));
  const auto tools = t->GetEventsByType("tool_call");
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.back().Input, (Json{{"path", "f" + std::to_string(turns - 1)}}));
  // With n calls kept, the oldest must be number 2000 - n. Together with the check on the newest,
  // this shows the window is an unbroken run up to the end.
  EXPECT_EQ(tools.front().Input, (Json{{"path", "f" + std::to_string(turns - static_cast<int>(tools.size()))}}));

  ASSERT_TRUE(t->Close());
  const auto ls = lines("S");
  // One more than the total, for the session end; the statistics inside that line still say 4021
  // because they were taken before it.
  ASSERT_EQ(ls.size(), static_cast<size_t>(total + 1)) << "the file keeps every event";
  EXPECT_NE(ls.back().find(R"("metadata":{"errors":20,"llm_requests":2000,"session_id":"S","tool_calls":2000,)"
                           R"("total_duration":3000,"total_events":4021})"),
            std::string::npos)
      << ls.back();
}

}  // namespace
}  // namespace solvaren::audit
