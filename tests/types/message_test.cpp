/*
 * Checks how messages and context entries turn into JSON text and back. The expected output is
 * compared as dumped text, so key order and omitted fields count as much as values. Reading tests
 * feed that text, or hand-written JSON with wrong types, back through the parsers and look at the
 * result or its error message. Where a time stamp's text is compared, a Zone object must be alive
 * before the formatting call, because the offset comes from the process's time zone.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "types/context_entry.h"
#include "types/message.h"

namespace solvaren::types {
namespace {

using namespace std::chrono;

// Time stamps are written in local time; the tests fix the zone.
struct Zone {
  explicit Zone(const char* tz) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv("TZ")) saved = old, had = true;
    setenv("TZ", tz, 1);
    // The C library may keep using the previous zone until tzset rereads TZ.
    tzset();
  }
  // Runs on an early return from a failed ASSERT too, so a later test does not inherit this zone.
  ~Zone() {
    if (had) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved;
  // Tells an unset TZ from one set to an empty string, which saved alone cannot do.
  bool had = false;
};

// 2025-03-04 05:06:07 UTC plus the given nanoseconds.
util::WallTime at(int64_t nanos = 0) {
  return util::WallTime(duration_cast<util::WallTime::duration>(seconds(1741064767) + nanoseconds(nanos)));
}

Message fullMessage() {
  Message m;
  m.Role = "assistant";
  m.Content = "ok";
  m.Timestamp = at(123400000);
  m.Level_ = "routine";
  m.Kind = KindAssistantToolCalls;
  m.TurnID = 3;
  m.ToolName = "Read";
  m.FilePath = "a.go";
  m.Aged = true;
  // The input keys are given as path, limit but expected back as limit, path: the dump sorts them,
  // unlike the record's own keys.
  m.ToolUses = {{"c1", "Read", util::Json{{"path", "a.go"}, {"limit", 10}}}};
  // One failed and one successful result, because is_error is written for true and left out for
  // false.
  m.ToolResults = {{"c1", "x", true}, {"c2", "y", false}};
  m.Reasoning = "r";
  return m;
}

TEST(MessageJson, EveryFieldUnderItsSnakeCaseKeyInOrder) {
  Zone utc("UTC");
  EXPECT_EQ(util::dumpJson(toJson(fullMessage())),
            R"({"role":"assistant","content":"ok","timestamp":"2025-03-04T05:06:07.1234Z","level":"routine",)"
            R"("kind":2,"turn_id":3,"tool_name":"Read","file_path":"a.go","aged":true,)"
            R"("tool_uses":[{"id":"c1","name":"Read","input":{"limit":10,"path":"a.go"}}],)"
            R"("tool_results":[{"tool_use_id":"c1","content":"x","is_error":true},{"tool_use_id":"c2","content":"y"}],)"
            R"("reasoning":"r"})");
}

TEST(MessageJson, EmptyOptionalFieldsAreLeftOut) {
  Zone utc("UTC");
  Message m;
  m.Role = "user";
  m.Content = "";
  // Role, content and timestamp stay even when empty or zero; a default kind is dropped.
  EXPECT_EQ(util::dumpJson(toJson(m)), R"({"role":"user","content":"","timestamp":"0001-01-01T00:00:00Z"})");
  m.Kind = KindSystemInjection;
  m.Timestamp = at();
  EXPECT_EQ(util::dumpJson(toJson(m)), R"({"role":"user","content":"","timestamp":"2025-03-04T05:06:07Z","kind":4})");
}

TEST(MessageJson, TimeStampsCarryTheLocalOffsetAndUpToNineDigits) {
  struct Row {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC, so their sign is opposite to the printed offset:
  // "<-03>3" turns 05:06:07 into 02:06:07-03:00, and "<+0530>-5:30" gives 10:36:07+05:30.
  for (const Row& r : {Row{"UTC", 0, "2025-03-04T05:06:07Z"}, Row{"UTC", 1, "2025-03-04T05:06:07.000000001Z"},
                       Row{"UTC", 120000000, "2025-03-04T05:06:07.12Z"},
                       Row{"<-03>3", 500000000, "2025-03-04T02:06:07.5-03:00"},
                       Row{"<+0530>-5:30", 0, "2025-03-04T10:36:07+05:30"}}) {
    SCOPED_TRACE(r.want);
    Zone z(r.tz);
    EXPECT_EQ(formatTimestamp(at(r.nanos)), r.want);
    EXPECT_EQ(parseTimestamp(r.want), at(r.nanos));
  }
  // No Zone is alive here, so the zero time must print in UTC whatever zone the process runs in.
  EXPECT_EQ(formatTimestamp(util::WallTime{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(isZeroTime(parseTimestamp("0001-01-01T00:00:00Z")));
  // Unreadable text gives the zero time, so callers cannot tell it from a stored zero.
  EXPECT_TRUE(isZeroTime(parseTimestamp("yesterday")));
}

TEST(MessageJson, ARecordReadsBackAsItWasWritten) {
  Zone utc("UTC");
  Message m = fullMessage();
  auto back = messageFromJson(util::Json::parse(util::dumpJson(toJson(m))));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(util::dumpJson(toJson(*back)), util::dumpJson(toJson(m)));
  EXPECT_EQ(back->Timestamp, m.Timestamp);
  EXPECT_EQ(back->Kind, KindAssistantToolCalls);
  ASSERT_EQ(back->ToolResults.size(), 2u);
  EXPECT_TRUE(back->ToolResults[0].IsError);
  EXPECT_FALSE(back->ToolResults[1].IsError);

  // A default Message still counts as a record, so the list keeps both items.
  auto list = messagesFromJson(util::Json::parse(util::dumpJson(toJson(std::vector<Message>{m, Message{}}))));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(MessageJson, ReadingIsLenientAboutFieldsButNotAboutTheRecord) {
  auto m = messageFromJson(util::Json::parse(
      R"({"role": 3, "content": "c", "kind": "2", "turn_id": 1e300, "aged": "yes", "timestamp": "garbage",)"
      R"( "tool_uses": [{"id": "t", "name": "n", "input": "not an object"}, 5],)"
      R"( "tool_results": [{"tool_use_id": "t", "content": 7, "is_error": 1}], "extra": true})"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Role, "");
  EXPECT_EQ(m->Content, "c");
  EXPECT_EQ(m->Kind, KindPlain);
  EXPECT_EQ(m->TurnID, 0);  // beyond any integer: absent, never converted
  EXPECT_FALSE(m->Aged);
  EXPECT_TRUE(isZeroTime(m->Timestamp));
  // The 5 is skipped, while the object beside it survives with its unusable input replaced by an
  // empty object.
  ASSERT_EQ(m->ToolUses.size(), 1u);
  EXPECT_EQ(m->ToolUses[0].Input, util::Json::object());
  ASSERT_EQ(m->ToolResults.size(), 1u);
  EXPECT_EQ(m->ToolResults[0].Content, "");
  EXPECT_FALSE(m->ToolResults[0].IsError);

  auto notObject = messageFromJson(util::Json::array());
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message, "message: not an object");
  auto notArray = messagesFromJson(util::Json::object());
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().message, "messages: not an array");
  // Unlike a bad tool use, one bad message fails the whole list.
  auto badItem = messagesFromJson(util::Json::parse(R"([{"role":"user"}, "text"])"));
  ASSERT_FALSE(badItem);
  EXPECT_EQ(badItem.error().message, "message: not an object");
}

TEST(ContextEntryJson, KeysInOrderWithEmptyOptionalsLeftOut) {
  Zone utc("UTC");
  ContextEntry e;
  e.ID = "e1";
  e.Layer = "exchange";
  e.Content = "c";
  e.Tokens = 2;
  e.CreatedAt = at();
  EXPECT_EQ(util::dumpJson(toJson(e)),
            R"({"id":"e1","layer":"exchange","content":"c","tokens":2,"created_at":"2025-03-04T05:06:07Z"})");
  e.Summary = "s";
  e.Tags = {"default", "user"};
  e.ProjectID = "p";
  EXPECT_EQ(util::dumpJson(toJson(e)),
            R"({"id":"e1","layer":"exchange","content":"c","summary":"s","tokens":2,)"
            R"("created_at":"2025-03-04T05:06:07Z","tags":["default","user"],"project_id":"p"})");
  auto back = contextEntryFromJson(util::Json::parse(util::dumpJson(toJson(e))));
  ASSERT_TRUE(back);
  EXPECT_EQ(util::dumpJson(toJson(*back)), util::dumpJson(toJson(e)));
}

TEST(ContextEntryJson, BadFieldsReadAsAbsent) {
  auto e = contextEntryFromJson(
      util::Json::parse(R"({"id": 1, "content": "c", "tokens": 1e300, "tags": ["a", 2, "b"], "created_at": 5})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ID, "");
  EXPECT_EQ(e->Tokens, 0);
  // The number is dropped and the remaining tags keep their order.
  EXPECT_EQ(e->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(isZeroTime(e->CreatedAt));
  auto bad = contextEntryFromJson(util::Json("text"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "context entry: not an object");
}

}  // namespace
}  // namespace solvaren::types
