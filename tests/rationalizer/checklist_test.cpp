#include "rationalizer/runner/checklist.h"

#include <gtest/gtest.h>

#include "rationalizer/dispatch_fakes.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

class ChecklistTest : public ToolPathTest {
 protected:
  std::string todo(Json params, const std::string& name = "TodoWrite") {
    auto out = handleTaskWrite(r->session(), r->services().events(), types::ToolCall{"id", name, params});
    EXPECT_TRUE(out);  // every outcome is a text for the model
    return out ? *out : "";
  }
  std::vector<std::string> taskEvents() {
    std::lock_guard lk(approvals->mu);
    return approvals->tasks;
  }
};

TEST(FillPlaces, FillsInOrder) {
  EXPECT_EQ(fillPlaces("Task created (id=%s): %s", {"1", "x"}), "Task created (id=1): x");
  EXPECT_EQ(fillPlaces("100% of %s", {"a"}), "100% of a");
  EXPECT_EQ(fillPlaces("%s and %s", {"a"}), "a and %s");
}

TEST_F(ChecklistTest, CreateUpdateDeleteClearList) {
  EXPECT_EQ(todo({{"subject", "Write tests"}, {"description", "d"}, {"activeForm", "Writing tests"}}),
            "Task created (id=1): Write tests");
  EXPECT_EQ(todo({{"action", "create"}, {"title", "Second"}}), "Task created (id=2): Second");
  EXPECT_EQ(todo({{"action", "update"}, {"id", "1"}}), "Task 1 updated to in_progress");
  EXPECT_EQ(todo({{"op", "update"}, {"task_id", "2"}, {"state", "completed"}}), "Task 2 updated to completed");
  auto items = r->ChecklistItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["1"].Status, "in_progress");
  EXPECT_EQ(items["2"].Status, "completed");
  EXPECT_EQ(items["2"].Subject, "Second");

  EXPECT_EQ(todo({{"action", "delete"}, {"id", "1"}}), "Task 1 removed");
  EXPECT_EQ(todo({{"action", "delete"}, {"id", "99"}}), "Task 99 removed");  // unknown: no error
  EXPECT_EQ(todo({{"action", "list"}}), "Lista de tarefas atualizada");
  EXPECT_EQ(todo({{"action", "clear"}}), "Todas as tarefas removidas");
  EXPECT_TRUE(r->ChecklistItems().empty());
  // Numbering goes on after a clear.
  EXPECT_EQ(todo({{"subject", "Third"}}, "todo"), "Task created (id=3): Third");

  EXPECT_EQ(taskEvents(), (std::vector<std::string>{
                              "create|1|Write tests|d|Writing tests|pending",
                              "create|2|Second|||pending",
                              "update|1||||in_progress",
                              "update|2||||completed",
                              "delete|1||||",
                              "delete|99||||",
                              "list|||||",
                              "clear|||||",
                              "create|3|Third|||pending",
                          }));
}

TEST_F(ChecklistTest, RefusalsAndUnknownActionsChangeNothing) {
  EXPECT_EQ(todo({{"subject", 5}}), "erro: subject é obrigatório para criar tarefa");
  EXPECT_EQ(todo({{"action", "update"}, {"id", 1}}), "erro: id é obrigatório para atualizar tarefa");
  EXPECT_EQ(todo({{"action", "delete"}}), "erro: id é obrigatório para deletar tarefa");
  EXPECT_EQ(todo({{"action", "Create"}, {"subject", "x"}}),
            "unknown action: Create (use create/update/delete/clear/list)");
  EXPECT_TRUE(r->ChecklistItems().empty());
  EXPECT_TRUE(taskEvents().empty());
}

TEST_F(ChecklistTest, ParallelCreatesGetDistinctNumbers) {
  std::vector<types::ToolCall> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(tc(std::to_string(i), "TodoWrite", {{"subject", "s" + std::to_string(i)}}));
  auto results = runCalls(calls);  // TodoWrite runs side by side
  std::set<std::string> ids;
  for (auto& [id, item] : r->ChecklistItems()) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  for (auto& t : results) EXPECT_TRUE(t.starts_with("[TodoWrite] Task created (id=")) << t;
}

TEST_F(ChecklistTest, SeedingAppendsPendingItems) {
  todo({{"subject", "existing"}});
  util::LogCapture log;
  seedChecklistFromItems(r->session(), r->services().events(), {"step one", "step two"});
  auto items = r->ChecklistItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items["2"].Subject, "step one");
  EXPECT_EQ(items["3"].Status, "pending");
  EXPECT_TRUE(log.contains("[checklist] seeded 2 items from plan/prompt"));
  EXPECT_EQ(taskEvents().back(), "create|3|step two|||pending");
}

}  // namespace
}  // namespace solvaren::rationalizer
