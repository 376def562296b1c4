// The plan debate with scripted clients: what it streams, asks, writes and changes, how
// agreement ends the rounds, and how failures and cancellation end it.
#include <gtest/gtest.h>

#include <filesystem>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "rationalizer/engine_fixture.h"
#include "rationalizer/iterate.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

// Drives a debate over a plan between two scripted clients: `second` writes the reviews, while the
// engine's own client evaluates them and then writes the final plan. Each test queues the replies
// of both sides, starts the debate and drains its channel until it closes, because the
// conversation, the transcript and the events are settled only then. The stream, the transcript
// and the requests are compared with text assembled from the shared heading helpers below. The
// rounds end after three or as soon as an evaluation begins with the agreement marker. The plan
// text here is the original that tests look for wherever nothing may be replaced.
const std::string kPlan = "# Plano\n\n## Mudanças\n1. Trocar o cache de sessões\n2. Adicionar o teste de expiração";

// Builds a review heading used in both the stream and the transcript, for example "(Round 2/3)"
// when round is 2. The limit of 3 is fixed in the text, so a debate that ends early still shows
// it.
std::string review(const std::string& display, int round) {
  return "### 🟢 " + display + " — Crítica (Round " + std::to_string(round) + "/3)\n\n";
}
// The evaluating side has a fixed name in its headings, whatever model is configured; only the
// reviewer's name varies.
std::string eval(int round) { return "### 🟣 Opus — Resposta (Round " + std::to_string(round) + "/3)\n\n"; }
const std::string kFinal = "### 🟣 Opus — Plano Final\n\n";
// Follows the agreeing evaluation in the stream, before the heading of the final plan.
const std::string kAgreed = "\n\n✅ *Opus concordou — pulando para consolidação*\n";

class IterateTest : public EngineTest {
 protected:
  void SetUp() override {
    // Creates the folders, the config and the scripted client that start() needs; the real-time
    // engine it also builds is replaced straight away.
    EngineTest::SetUp();
    // Must come before start(), which hands this time to the engine's clock and stamps the
    // messages with it. The transcript's name and date line follow from it.
    when = util::WallClock::from_time_t(1700000000);
    start();
  }
  // A fresh engine at a fixed time, whose second clients are `second`, with a conversation
  // holding a plan found by its marker (message 2).
  void start() {
    rebuild(std::make_shared<util::FakeClock>(when));
    // A new client for each start, so the call counts and recorded requests of an earlier debate
    // do not carry over.
    second = std::make_shared<fakes::ScriptedClient>();
    // Looks up `second` at the time of the call and keeps a copy of the settings it was given, so
    // a test can check what the client would have been made from.
    r->services().setClientFactory([this](const config::LLMConfig& c) -> util::Result<std::shared_ptr<llm::Client>> {
      madeWith = c;
      return std::shared_ptr<llm::Client>(second);
    });
    // The order fixes the indexes used throughout: 0 is the system prompt, 1 the user's request
    // and 2 the assistant message with the plan.
    r->session().append(message("system", "sys"));
    r->session().append(message("user", "planeje o cache"));
    r->session().append(message("assistant", kPlan));
  }
  types::Message message(const std::string& role, const std::string& content) {
    types::Message m;
    m.Role = role;
    m.Content = content;
    m.Timestamp = when;
    m.Kind = role == "assistant" ? types::KindAssistantText : types::KindPlain;
    return m;
  }
  // Formats the fixed time in the machine's own zone, as the engine does for the transcript, so
  // the expectations hold in whatever zone the tests run.
  std::string local(const char* pattern) const {
    std::time_t t = util::WallClock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, pattern, &tm);
    return buf;
  }
  // Resolved to the second and derived from the fake clock, so the test can name the file without
  // listing the folder.
  std::string fileName() const { return "ITERATE-" + local("%Y-%m-%d-%H%M%S") + ".md"; }
  std::string transcript() const { return tmp.read("project/docs/" + fileName()); }
  // Blocks until the debate closes its channel, which makes it the point after which results can
  // be checked. On a channel already closed it returns what is still buffered.
  static std::string drain(const agent::TextStream& ch) {
    std::string text;
    while (auto c = ch->recv()) text += *c;
    return text;
  }
  // Keeps only the debate's own activities, in order, so other events from the engine cannot
  // disturb an exact comparison.
  std::vector<std::string> iterateEvents() const {
    std::vector<std::string> out;
    for (const auto& e : obs->all())
      if (e.find("|Iterate|") != std::string::npos) out.push_back(e);
    return out;
  }

  util::WallTime when;
  std::shared_ptr<fakes::ScriptedClient> second;
  config::LLMConfig madeWith;
};

