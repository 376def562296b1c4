// The result texts, events, caps and recorded facts of the per-call path.
#include <gtest/gtest.h>

#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/runner/tool_execution.h"
#include "util/truncate.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

class ResultsTest : public ToolPathTest {
 protected:
  // The text is captured by value, since the tool calls this function after the helper has
  // returned.
  static FakeTool::Fn answer(std::string out) {
    return [out](const tools::Params&) -> util::Result<tools::Result> { return tools::Result::ok(out); };
  }
  static FakeTool::Fn failWith(std::string err) {
    return [err](const tools::Params&) -> util::Result<tools::Result> { return tools::Result::failure(err); };
  }
};

// The fetch tools give the host of their address, in lower case, with the port kept and the scheme
// optional. Shell names give the host of a download command, so ls -la yields nothing, and so does
// a search query that looks like an address. A curl command counts under Bash but not under
// execute, as the last row shows.
TEST(DomainOfFailedCall, FromFetchesAndShellDownloads) {
  struct Case {
    std::string name;
    Json params;
    std::string domain;
  } cases[] = {
      {"WebFetch", {{"url", "Docs.EXAMPLE.com/page"}}, "docs.example.com"},
      {"fetch_url", {{"link", "http://localhost:8080/x"}}, "localhost:8080"},
      {"WebSearch", {{"query", "https://x.org"}}, ""},
      {"Bash", {{"command", "curl -sL https://api.github.com/repos"}}, "api.github.com"},
      {"shell", {{"cmd", "Invoke-WebRequest -Uri 'https://Files.net/a.zip' -OutFile a.zip"}}, "files.net"},
      {"run", {{"script", "wget -q http://mirror.org/f.tar"}}, "mirror.org"},
      {"Execute", {{"command", "ls -la"}}, ""},
      {"execute", {{"command", "curl https://x.org"}}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(extractDomainFromToolCall("id", c.name, c.params), c.domain) << c.name;
}

// 0 stands for no cap. The lookup does not hang on the case of the name: grep here and Grep in the
// next test both get 16,000.
TEST(ResultCap, ByToolFamily) {
  EXPECT_EQ(resultCap("Read"), 0);
  EXPECT_EQ(resultCap("explore"), 0);
  EXPECT_EQ(resultCap("grep"), 16000);
  EXPECT_EQ(resultCap("LS"), 16000);
  EXPECT_EQ(resultCap("WebFetch"), 32000);
}

TEST_F(ResultsTest, SuccessTextsAreCappedByFamily) {
  // 20,000 bytes exceed Grep's cap of 16,000, while WebSearch returns the same length whole. The
  // name tag is added after the cut and does not count towards the cap.
  std::string big(20000, 'g');
  add("Grep", true, answer(big));
  add("Read", true, answer(std::string(25000, 'r')));
  add("WebSearch", true, answer(std::string(20000, 'w')));
  auto results = runCalls({tc("1", "Grep", {{"pattern", "x"}}), tc("2", "Read", {{"path", "a"}}),
                           tc("3", "WebSearch", {{"query", "q"}})});
  EXPECT_EQ(results[0], "[Grep] " + util::TruncateMiddle(big, 16000));
  EXPECT_EQ(results[1], "[Read] " + std::string(25000, 'r'));  // reads are never cut
  EXPECT_EQ(results[2], "[WebSearch] " + std::string(20000, 'w'));
}

TEST_F(ResultsTest, SuccessActivityShowsFiftyBytes) {
  // Fifty bytes are the most shown: 50 pass whole, while 51 become 47 bytes and three dots, which
  // makes 50 again.
  add("Glob", true, answer(std::string(50, 'a')));
  add("Grep", true, answer(std::string(51, 'b')));
  runCalls({tc("1", "Glob", {{"pattern", "*"}})});
  runCalls({tc("2", "Grep", {{"pattern", "x"}})});
  EXPECT_TRUE(approvals->hasActivity("tool_call|success|Glob|" + std::string(50, 'a')));
  EXPECT_TRUE(approvals->hasActivity("tool_call|success|Grep|" + std::string(47, 'b') + "..."));
}

// The domain is added just to the text returned for the call; the activity and the tool result
// event keep the plain error. A search has no address of its own, so its line stays without one.
TEST_F(ResultsTest, FailuresNameTheDomain) {
  add("WebFetch", true, failWith("connection refused"));
  add("WebSearch", true, failWith("connection refused"));
  auto results = runCalls({tc("1", "WebFetch", {{"url", "Example.ORG/x"}}), tc("2", "WebSearch", {{"query", "q"}})});
  EXPECT_EQ(results[0], "[WebFetch] ERROR: connection refused (domain: example.org)");
  EXPECT_EQ(results[1], "[WebSearch] ERROR: connection refused");
  EXPECT_TRUE(approvals->hasActivity("tool_call|failed|WebFetch|connection refused"));
  // The lock is taken because the list is read directly, and only after hasActivity, which takes
  // the same lock itself.
  std::lock_guard lk(approvals->mu);
  EXPECT_NE(std::find(approvals->toolResults.begin(), approvals->toolResults.end(),
                      "WebFetch|failed||connection refused"),
            approvals->toolResults.end());
}

TEST_F(ResultsTest, FileEventsAndTouchedFiles) {
  add("Write", false, answer("wrote 3 bytes"));
  add("Edit", false, answer("edited"));
  add("Delete", false, answer("gone"));
  add("Read", true, answer("body"));
  add("Grep", true, answer("hit"));
  // Some of these calls use other names and path keys than the tools' own, so the facts checked
  // below must come from the mapped call.
  runCalls({tc("1", "write_file", {{"file_path", "w.txt"}, {"content", "abc"}}),
            tc("2", "edit", {{"path", "e.go"}, {"old_string", "a"}, {"new_string", "b"}}),
            tc("3", "Delete", {{"path", "d.txt"}}), tc("4", "read_file", {{"file", "r.go"}})});
  runCalls({tc("5", "grep", {{"query", "TODO"}})});
  EXPECT_EQ(r->session().filesTouched(), (std::set<std::string>{"e.go", "r.go", "w.txt"}));
  std::lock_guard lk(approvals->mu);
  ASSERT_EQ(approvals->diffs.size(), 3u);
  EXPECT_EQ(approvals->diffs[0].Action, "create");
  EXPECT_EQ(approvals->diffs[0].After, "wrote 3 bytes");  // the tool's text, not the file content
  EXPECT_EQ(approvals->diffs[1].Before, "a");
  EXPECT_EQ(approvals->diffs[1].After, "b");
  EXPECT_EQ(approvals->diffs[2].Path, "d.txt");
  ASSERT_EQ(approvals->actions.size(), 5u);
  EXPECT_EQ(approvals->actions[0].Summary, "created w.txt");
  EXPECT_EQ(approvals->actions[1].Summary, "edited e.go");
  EXPECT_EQ(approvals->actions[2].Summary, "deleted d.txt");
  EXPECT_EQ(approvals->actions[3].Type, "file_read");
  EXPECT_EQ(approvals->actions[4].Type, "search");
  EXPECT_EQ(approvals->actions[4].Path, "TODO");
  EXPECT_TRUE(approvals->actions[4].Success);
}

TEST_F(ResultsTest, DeferredToolsUsedAreDiscovered) {
  add("Stat", true, answer("size 3"));
  add("Mkdir", false, failWith("denied"));
  runCalls({tc("1", "Stat", {{"path", "a"}}), tc("2", "Mkdir", {{"path", "b"}})});
  EXPECT_TRUE(r->session().discoveredTools().contains("Stat"));
  EXPECT_FALSE(r->session().discoveredTools().contains("Mkdir"));  // only successful calls count
}

TEST_F(ResultsTest, CancelledContextMarksTheRestOfTheList) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context());
  // Cancels from inside the first call, which still finishes and keeps its result. The other two
  // are then not run, but each gets its own line, so the texts match the calls in number and
  // order.
  add("Glob", true, [c = cancel](const tools::Params&) -> util::Result<tools::Result> {
    c();
    return tools::Result::ok("found");
  });
  auto results = executeToolCalls(ctx, {tc("1", "Glob", {{"pattern", "*"}}), tc("2", "Glob"), tc("3", "Glob")},
                                     util::Channel<std::string>::make(1));
  EXPECT_EQ(results, (std::vector<std::string>{"[Glob] found", "[ERROR] Operation cancelled or timed out",
                                               "[ERROR] Operation cancelled or timed out"}));
  EXPECT_TRUE(approvals->hasActivity("tool_call|pending|batch|3"));
}

TEST_F(ResultsTest, TwoSubagentCallsKeepOneTextPerCall) {
  add("Glob", true, answer("found"));
  // The subagent calls stand on both sides of a plain one, so a text put in the wrong place would
  // show. explorer is an allowed type and fails for want of subagents, while writer is refused for
  // its type; the tag keeps the name that was called.
  auto results = executeToolCalls(util::Context(),
                                     {tc("1", "Task", {{"type", "explorer"}, {"task", "a"}}), tc("2", "Glob"),
                                      tc("3", "Agent", {{"type", "writer"}, {"task", "b"}})},
                                     util::Channel<std::string>::make(1));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "[Task] ERROR: subagents are not available in this build");
  EXPECT_EQ(results[1], "[Glob] found");
  EXPECT_EQ(results[2],
            "[Agent] ERROR: tipo 'writer' não permitido inline — use /agent spawn writer para tipos com escrita");
}

}  // namespace
}  // namespace solvaren::rationalizer
