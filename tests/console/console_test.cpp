#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "audit/trail.h"
#include "config/config.h"
#include "console/console.h"
#include "llm/client.h"
#include "memory/memory.h"
#include "rationalizer/rationalizer.h"
#include "util/writer.h"

namespace solvaren::console {
namespace {

std::vector<std::string> runFilter(CallFilter::Mode mode, const std::vector<std::string>& chunks, bool* inBlock = nullptr) {
  std::vector<std::string> written;
  CallFilter f(mode, [&](std::string_view t) { written.emplace_back(t); });
  for (const auto& c : chunks) f.Chunk(c);
  bool b = f.End();
  if (inBlock) *inBlock = b;
  return written;
}

TEST(TurnFilter, HidesBlocksAndHoldsATagBeginning) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    bool endsInBlock;
  };
  const std::string block = "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"a\"}}</tool_call>";
  const std::vector<Case> cases{
      // A sentence, a block and a second sentence in one chunk: the first sentence without its
      // line feed; the second once the answer ends.
      {{"Vou ler.\n" + block + "\nPronto."}, {"Vou ler.", "Pronto."}, false},
      // A held beginning of the tag goes out with the text that shows it is none.
      {{"abc<tool", "box>"}, {"abc<toolbox>"}, false},
      // A last held "<" shows at the end.
      {{"x <"}, {"x <"}, false},
      // An unclosed block shows nothing of it.
      {{"ok ", "<tool_call>{\"name\":"}, {"ok "}, true},
      {{"a", block, "b"}, {"a", "b"}, false},
  };
  for (const auto& c : cases) {
    bool inBlock = false;
    EXPECT_EQ(runFilter(CallFilter::Mode::Turn, c.chunks, &inBlock), c.want) << c.chunks[0];
    EXPECT_EQ(inBlock, c.endsInBlock) << c.chunks[0];
  }
}

TEST(TurnFilter, TheRoundFormTrimsNothing) {
  EXPECT_EQ(runFilter(CallFilter::Mode::Round, {"a \n<tool_call>{}</tool_call>\n b"}), (std::vector<std::string>{"a \n", "\n b"}));
}