TEST_F(IterateTest, WithoutAgreementThreeRoundsThenTheFinalPlan) {
  // One review for each round.
  for (auto t : {"R1", "R2", "R3"}) second->pushText(t);
  // Four replies: three evaluations and the final plan. "[REVISE]" at the start of the first is
  // passed on as ordinary text and does not end anything.
  for (auto t : {"[REVISE] E1", "E2", "E3", "# Plano final\n1. Fazer"}) client->pushText(t);

  auto ch = r->StreamIterate(util::Context::background(), "gpt-x");
  ASSERT_TRUE(ch) << ch.error().message;
  // The debate's channel holds up to 128 chunks.
  EXPECT_EQ((*ch)->capacity(), 128u);
  const std::string text = drain(*ch);

  // A name outside the model table is shown as given.
  EXPECT_EQ(text, "\n\n---\n" + review("gpt-x", 1) + "R1" + "\n\n---\n" + eval(1) + "[REVISE] E1" +  //
                      "\n\n---\n" + review("gpt-x", 2) + "R2" + "\n\n---\n" + eval(2) + "E2" +          //
                      "\n\n---\n" + review("gpt-x", 3) + "R3" + "\n\n---\n" + eval(3) + "E3" +          //
                      "\n\n---\n" + kFinal + "# Plano final\n1. Fazer" +                                //
                      "\n\n📄 Transcript salvo em: docs/" + fileName() + "\n");

  // Two events for each of the three rounds, one for the consolidation and one for the end make
  // eight.
  EXPECT_EQ(iterateEvents(), (std::vector<std::string>{
                                 "thinking|running|Iterate|gpt-x reviewing (round 1/3)",
                                 "thinking|running|Iterate|opus evaluating (round 1/3)",
                                 "thinking|running|Iterate|gpt-x reviewing (round 2/3)",
                                 "thinking|running|Iterate|opus evaluating (round 2/3)",
                                 "thinking|running|Iterate|gpt-x reviewing (round 3/3)",
                                 "thinking|running|Iterate|opus evaluating (round 3/3)",
                                 "thinking|running|Iterate|opus consolidating",
                                 "done|success|Iterate|debate concluído",
                             }));

  // The second model reviews the same plan every round.
  auto reviews = second->requests();
  ASSERT_EQ(reviews.size(), 3u);
  for (const auto& q : reviews) {
    EXPECT_TRUE(q.streamed);
    ASSERT_EQ(q.messages.size(), 2u);
    EXPECT_EQ(q.messages[0].Role, "system");
    EXPECT_TRUE(q.messages[0].Content.starts_with("Analise criticamente este plano de implementação."));
    EXPECT_EQ(q.messages[1].Role, "user");
    EXPECT_EQ(q.messages[1].Content, kPlan);
  }
  auto own = client->requests();
  // The engine's own client is asked three times to evaluate and once to consolidate.
  ASSERT_EQ(own.size(), 4u);
  const char* reviewsSeen[] = {"R1", "R2", "R3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(own[i].messages[0].Content.starts_with("Avalie a crítica acima ao seu plano.")) << i;
    // Each evaluation sees the original plan and the review of its own round only; earlier rounds
    // are not repeated until the consolidation.
    EXPECT_EQ(own[i].messages[1].Content, "PLANO:\n\n" + kPlan + "\n\nCRÍTICA:\n\n" + reviewsSeen[i]) << i;
  }
  EXPECT_TRUE(own[3].messages[0].Content.starts_with("Consolide o debate acima em um PLANO FINAL executável."));
  EXPECT_NE(own[3].messages[0].Content.find("Este é o plano que será executado."), std::string::npos);
  // Six turns go into the consolidation.
  EXPECT_EQ(own[3].messages[1].Content, "## Plano Original\n\n" + kPlan + "\n\n## Debate\n\n" +
                                            "### gpt-x — Round 1 (review)\n\nR1\n\n" +
                                            "### opus — Round 1 (eval)\n\n[REVISE] E1\n\n" +
                                            "### gpt-x — Round 2 (review)\n\nR2\n\n" +
                                            "### opus — Round 2 (eval)\n\nE2\n\n" +
                                            "### gpt-x — Round 3 (review)\n\nR3\n\n" +
                                            "### opus — Round 3 (eval)\n\nE3\n\n");

  // Seven in the transcript.
  EXPECT_EQ(transcript(), "# Debate — /iterate gpt-x\nData: " + local("%Y-%m-%d %H:%M:%S") + "\n\n" +
                              "## Plano Original\n\n" + kPlan + "\n\n---\n\n" +                   //
                              review("gpt-x", 1) + "R1\n\n---\n\n" + eval(1) + "[REVISE] E1\n\n---\n\n" +  //
                              review("gpt-x", 2) + "R2\n\n---\n\n" + eval(2) + "E2\n\n---\n\n" +           //
                              review("gpt-x", 3) + "R3\n\n---\n\n" + eval(3) + "E3\n\n---\n\n" +           //
                              kFinal + "# Plano final\n1. Fazer\n\n---\n\n");
  EXPECT_EQ(tmp.mode("project/docs/" + fileName()), 0644u);
  EXPECT_EQ(tmp.mode("project/docs"), 0755u);

  // The plan's message now holds the final plan; nothing else of it changed.
  auto ms = r->Messages();
  // The debate adds no messages of its own: the conversation still has its three.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[2].Content, "# Plano final\n1. Fazer");
  EXPECT_EQ(ms[2].Role, "assistant");
  EXPECT_EQ(ms[2].Kind, types::KindAssistantText);
  EXPECT_EQ(ms[2].Timestamp, when);
  EXPECT_EQ(ms[1].Content, "planeje o cache");

  // The second client is made for the debate from the cloud settings and the llm limits.
  EXPECT_EQ(madeWith.Model, "gpt-x");
  EXPECT_EQ(madeWith.CloudEndpoint, cfg->Cloud.Endpoint);
  EXPECT_EQ(madeWith.CloudAPIKey, "K");
  EXPECT_EQ(madeWith.MaxTokens, cfg->LLM.MaxTokens);
  EXPECT_EQ(madeWith.Temperature, cfg->LLM.Temperature);
}

