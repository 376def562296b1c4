// Approvals through a whole message run: the model asks to write a file, the user refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "rationalizer/dispatch_fakes.h"
#include "tools/registry.h"
#include "util/files.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

// Swaps the tools for a real registry rooted at the project folder, so an approved Write reaches
// the disk and a refused one can be checked by the file's absence. Autonomy 1 asks before writes
// but lets reads such as Glob through.
class ApprovalsEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The registry's ownership passes from the returned pointer to a shared one, which the
    // engine's services then hold.
    std::shared_ptr<tools::Registry> reg(tools::NewRegistry().release());
    reg->SetWorkspaceRoot(project);
    r->services().setRegistry(reg);
    approvals = std::make_shared<ApprovalObserver>();
    r->SetObserver(approvals);
    r->SetAutonomy(1);
  }
  std::shared_ptr<ApprovalObserver> approvals;
};

TEST_F(ApprovalsEngineTest, RefusedWriteLeavesNoFileAndTellsTheModel) {
  const std::string target = util::joinPath(project, "notes.txt");
  // Refuses by tool name, so a call to another tool would still be approved.
  approvals->decide = [](const std::string& tool, const std::string&) { return tool != "Write"; };
  // Both model replies are queued before the run starts: the first asks for the write, the second
  // is the text that ends the run once the model has seen the refusal.
  client->pushCalls({call("w1", "Write", {{"path", target}, {"content", "hello"}})});
  client->pushText("ok, not written");
  auto res = run("write notes");
  EXPECT_EQ(res.stop, "done");
  EXPECT_FALSE(std::filesystem::exists(target));
  auto asked = approvals->askedList();
  ASSERT_EQ(asked.size(), 1u);
  // An entry is the tool name, a bar, then the description, which opens with the action.
  EXPECT_TRUE(asked[0].starts_with("Write|write ")) << asked[0];

  // The second request carries the refusal as the call's result.
  auto reqs = client->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& last = reqs[1].messages.back();
  EXPECT_EQ(last.Kind, types::KindToolResults);
  ASSERT_EQ(last.ToolResults.size(), 1u);
  EXPECT_EQ(last.ToolResults[0].ToolUseID, "w1");
  EXPECT_EQ(last.ToolResults[0].Content, "[Write] DENIED: negado pelo usuário");
}

TEST_F(ApprovalsEngineTest, ApprovedWriteIsWritten) {
  const std::string target = util::joinPath(project, "notes.txt");
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  client->pushCalls({call("w1", "Write", {{"path", target}, {"content", "hello"}})});
  client->pushText("written");
  EXPECT_EQ(run("write notes").stop, "done");
  EXPECT_EQ(approvals->askedList().size(), 1u);
  auto data = util::readFile(target);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, "hello");
  // The session records the touched file under the same absolute path the call gave.
  EXPECT_TRUE(r->session().filesTouched().contains(target));
}

TEST_F(ApprovalsEngineTest, UnansweredApprovalDeniesAndTheRunGoesOn) {
  const std::string target = util::joinPath(project, "late.txt");
  // No decision function is set, so the request stays open until these 20 ms pass, and the timeout
  // counts as a refusal.
  approvals->wait = std::chrono::milliseconds(20);  // the window waits 300 s
  client->pushCalls({call("w1", "Write", {{"path", target}, {"content", "x"}}), call("g1", "Glob", {{"pattern", "*.none"}, {"path", project}})});
  client->pushText("done");
  auto res = run("go");
  EXPECT_EQ(res.stop, "done");
  EXPECT_FALSE(std::filesystem::exists(target));
  auto last = client->requests().at(1).messages.back();
  // Results keep the order of the calls: index 0 answers w1 and index 1 answers g1.
  ASSERT_EQ(last.ToolResults.size(), 2u);
  EXPECT_EQ(last.ToolResults[0].Content, "[Write] DENIED: negado pelo usuário");
  // A read-only call of the same answer needs no approval at this level and runs.
  EXPECT_TRUE(last.ToolResults[1].Content.starts_with("[Glob] ")) << last.ToolResults[1].Content;
  EXPECT_EQ(last.ToolResults[1].Content.find("DENIED"), std::string::npos);
  EXPECT_EQ(approvals->askedList().size(), 1u);
}

}  // namespace
}  // namespace solvaren::rationalizer