TEST(TurnFilter, EveryBlockIsHiddenWhenOneChunkHoldsSeveral) {
  struct Case {
    CallFilter::Mode mode;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::string b = "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"a\"}}</tool_call>";
  using M = CallFilter::Mode;
  const std::vector<Case> cases{
      {M::Turn, {"a " + b + " b " + b + " c"}, {"a", "b", "c"}},
      {M::Turn, {"a\n" + b + b + b}, {"a"}},
      {M::Turn, {"a", b + "\n" + b, "\n\nc"}, {"a", "c"}},
      {M::Round, {"a " + b + b + " c"}, {"a ", " c"}},
      {M::Round, {"x", b + "y" + b, "z"}, {"x", "y", "z"}},
      {M::Round, {b + b}, {}},
  };
  for (const auto& c : cases) {
    auto written = runFilter(c.mode, c.chunks);
    EXPECT_EQ(written, c.want) << c.chunks[0];
    for (const auto& w : written) EXPECT_EQ(w.find("tool_call>"), std::string::npos) << w;
  }
}

TEST(Policies, LevelKeywordsAndCost) {
  struct Case {
    std::string text, want;
  };
  // Keywords are whole words: none is found inside another word.
  for (const auto& c : std::vector<Case>{{"pode verificar isto", ""},
                                         {"e if x for zero?", "routine"},
                                         {"DEPLOY the module", "platform"},
                                         {"uma nova Interface", "architecture"},
                                         {"um load balancer na frente", "platform"},
                                         {"deploy-script", "platform"},
                                         {"classificação e apis", ""},
                                         {"apiário", ""},
                                         {"olá", ""}})
    EXPECT_EQ(levelForText(c.text), c.want) << c.text;
  // An unpriced model: 15 and 75 dollars per million.
  EXPECT_DOUBLE_EQ(estimateCost("no-such-model", 1'000'000, 1'000'000), 90.0);
}

TEST(Help, HoldsEverySectionInOrder) {
  const std::string h = helpText();
  EXPECT_TRUE(h.starts_with("\n\033[33m"));
  const std::vector<std::string> lines{
      "  Ctrl+Q  Quit\n  \n  Verbose: v, v0, v1, v2 + Enter\n  Setas:   ←→ mover, ↑↓ histórico\n\n",
      "  s       Status        m/m1/m2/m3  Model\n",
      "  /search <term>  /save /clear   /lang [en|pt]\n\n",
      "\033[34mSkills\033[0m\n  /skill list     - Lista skills disponíveis\n",
      "\033[36mSubagents\033[0m\n",
      "  /hooks disable <t> - Desabilita tipo de hook\n",
      "\033[35mGovernor\033[0m\n  /governor status - Status do governor\n",
  };
  size_t at = 0;
  for (const auto& l : lines) {
    size_t p = h.find(l, at);
    ASSERT_NE(p, std::string::npos) << l;
    at = p;
  }
  EXPECT_TRUE(h.ends_with("\033[0m\n  /kill <reason>  /resume  /governor  /audit  /firewall\n"));
}

struct ConsoleFixture : ::testing::Test {
  std::ostringstream out, err;
  std::shared_ptr<rationalizer::Rationalizer> engine =
      rationalizer::Rationalizer::New(std::make_shared<config::Config>(config::DefaultConfig()));
  std::unique_ptr<Console> console;
  int exitCode = -1;
  std::string home;
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override {
    char tmpl[] = "/tmp/solvaren-console-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    Options o;
    o.out = &out;
    o.err = &err;
    o.exit = [this](int c) { exitCode = c; };
    console = std::make_unique<Console>(engine, o);
  }
  void TearDown() override {
    console.reset();
    setenv("HOME", savedHome.c_str(), 1);
    std::filesystem::remove_all(home);
  }
};

TEST_F(ConsoleFixture, DispatcherTakesEveryWordAndKnowsItsCommands) {
  EXPECT_FALSE(console->handleCommand("   "));
  struct Case {
    std::string line, want;
  };
  for (const auto& c : std::vector<Case>{{"/HELP", "Comando não reconhecido. Use /help\n"},
                                         {"xyz", "Comando não reconhecido. Use /help\n"},
                                         {"/help more words", helpText()},
                                         {"?", helpText()},
                                         {"/h", helpText()}}) {
    out.str("");
    EXPECT_TRUE(console->handleCommand(c.line)) << c.line;
    EXPECT_EQ(out.str(), c.want) << c.line;
  }
}

TEST_F(ConsoleFixture, ClearKeepsOnlyTheSystemMessage) {
  for (const char* role : {"system", "user", "assistant"}) {
    types::Message m;
    m.Role = role;
    m.Content = role;
    engine->session().append(m);
  }
  EXPECT_TRUE(console->handleCommand("/clear"));
  EXPECT_EQ(out.str(), "Contexto da sessão limpo (memória persistente mantida)\n");
  auto msgs = engine->session().snapshot();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Role, "system");
}

TEST_F(ConsoleFixture, QuitAndExitSaveThenEnd) {
  for (const char* cmd : {"/exit", "/quit", "/q", "q"}) {
    exitCode = -1;
    out.str("");
    EXPECT_TRUE(console->handleCommand(cmd));
    EXPECT_EQ(exitCode, 0) << cmd;
    EXPECT_TRUE(out.str().ends_with("Até logo! Lembrarei de nossa conversa.\n")) << cmd;
  }
}