TEST_F(IterateTest, AnEvaluationThatBeginsWithTheMarkerEndsTheRounds) {
  // Each case lists the evaluations in round order, and the last one decides how the rounds end.
  struct Case {
    std::vector<std::string> evals;
    bool agrees;  // the last evaluation ends the rounds
  } cases[] = {
      {{"  \n\xEF\xBB\xBF[agree] pode seguir"}, true},
      {{"[Agree]"}, true},
      {{"Concordo quase tudo. [AGREE]", "\t[AGREE]\n"}, true},
      {{"Não. [AGREE]", "[REVISE]", "[AGREE"}, false},
  };
  // In the third case the first evaluation ends with the marker, which does not count, and the
  // second begins with it after a tab. So two rounds run, giving two reviews and two evaluations.
  for (const auto& c : cases) {
    // Replaced before start(), which wires whatever client is current; the old one could still
    // hold replies from the case before.
    client = std::make_shared<fakes::ScriptedClient>();
    start();
    const size_t rounds = c.evals.size();
    for (size_t i = 0; i < rounds; ++i) second->pushText("R" + std::to_string(i + 1));
    for (const auto& e : c.evals) client->pushText(e);
    // Queued after the evaluations, so it is reached only if the debate runs exactly the expected
    // number of rounds. One round more would take it as an evaluation.
    client->pushText("FINAL");

    const std::string text = drain(r->StreamIterate(util::Context::background(), "kordexis-r1").value());
    const std::string& last = c.evals.back();
    // One review for each round shows that no further round began after the agreement.
    EXPECT_EQ(second->calls(), rounds) << last;
    // A name from the model table is shown by its display name.
    EXPECT_NE(text.find(review("[K]ordexis R1", static_cast<int>(rounds)) + "R" + std::to_string(rounds)),
              std::string::npos)
        << text;
    // The notice comes between the last evaluation and the final heading when the rounds end by
    // agreement. When they end by count, the heading follows directly.
    EXPECT_TRUE(text.find(last + (c.agrees ? kAgreed : "") + "\n\n---\n" + kFinal + "FINAL\n\n📄") != std::string::npos)
        << text;
    EXPECT_EQ(text.find(kAgreed) != std::string::npos, c.agrees) << last;
    // The transcript holds each review and evaluation made, and the final plan.
    EXPECT_EQ(util::countSubstr(transcript(), "\n\n---\n\n"), 2 * rounds + 2) << last;
  }
}

