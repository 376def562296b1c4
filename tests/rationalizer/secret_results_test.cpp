// What the window hears of a tool call: the tool_result event, the activity and action lines
// the page shows and saves with the chat carry the program's secrets as the mark only, as the
// result the model gets does.
#include <gtest/gtest.h>

#include <mutex>

#include "rationalizer/engine_fixture.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/secret_text.h"

namespace solvaren::rationalizer::testing {
namespace {

// Also keeps every tool result and action summary the observer is told.
class WindowObserver : public RecordingObserver {
 public:
  // Tool name, output and error share one line, so the test can tie a mark to the tool that
  // produced it.
  void OnToolResult(const std::string& tool, bool, const std::string& output, const std::string& error,
                    util::Duration) override {
    std::lock_guard lk(mu_);
    heard += tool + "|" + output + "|" + error + "\n";
  }
  void OnAction(const agent::ActionEvent& e) override {
    std::lock_guard lk(mu_);
    heard += e.Path + "|" + e.Summary + "\n";
  }
  // Joins both records into one text to search. The base call must stay qualified: a bare all()
  // would call this method again and lock mu_ a second time.
  std::string all() {
    std::lock_guard lk(mu_);
    std::string out = heard;
    for (const auto& e : RecordingObserver::all()) out += e + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::string heard;
};

class SecretResultsTest : public EngineTest {};

TEST_F(SecretResultsTest, TheWindowHearsTheMarkWhereAToolResultHeldAKey) {
  const std::string key = "sk-window-secret-0123456789";
  // The key has to be registered before the run, since the mark replaces only text known as a
  // secret.
  util::registerSecretText(key);
  auto window = std::make_shared<WindowObserver>();
  r->SetObserver(window);
  auto reg = tools::NewRegistry();
  reg->SetWorkspaceRoot(project);
  r->services().setRegistry(std::move(reg));
  const std::string notes = project + "/notes.txt";
  util::atomicWrite(notes, "key=" + key + "\n").value();
  // One reply asks for three ways of reaching the same file line: reading it, printing it from a
  // shell and matching it in a search.
  client->pushCalls({call("c1", "Read", {{"path", notes}}), call("c2", "Execute", {{"command", "cat " + notes}}),
                     call("c3", "Grep", {{"pattern", "key="}, {"path", project}})});
  client->pushText("done");
  run("read the notes");

  const std::string heard = window->all();
  EXPECT_EQ(heard.find(key), std::string::npos) << heard;
  // The absence check above would also pass if nothing had been heard, so the mark itself must be
  // found.
  EXPECT_NE(heard.find("Read|key=[redacted: Solvaren key]"), std::string::npos) << heard;
  const std::string snapshot = r->GetConversationSnapshot();
  EXPECT_EQ(snapshot.find(key), std::string::npos) << snapshot;
  // The element type is std::string so that tool + "|" joins text; with plain literals it would
  // not compile.
  for (const std::string tool : {"Read", "Execute", "Grep"}) {
    EXPECT_NE(heard.find(tool + "|"), std::string::npos) << tool << "\n" << heard;
    EXPECT_NE(snapshot.find("[" + tool + "] "), std::string::npos) << tool;
  }
  EXPECT_NE(snapshot.find("[Read] key=[redacted: Solvaren key]"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("[Execute] key=[redacted: Solvaren key]"), std::string::npos) << snapshot;
  // The search result keeps its file and line prefix, so only the key within the matched line is
  // replaced.
  EXPECT_NE(snapshot.find("notes.txt:1:key=[redacted: Solvaren key]"), std::string::npos) << snapshot;
  auto reqs = client->requests();
  // One request brings the calls and a second carries their results. The assertion stops the test
  // before reqs[1] could be read out of range.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& m : reqs[1].messages) {
    EXPECT_EQ(m.Content.find(key), std::string::npos) << m.Content;
    // Tool results sit in their own blocks beside the message's Content, so both are searched.
    for (const auto& b : m.ToolResults) EXPECT_EQ(b.Content.find(key), std::string::npos) << b.Content;
  }
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