// The conversation is saved but the audit trail missed events (the disk filled while it was
// closed): the goodbye remembers the conversation, the trail is not called saved, and the
// program's status says not everything was kept.
TEST_F(ConsoleFixture, ExitWithATrailThatIsNotWholeEndsWithAFailureStatus) {
  auto mem = memory::New(config::MemoryConfig{.StoragePath = home + "/mem"});
  ASSERT_TRUE(mem) << mem.error().message;
  engine->services().setMemory(std::shared_ptr<memory::Memory>(std::move(*mem)));
  auto trail = audit::New(audit::TrailConfig{.StoragePath = home + "/audit", .SessionID = "S"});
  ASSERT_TRUE(trail) << trail.error().message;
  engine->services().setAudit(*trail);
  std::string printed;
  {
    util::WriteFaultScope full(home + "/audit", util::WriteFault::NoSpace);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(console->handleCommand("/exit"));
    printed = ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(exitCode, 1);
  EXPECT_TRUE(out.str().ends_with("Até logo! Lembrarei de nossa conversa.\n")) << out.str();
  EXPECT_EQ(printed.find("[Audit trail salvo]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[Aviso: Audit trail incompleto: audit trail " + home + "/audit/S.jsonl: 1 event not written"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[Contexto salvo para próxima sessão]"), std::string::npos) << printed;
}

// A client whose ChatStream sends the given events.
class EventsClient : public llm::Client {
 public:
  explicit EventsClient(std::vector<llm::StreamEvent> evs) : evs(std::move(evs)) {}
  util::Result<llm::Response> Chat(const util::Context&, const std::vector<types::Message>&) override {
    return util::fail("no");
  }
  util::Result<util::ChannelPtr<llm::StreamEvent>> ChatStream(const util::Context&,
                                                              const std::vector<types::Message>&) override {
    auto ch = util::Channel<llm::StreamEvent>::make(100);
    for (auto& e : evs) ch->trySend(e);
    ch->close();
    return ch;
  }
  util::Result<llm::ToolResponse> ChatWithTools(const util::Context&, const std::vector<types::Message>&,
                                                const llm::ToolSet&,
                                                const std::shared_ptr<util::Channel<std::string>>&,
                                                llm::ChatOptions) override {
    return util::fail("no");
  }
  util::Result<int> CountTokens(std::string_view t) override { return static_cast<int>(t.size() / 4); }
  util::Result<std::string> Summarize(const util::Context&, std::string_view) override { return util::fail("no"); }
  std::vector<llm::StreamEvent> evs;
};

llm::StreamEvent content(std::string s) {
  llm::StreamEvent e;
  e.Type = "content";
  e.Content = std::move(s);
  return e;
}

std::vector<std::string> drain(PlainStream& s) {
  std::vector<std::string> got;
  while (auto v = s.out->recv()) got.push_back(*v);
  return got;
}

TEST(PlainStream, SendsVisibleCharactersAndLeavesBlocksOut) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {{"a<tool_call>{}</tool_call>b<t"}, {"a", "b", "<t"}},
      {{"< x"}, {"< ", "x"}},
      {{"hé"}, {"h", "é"}},
  };
  for (const auto& c : cases) {
    auto engine = rationalizer::Rationalizer::New(std::make_shared<config::Config>(config::DefaultConfig()));
    std::vector<llm::StreamEvent> evs;
    for (const auto& ch : c.chunks) evs.push_back(content(ch));
    engine->services().setClient(std::make_shared<EventsClient>(evs));
    auto s = Stream(engine, util::Context::background(), "oi");
    ASSERT_TRUE(s);
    EXPECT_EQ(drain(**s), c.want) << c.chunks[0];
    (*s)->task.join();
    auto msgs = engine->session().snapshot();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].Role, "system");
    EXPECT_EQ(msgs[1].Content, "oi");
    EXPECT_EQ(msgs[2].Content, c.chunks[0]);
  }
}

TEST(PlainStream, WithoutAClientFailsAndACancelledContextClosesAtOnce) {
  auto engine = rationalizer::Rationalizer::New(std::make_shared<config::Config>(config::DefaultConfig()));
  auto none = Stream(engine, util::Context::background(), "oi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "LLM client not initialized");

  engine->services().setClient(std::make_shared<EventsClient>(std::vector<llm::StreamEvent>{content("abc")}));
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  auto s = Stream(engine, ctx, "oi");
  ASSERT_TRUE(s);
  EXPECT_TRUE(drain(**s).empty());
  (*s)->task.join();
  auto msgs = engine->session().snapshot();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Role, "user");
}

}  // namespace
}  // namespace solvaren::console