// The plan kept from the last delivery wins over markers in the conversation; the message
// rewritten is then the newest assistant message, whatever it holds.
TEST_F(IterateTest, AKeptPlanRewritesTheNewestAssistantMessage) {
  // Message 2 still holds a plan with its marker, so the test can tell which of the two sources
  // was used.
  r->session().keepPlan("plano entregue");
  r->session().append(message("user", "e agora?"));
  r->session().append(message("assistant", "outra resposta"));
  // A user message comes last, so the message to rewrite is not simply the final one; the newest
  // assistant message is at index 4.
  r->session().append(message("user", "ok"));
  second->pushText("R1");
  client->pushText("[AGREE]");
  client->pushText("plano revisado");
  drain(r->StreamIterate(util::Context::background(), "gpt-x").value());
  EXPECT_EQ(second->requests().at(0).messages[1].Content, "plano entregue");
  auto ms = r->Messages();
  // The older plan in the conversation is left alone, since neither the debated text nor the
  // rewrite came from it.
  EXPECT_EQ(ms[2].Content, kPlan);
  EXPECT_EQ(ms[4].Content, "plano revisado");
  // The debate rewrites the message but leaves the kept plan as it was.
  EXPECT_EQ(r->LastPlanText(), "plano entregue");
}

// A cloned project's docs folder may be a link leading out: the transcript is not written there,
// and the page is told why.
TEST_F(IterateTest, ADocsFolderLinkedOutOfTheProjectGetsNoTranscript) {
  const std::string outside = tmp.path + "/outside";
  std::filesystem::create_directories(outside);
  // Made before the debate starts, while the project has no docs folder yet, so the link takes
  // that name.
  std::filesystem::create_directory_symlink(outside, tmp.path + "/project/docs");
  second->pushText("R1");
  client->pushText("[AGREE]");
  client->pushText("plano final");
  const std::string text = drain(r->StreamIterate(util::Context::background(), "gpt-x").value());
  // Checks the link's target itself: not even an empty or partial file may appear there.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_NE(text.find("⚠️ Erro ao salvar transcript: docs leads outside the project, to " + outside), std::string::npos)
      << text;
}

TEST_F(IterateTest, StartErrorsComeBeforeAnything) {
  // The fixture's conversation has a plan and a client, so the failing factory is the only thing
  // wrong in this first attempt.
  r->services().setClientFactory([](const config::LLMConfig&) -> util::Result<std::shared_ptr<llm::Client>> {
    return util::fail("API key is required");
  });
  auto noSecond = r->StreamIterate(util::Context::background(), "gpt-x");
  ASSERT_FALSE(noSecond);
  EXPECT_EQ(noSecond.error().message, "erro ao criar client secundário (gpt-x): API key is required");

  // The factory still fails too, yet the missing client is what gets reported: the engine's own
  // client is checked before a second one is made.
  r->services().setClient(nullptr);
  auto noClient = r->StreamIterate(util::Context::background(), "gpt-x");
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().message, "LLM client not initialized");

  client = std::make_shared<fakes::ScriptedClient>();
  // Uses rebuild() and not start(), which would put the plan back into the conversation. The new
  // client is assigned first because rebuild() wires the current one.
  rebuild(util::Clock::real());
  r->session().append(message("assistant", "sem plano aqui"));
  auto noPlan = r->StreamIterate(util::Context::background(), "gpt-x");
  ASSERT_FALSE(noPlan);
  EXPECT_EQ(noPlan.error().message, "nenhum plano encontrado para iterar");

  // None of the failed starts may leave a trace. The observer has been the same through all three
  // attempts, so its empty list speaks for each of them.
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_TRUE(obs->all().empty());
  EXPECT_FALSE(tmp.exists("project/docs"));
}

