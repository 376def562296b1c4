#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/tasks/task_tools.h"

namespace solvaren::tools::tasks {
namespace {

using namespace std::chrono_literals;
using testing::runOk;
using util::Json;

// 2024-01-02T03:04:05.5Z
const util::WallTime kStart = util::WallClock::from_time_t(1704164645) + 500ms;

class TaskToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(kStart);
  TaskStore store{clock};
  TaskCreateTool create{store};
  TaskUpdateTool update{store};
  TaskGetTool get{store};
  TaskListTool list{store};
  TaskStopTool stop{store};
  TaskOutputTool output{store};

  std::string err(Tool& t, const Json& params) {
    Result r = runOk(t, params);
    EXPECT_FALSE(r.Success) << r.Output;
    return r.Error;
  }
  std::string out(Tool& t, const Json& params) {
    Result r = runOk(t, params);
    EXPECT_TRUE(r.Success) << r.Error;
    return r.Output;
  }
};

TEST_F(TaskToolsTest, IdsCountUpAndListInTextOrder) {
  EXPECT_EQ(out(create, {{"subject", "s1"}}), "Task #1 created: s1");
  for (int i = 2; i <= 11; ++i) out(create, {{"subject", "s" + std::to_string(i)}});
  EXPECT_EQ(out(list, Json::object()),
            "○ #1 [pending] s1\n○ #10 [pending] s10\n○ #11 [pending] s11\n○ #2 [pending] s2\n○ #3 [pending] s3\n"
            "○ #4 [pending] s4\n○ #5 [pending] s5\n○ #6 [pending] s6\n○ #7 [pending] s7\n○ #8 [pending] s8\n"
            "○ #9 [pending] s9\n");
}

TEST_F(TaskToolsTest, AFreshTaskHoldsExactlyItsFiveKeys) {
  out(create, {{"subject", "<b> & c"}, {"metadata", "not an object"}});
  const std::string want =
      "{\n"
      "  \"id\": \"1\",\n"
      "  \"subject\": \"\\u003cb\\u003e \\u0026 c\",\n"
      "  \"status\": \"pending\",\n"
      "  \"created_at\": \"2024-01-02T03:04:05.5Z\",\n"
      "  \"updated_at\": \"2024-01-02T03:04:05.5Z\"\n"
      "}";
  EXPECT_EQ(out(get, {{"taskId", "1"}}), want);
  EXPECT_EQ(out(output, {{"taskId", "1"}}), want) << "there is no separate output";

  out(create, {{"subject", "full"}, {"description", "d"}, {"activeForm", "doing"}, {"metadata", {{"z", 1}, {"a", "x"}}}});
  auto item = store.Get("2");
  ASSERT_TRUE(item);
  EXPECT_EQ(util::dumpJson(toJson(*item)),
            R"({"id":"2","subject":"full","description":"d","activeForm":"doing","status":"pending",)"
            R"("metadata":{"a":"x","z":1},"created_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T03:04:05.5Z"})");
}

TEST_F(TaskToolsTest, UpdatesTakeTextFieldsOnly) {
  out(create, {{"subject", "s"}, {"activeForm", "a"}, {"metadata", {{"k", 1}}}});
  clock->advance(2s);
  EXPECT_EQ(out(update, {{"taskId", "1"}, {"status", 5}}), "Task #1 updated");
  auto item = store.Get("1");
  EXPECT_EQ(item->Status, "pending");
  EXPECT_EQ(item->UpdatedAt, kStart + 2s);
  EXPECT_EQ(item->CreatedAt, kStart);

  out(update, {{"taskId", "1"},
               {"subject", ""},
               {"owner", "me"},
               {"status", "in_progress"},
               {"activeForm", "b"},
               {"metadata", {{"k", 2}}},
               {"blocks", {"2"}},
               {"blockedBy", {"3"}}});
  item = store.Get("1");
  EXPECT_EQ(item->Subject, "");
  EXPECT_EQ(item->Owner, "me");
  EXPECT_EQ(item->ActiveForm, "a");
  EXPECT_EQ(item->Metadata, (Json{{"k", 1}}));
  EXPECT_TRUE(item->Blocks.empty());
  EXPECT_TRUE(item->BlockedBy.empty());
  EXPECT_EQ(out(list, Json::object()), "◐ #1 [in_progress] \n");
  out(update, {{"taskId", "1"}, {"status", "anything"}});
  EXPECT_EQ(out(list, Json::object()), "○ #1 [anything] \n");
}

TEST_F(TaskToolsTest, DeletionMarksTheTaskAndStopBringsItBack) {
  out(create, {{"subject", "keep"}});
  EXPECT_EQ(err(update, {{"taskId", "9"}, {"status", "deleted"}}), "task 9 not found");
  EXPECT_EQ(out(update, {{"taskId", "1"}, {"status", "deleted"}, {"subject", "changed"}}), "Task #1 deleted");
  EXPECT_EQ(out(list, Json::object()), "No tasks.");
  auto shown = util::parseJson(out(get, {{"taskId", "1"}}));
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["status"], "deleted");
  EXPECT_EQ((*shown)["subject"], "keep");

  EXPECT_EQ(out(stop, {{"taskId", "1"}}), "Task #1 stopped");
  EXPECT_EQ(out(list, Json::object()), "✓ #1 [completed] keep\n");
  EXPECT_EQ(out(create, {{"subject", "next"}}), "Task #2 created: next") << "ids are never reused";
}

TEST_F(TaskToolsTest, MissingOrWrongKindsOfParametersAreRefused) {
  for (const Json& p : {Json::object(), Json{{"subject", ""}}, Json{{"subject", 5}}, Json()})
    EXPECT_EQ(err(create, p), "subject is required") << p.dump();
  for (Tool* t : std::vector<Tool*>{&update, &get, &stop, &output}) {
    EXPECT_EQ(err(*t, {{"taskId", 7}}), "taskId is required") << t->Name();
    EXPECT_EQ(err(*t, {{"taskId", ""}}), "taskId is required") << t->Name();
    EXPECT_EQ(err(*t, Json()), "taskId is required") << t->Name();
  }
  EXPECT_EQ(err(get, {{"taskId", "4"}}), "task 4 not found");
  EXPECT_EQ(err(output, {{"taskId", "4"}}), "task 4 not found");
  EXPECT_EQ(err(stop, {{"taskId", "4"}}), "task 4 not found");
  EXPECT_EQ(err(update, {{"taskId", "4"}, {"status", "done"}}), "task 4 not found");
  EXPECT_EQ(out(list, Json()), "No tasks.");
}

TEST_F(TaskToolsTest, ConcurrentCreationsGetDistinctIds) {
  std::vector<std::vector<std::string>> made(8);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) made[t].push_back(store.Create("s", "", "", Json()));
      });
  }
  std::set<std::string> ids;
  for (const auto& m : made) ids.insert(m.begin(), m.end());
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_TRUE(ids.count("400"));
  EXPECT_EQ(store.List().size(), 400u);
}

TEST(TaskStoreTest, TheProcessHasOneStore) {
  TaskCreateTool a;
  TaskGetTool b;
  Result made = runOk(a, {{"subject", "shared"}});
  ASSERT_TRUE(made.Success);
  const size_t hash = made.Output.find('#') + 1;
  const std::string id = made.Output.substr(hash, made.Output.find(' ', hash) - hash);
  EXPECT_TRUE(runOk(b, {{"taskId", id}}).Success);
  EXPECT_EQ(&defaultTaskStore(), &defaultTaskStore());
}

}  // namespace
}  // namespace solvaren::tools::tasks
