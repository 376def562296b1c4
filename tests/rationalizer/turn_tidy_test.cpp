// The turn loop's tidy-up around a full compaction: the summary request runs without the engine
// lock, its result lands only on an unchanged conversation, and window calls made meanwhile keep
// working.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rationalizer/engine_fixture.h"
#include "util/log.h"

namespace solvaren::rationalizer::testing {
namespace {

class TurnTidyTest : public EngineTest {
 protected:
  // A conversation above the automatic compaction threshold (about 1,020,000 estimated
  // tokens) made of long answers, which micro-compaction cannot shrink, followed by five short
  // messages (with the new request, the six a full compaction keeps).
  void fillHuge() {
    types::Message sys;
    sys.Role = "system";
    sys.Content = "system";
    r->session().append(sys);
    types::Message first;
    first.Role = "user";
    first.Content = "primeiro pedido";
    r->session().append(first);
    for (int i = 0; i < 12; i++) {
      types::Message m;
      m.Role = i % 2 ? "user" : "assistant";
      m.Kind = i % 2 ? types::KindPlain : types::KindAssistantText;
      m.Content = std::string(340000, static_cast<char>('a' + i));
      r->session().append(m);
    }
    for (int i = 0; i < 5; i++) {
      types::Message m;
      m.Role = i % 2 ? "assistant" : "user";
      m.Kind = i % 2 ? types::KindAssistantText : types::KindPlain;
      m.Content = "curta " + std::to_string(i);
      r->session().append(m);
    }
  }
};

TEST_F(TurnTidyTest, FullCompactionAsksTheModelWithoutTheEngineLock) {
  fillHuge();
  client->pushSummary(std::string("resumo da conversa"));
  bool lockFree = false;
  client->onSummarize([&] {
    lockFree = r->session().trySnapshot().has_value();
  });
  client->pushText("ok");
  util::LogCapture logs;

  auto res = run("continue");

  EXPECT_EQ(res.stop, "done");
  EXPECT_EQ(client->summarizeCalls(), 1u);
  EXPECT_TRUE(lockFree);
  auto reqs = client->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& sent = reqs[0].messages;
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].Content, "system");
  EXPECT_EQ(sent[1].Content, "[Conversation Summary]\nresumo da conversa");
  ASSERT_EQ(sent.size(), 8u);  // system, summary, the newest six
  EXPECT_EQ(sent[2].Content, "curta 0");
  EXPECT_EQ(sent[7].Content, "continue");
  EXPECT_TRUE(logs.contains("auto-compacted messages"));
}

TEST_F(TurnTidyTest, ConversationChangedDuringTheSummaryIsKept) {
  fillHuge();
  client->pushSummary(std::string("resumo"));
  client->onSummarize([&] {
    // another task changes the conversation
    r->session().edit([](std::vector<types::Message>& ms) { ms.erase(ms.begin() + 2); });
  });
  client->pushText("ok");
  util::LogCapture logs;

  run("continue");

  EXPECT_TRUE(logs.contains("[streamLoop] turn=0 history changed during compaction; compacting next turn"));
  auto sent = client->requests().at(0).messages;
  for (auto& m : sent) EXPECT_FALSE(m.Content.starts_with("[Conversation Summary]"));
}

TEST_F(TurnTidyTest, WindowCallsDuringARunStaySafe) {
  for (int i = 0; i < 30; i++) client->pushCalls({call("c" + std::to_string(i), "Glob", {{"pattern", "*"}})}, "x");
  client->pushText("fim");
  std::atomic<bool> stop{false};
  std::thread window([&] {
    int n = 0;
    while (!stop.load()) {
      (void)r->GetContextStats();
      (void)r->Messages();
      (void)r->GetModel();
      (void)r->GetConversationSnapshot();
      r->SetPendingSkill(util::Json{{"n", n}});
      r->SetLevel(n % 2 ? "routine" : "default");
      r->SetAutonomy(2);
      (void)r->GetWorkspacePath();
      if (n++ % 7 == 0) r->rebuildSystemPrompt();
    }
  });
  auto res = run("trabalhe");
  stop = true;
  window.join();
  EXPECT_EQ(res.stop, "done");
  EXPECT_EQ(client->calls(), 31u);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