TEST_F(IterateTest, AFailedRequestLeavesALineAndTheDebateGoesOn) {
  // The three reviews cover a request that fails outright, one that succeeds and one that breaks
  // off after some text.
  second->pushError("gateway caiu");
  second->pushText("R2");
  fakes::ScriptedStep third;
  third.chunks = {"R3 ", "parcial"};
  // The chunks are delivered first and the error follows them, so the review has both text and a
  // failure.
  third.streamError = "idle timeout";
  second->push(third);
  // The first evaluation is empty, which must not be taken as agreement, so all three rounds still
  // run.
  for (auto t : {"", "E2", "E3"}) client->pushText(t);
  client->pushError("final falhou");

  const std::string text = drain(r->StreamIterate(util::Context::background(), "gpt-x").value());
  // A request that never began streaming gets a line with a fixed lead-in. A stream that broke off
  // later, checked next, shows just the error after its text.
  EXPECT_NE(text.find(review("gpt-x", 1) + "\n⚠️ Erro no stream: gateway caiu\n" + "\n\n---\n" + eval(1)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(review("gpt-x", 3) + "R3 parcial\n⚠️ idle timeout\n"), std::string::npos) << text;
  EXPECT_NE(text.find(kFinal + "\n⚠️ Erro no stream: final falhou\n"), std::string::npos) << text;
  // A failed review is an empty one; an empty evaluation is no agreement.
  auto own = client->requests();
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own[0].messages[1].Content, "PLANO:\n\n" + kPlan + "\n\nCRÍTICA:\n\n");
  // The warning belongs to the page only: the evaluator gets the partial review without it.
  EXPECT_EQ(own[2].messages[1].Content, "PLANO:\n\n" + kPlan + "\n\nCRÍTICA:\n\nR3 parcial");
  // An empty final plan leaves the conversation as it was; the transcript is still written.
  EXPECT_EQ(r->Messages()[2].Content, kPlan);
  // With no final text, the heading is followed directly by the closing separator.
  EXPECT_TRUE(transcript().ends_with(kFinal + "\n\n---\n\n"));
  // The end is reported as success although three requests failed: the event says that the debate
  // ran to its end.
  EXPECT_TRUE(obs->has("done|success|Iterate|debate concluído"));
}

TEST_F(IterateTest, ATranscriptThatCannotBeWrittenIsReportedAndThePlanStillReplaced) {
  // A plain file holds the folder's name, so the folder cannot be created and the transcript has
  // nowhere to go.
  tmp.write("project/docs", "a file where the folder would go");
  second->pushText("R1");
  client->pushText("[AGREE]");
  client->pushText("FINAL");
  const std::string text = drain(r->StreamIterate(util::Context::background(), "gpt-x").value());
  const std::string report = "FINAL\n\n⚠️ Erro ao salvar transcript: ";
  ASSERT_NE(text.find(report), std::string::npos) << text;
  // The extra 1 stands for the closing newline, so at least one character of the error must come
  // before it.
  EXPECT_GT(text.size(), text.find(report) + report.size() + 1) << "the error's text follows";
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find("📄"), std::string::npos);
  // The file in the way is neither removed nor overwritten.
  EXPECT_EQ(tmp.read("project/docs"), "a file where the folder would go");
  EXPECT_EQ(r->Messages()[2].Content, "FINAL");
  EXPECT_TRUE(obs->has("done|success|Iterate|debate concluído"));
}

TEST_F(IterateTest, CancelDuringTheFirstReviewClosesTheChannelAndChangesNothing) {
  second->pushHang({"primeira parte"});
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  auto ch = r->StreamIterate(ctx, "gpt-x").value();
  std::string text;
  // Reads past the headings until the hanging request's text arrives, so the cancellation strikes
  // in the middle of the review and not before it.
  while (text.find("primeira parte") == std::string::npos) {
    auto c = ch->recv();
    // Ends the test if the channel closes early; without it the loop would go on asking a closed
    // channel for text that cannot come.
    ASSERT_TRUE(c) << text;
    text += *c;
  }
  cancel();
  text += drain(ch);
  // The text stops where it was: a cancellation adds no warning line and no further heading.
  EXPECT_EQ(text, "\n\n---\n" + review("gpt-x", 1) + "primeira parte");
  // The engine's own client was never asked, so no evaluation and no final plan followed the
  // cancelled review.
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_FALSE(tmp.exists("project/docs"));
  EXPECT_FALSE(obs->has("done|success|Iterate|debate concluído"));
  EXPECT_EQ(r->Messages()[2].Content, kPlan);
  r.reset();  // the debate's task is already over: nothing to wait for
}

// A cancellation during the final request keeps what the final plan had so far.
TEST_F(IterateTest, CancelDuringTheFinalKeepsThePartialPlan) {
  second->pushText("R1");
  client->pushText("[AGREE]");
  // Third in line, after the review and the agreement, so the request left open is the one for the
  // final plan.
  client->pushHang({"# Plano parcial"});
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  auto ch = r->StreamIterate(ctx, "gpt-x").value();
  std::string text;
  while (text.find("# Plano parcial") == std::string::npos) {
    auto c = ch->recv();
    ASSERT_TRUE(c) << text;
    text += *c;
  }
  cancel();
  // The text is not needed here, but waiting for the channel to close is: the transcript and the
  // message are checked right after it.
  drain(ch);
  EXPECT_TRUE(transcript().ends_with(kFinal + "# Plano parcial\n\n---\n\n"));
  // Unlike a final plan broken off by a stream error, one the user cancels replaces the plan with
  // what had arrived.
  EXPECT_EQ(r->Messages()[2].Content, "# Plano parcial");
}

// A final plan the gateway cut short (a stall, an error in its stream, a cut connection) is no
// plan: the conversation keeps the plan it had, the transcript and the screen keep what came,
// with the failure in words after it.
TEST_F(IterateTest, AFinalPlanCutShortByTheGatewayLeavesThePlanAsItWas) {
  second->pushText("R1");
  client->pushText("[AGREE]");
  fakes::ScriptedStep final;
  final.chunks = {"# Plano ", "parcial"};
  // Ends the stream with an error after both chunks, so text has arrived but the answer is not
  // complete.
  final.streamError = "stream stalled: no data for 45s (model=zq-fast)";
  client->push(final);
  const std::string text = drain(r->StreamIterate(util::Context::background(), "gpt-x").value());
  EXPECT_NE(text.find(kFinal + "# Plano parcial\n⚠️ stream stalled: no data for 45s (model=zq-fast)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(r->Messages()[2].Content, kPlan);
  // The transcript gets the partial text without the warning, which appears only in the stream.
  EXPECT_TRUE(transcript().ends_with(kFinal + "# Plano parcial\n\n---\n\n"));
}

// A debate never outlives its engine, nor the workspace it started in.
TEST_F(IterateTest, TheEngineEndAndAWorkspaceSwitchEndARunningDebate) {
  for (bool destroy : {true, false}) {
    // The first pass destroys the engine, so the second needs a new one; start() also gives it a
    // conversation with a plan.
    client = std::make_shared<fakes::ScriptedClient>();
    start();
    // Sends no text at all, so the heading is the only chunk the reader gets before the debate is
    // stopped.
    second->pushHang({});
    auto ch = r->StreamIterate(util::Context::background(), "gpt-x").value();
    ASSERT_TRUE(ch->recv());  // the first heading: the review is under way
    if (destroy) {
      // The channel is held by the test as well, so it can still be read after the engine is gone.
      r.reset();
    } else {
      tmp.mkdir("other");
      ASSERT_TRUE(r->SwitchWorkspace(tmp / "other"));
    }
    // Checked before draining: the channel must already be closed when the reset or the switch
    // returns, not some time later.
    EXPECT_TRUE(ch->closed()) << destroy;
    EXPECT_EQ(drain(ch), "");
    EXPECT_EQ(client->calls(), 0u);
    EXPECT_FALSE(tmp.exists("project/docs"));
    // After a switch the transcript must not turn up in the new workspace either.
    EXPECT_FALSE(tmp.exists("other/docs"));
  }
}

// Tests the marker check on plain strings, with no engine or client, which is why it does without
// the fixture.
TEST(IterateTexts, Agreement) {
  // The marker counts in either case and after leading whitespace, a byte order mark or both.
  // Other text before it, even another marker, makes it count for nothing, and so does a missing
  // end.
  const std::pair<const char*, bool> cases[] = {
      {"[AGREE]", true},
      {"[agree] ok", true},
      {" \n\t\xEF\xBB\xBF[Agree]", true},
      {"\xEF\xBB\xBF[AGREE]", true},
      {"Ok. [AGREE]", false},
      {"[AGRE", false},
      {"[REVISE] [AGREE]", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(evaluationAgrees(text), want) << text;
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
